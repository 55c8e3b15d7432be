package com.veldra.python;

import java.lang.ref.PhantomReference;
import java.lang.ref.ReferenceQueue;
import java.util.concurrent.atomic.AtomicLongFieldUpdater;

/**
 * Java handle on one Python object.
 *
 * A handle made by the bridge owns one reference on the Python side, which
 * is given back when the handle is closed or collected, whichever comes
 * first; the Python object stays alive while Java holds the handle. A handle
 * made by {@link #getInstance} owns nothing and the bridge does not take it
 * as a Python object. A closed handle has the address 0.
 */
public final class PyObject {
    /** The handle's address on the Python side; 0 once the handle is closed. */
    public volatile long addr;

    /** Null for a handle that owns no reference. */
    private final Owner owner;

    private PyObject(long addr, boolean owning) {
        this.addr = addr;
        this.owner = owning && addr != 0 ? new Owner(this, addr) : null;
    }

    /** A handle that owns nothing. The only method of this name. */
    public static PyObject getInstance(long addr) {
        return new PyObject(addr, false);
    }

    /** Called by the bridge only, with a reference it has taken for the new handle. */
    @SuppressWarnings("unused")
    private static PyObject adopt(long addr) {
        return new PyObject(addr, true);
    }

    /** Gives the reference back now; later conversions to Python fail. */
    public void close() {
        addr = 0;
        if (owner != null) {
            owner.release();
        }
    }

    /** Handles are equal when they stand for the same object. */
    @Override
    public boolean equals(Object other) {
        if (!(other instanceof PyObject)) {
            return false;
        }
        long a = addr;
        return a != 0 && a == ((PyObject) other).addr;
    }

    @Override
    public int hashCode() {
        return Long.hashCode(addr);
    }

    @Override
    public String toString() {
        long a = addr;
        return a == 0 ? "<PyObject closed>" : "<PyObject at 0x" + Long.toHexString(a) + ">";
    }

    /**
     * The reference a handle owns. It outlives the handle until it has been
     * released: by close(), or by the cleaner thread once the handle is
     * collected. Exactly one of the two releases it.
     */
    private static final class Owner extends PhantomReference<PyObject> {
        private static final ReferenceQueue<PyObject> QUEUE = new ReferenceQueue<>();
        // Owners not yet released, in a list through the owners themselves,
        // which keeps them reachable; its memory is theirs and no more.
        private static final Object LOCK = new Object();
        private static Owner first;
        private Owner previous;
        private Owner next;
        private static final AtomicLongFieldUpdater<Owner> ADDR =
            AtomicLongFieldUpdater.newUpdater(Owner.class, "addr");
        private static volatile boolean cleanerStarted;

        private volatile long addr;

        Owner(PyObject handle, long addr) {
            super(handle, QUEUE);
            this.addr = addr;
            synchronized (LOCK) {
                next = first;
                if (first != null) {
                    first.previous = this;
                }
                first = this;
            }
            if (!cleanerStarted) {
                startCleaner();
            }
        }

        void release() {
            long a = ADDR.getAndSet(this, 0);
            if (a != 0) {
                unlink();
                Natives.release(new long[] {a}, 1);
            }
        }

        private void unlink() {
            synchronized (LOCK) {
                if (previous != null) {
                    previous.next = next;
                } else if (first == this) {
                    first = next;
                }
                if (next != null) {
                    next.previous = previous;
                }
                previous = null;
                next = null;
            }
        }

        private static synchronized void startCleaner() {
            if (cleanerStarted) {
                return;
            }
            Thread t = new Thread(Owner::clean, "tarnwick-pyobject-cleaner");
            t.setDaemon(true);
            t.start();
            cleanerStarted = true;
        }

        // Releases in batches: one hold of the interpreter lock for many handles.
        private static void clean() {
            long[] batch = new long[256];
            for (;;) {
                try {
                    int n = 0;
                    Owner o = (Owner) QUEUE.remove();
                    while (o != null) {
                        long a = ADDR.getAndSet(o, 0);
                        if (a != 0) {
                            o.unlink();
                            batch[n++] = a;
                        }
                        if (n == batch.length) {
                            break;
                        }
                        o = (Owner) QUEUE.poll();
                    }
                    if (n > 0) {
                        Natives.release(batch, n);
                    }
                } catch (InterruptedException e) {
                    // keep going: the thread lives as long as the VM
                } catch (Throwable e) {
                    // a failed release leaks its references; the thread must go on
                }
            }
        }
    }
}
