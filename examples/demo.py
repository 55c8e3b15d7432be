"""Starts a Java VM from Python and shows what the bridge offers so far."""

import threading

import java.config
import java.tarnwick as tarnwick


def main():
    print("java.tarnwick imported; VM running:", java.config.vm_running)
    tarnwick.tarnwick_init()
    print("tarnwick_init() started the VM; VM running:", java.config.vm_running)

    env = tarnwick.TWKEnv()  # this thread's JNI environment
    print("this thread's environment:", type(env).__name__)

    for sig in ["I", "[[Ljava.lang.String;", "Ljava/util/Map$Entry;"]:
        print("jni_sig(%r) = %r" % (sig, tarnwick.jni_sig(sig)))

    # Threads started with threading are attached on first use and detached
    # when they end.
    def worker():
        tarnwick.TWKEnv()
        print("a worker thread attached to the VM")

    t = threading.Thread(target=worker)
    t.start()
    t.join()
    print("null holders compare equal to None:", tarnwick.GlobalRef() == None)  # noqa: E711


if __name__ == "__main__":
    main()
