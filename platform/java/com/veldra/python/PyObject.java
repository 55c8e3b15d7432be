package com.veldra.python;

/**
 * Java handle on one Python object, known by its address.
 *
 * The handle takes no reference on the Python object: whoever hands the
 * address over keeps the object alive while the handle is in use. A closed
 * handle has the address 0.
 */
public final class PyObject {
    /** Address of the Python object; 0 once the handle is closed. */
    public volatile long addr;

    private PyObject(long addr) {
        this.addr = addr;
    }

    /** A new handle for the object at {@code addr}. The only method of this name. */
    public static PyObject getInstance(long addr) {
        return new PyObject(addr);
    }

    /** Detaches the handle from its object; later conversions to Python fail. */
    public void close() {
        addr = 0;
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
}
