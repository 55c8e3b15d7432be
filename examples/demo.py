"""A tour of the bridge: Java classes, objects, overloads, exceptions,
arrays and threads, from Python, in one process with a Java VM."""

import threading

import java.tarnwick as tarnwick
from java.tarnwick import jarray, jclass


def main():
    tarnwick.tarnwick_init()  # creates the VM from $JAVA_HOME

    # Collections: Java objects behave as Python objects. With the VM bound,
    # a from-import takes Java classes out of a Java package.
    from java.util import ArrayList, Collections, HashMap
    names = ArrayList()
    for name in ["kiwi", "apple", "mango"]:
        names.add(name)
    Collections.sort(names)
    print("sorted list:", names, "size", names.size(), "first", names.get(0))
    counts = HashMap()
    for word in "the cat and the hat and the bat".split():
        counts.put(word, counts.getOrDefault(word, 0) + 1)
    print("word counts:", counts, "'the' ->", counts.get("the"))

    # String building: methods that return the object itself give the same wrapper.
    StringBuilder = jclass("java.lang.StringBuilder")
    sb = StringBuilder("a")
    assert sb.append(1) is sb
    sb.append(" + ").append(2.5).append(True)
    print("built:", str(sb), "length", sb.length())

    # Overloads: the Java overload is chosen by the Python argument types.
    String = jclass("java.lang.String")
    Math = jclass("java.lang.Math")
    print("String.valueOf:", String.valueOf(42), String.valueOf(1.5), String.valueOf(True), String.valueOf("x"))
    print("Math.max(int, int) =", Math.max(3, 7), " Math.max(double, double) =", Math.max(3.5, 7.25))
    print("String.format with varargs:", String.format("%s has %d items", "list", names.size()))

    # A Java exception is a Python exception of its own class, with the Java stack trace.
    Integer = jclass("java.lang.Integer")
    NumberFormatException = jclass("java.lang.NumberFormatException")
    try:
        Integer.parseInt("not a number")
    except NumberFormatException as e:
        print("caught", type(e).__name__, "- also an IllegalArgumentException:",
              isinstance(e, jclass("java.lang.IllegalArgumentException")))
        print("  " + "\n  ".join(str(e).splitlines()[:3]))

    # Arrays: Java byte[] to and from bytes in one copy; other arrays as sequences.
    data = jarray("B")(b"hello, java")
    Arrays = jclass("java.util.Arrays")
    print("byte[] hash:", Arrays.hashCode(data), "back to bytes:", bytes(data))
    primes = jarray("I")([2, 3, 5, 7, 11])
    print("int[]:", primes, "sum", sum(primes), "binarySearch(7) =", Arrays.binarySearch(primes, 7))

    # Threads: any Python thread may call Java; threading threads are detached when they end.
    totals = {}

    def worker(n):
        acc = jclass("java.util.concurrent.atomic.AtomicLong")()
        for i in range(1000):
            acc.addAndGet(i)
        totals[n] = acc.get()

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("four threads each summed 0..999:", sorted(totals.values()))

    # Python classes implementing Java interfaces, called back from Java.
    Comparator = jclass("java.util.Comparator")
    Runnable = jclass("java.lang.Runnable")
    Thread = jclass("java.lang.Thread")

    class ByLength(tarnwick.dynamic_proxy(Comparator)):
        def compare(self, a, b):
            return len(a) - len(b)

    words = ArrayList()
    for word in ["banana", "fig", "cherry", "kiwi"]:
        words.add(word)
    Collections.sort(words, ByLength())
    print("sorted by a Python Comparator:", words)

    class Greeting(tarnwick.dynamic_proxy(Runnable)):
        def run(self):
            print("Python Runnable on Java thread", Thread.currentThread().getName())

    java_thread = Thread(Greeting(), "java-worker")
    java_thread.start()
    java_thread.join()


if __name__ == "__main__":
    main()
