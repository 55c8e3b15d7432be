"""Proxy objects that only Java holds: made inline and handed to Java, they
stay the same Python object with the same state for as long as Java holds
them, are freed once Java lets go, and keep memory flat when made and
dropped many times."""

import gc
import threading
import time
import unittest
import weakref

import harness
from java import jint

t = harness.start_vm()
jclass, dynamic_proxy, static_proxy = t.jclass, t.dynamic_proxy, t.static_proxy

Comparator = jclass("java.util.Comparator")
IntPredicate = jclass("java.util.function.IntPredicate")
IntStream = jclass("java.util.stream.IntStream")
TreeSet = jclass("java.util.TreeSet")
ArrayList = jclass("java.util.ArrayList")
Collections = jclass("java.util.Collections")
JavaWeakReference = jclass("java.lang.ref.WeakReference")
Object = jclass("java.lang.Object")
System = jclass("java.lang.System")
Callbacks = jclass("fixtures.Callbacks")

WORDS = ["pear", "fig", "banana", "kiwi", "apple", "date", "cherry", "plum", "lime", "mango"]


class Calls(object):
    """What the calls on one Python object saw: each call's count, whether
    every object seen before was this one, and a weak reference to it."""

    def __init__(self):
        self.counts, self.same, self.refs = [], [], []
        self.lock = threading.Lock()  # calls come from several threads

    def saw(self, obj):
        with self.lock:
            obj.calls = getattr(obj, "calls", 0) + 1
            self.counts.append(obj.calls)
            self.same.append(all(r() is obj for r in self.refs))
            if not self.refs:
                self.refs.append(weakref.ref(obj))


def by_length(a, b):
    return len(a) - len(b) or (a > b) - (a < b)


class Order(dynamic_proxy(Comparator)):
    def __init__(self, calls, keep_on=None, kept=None):
        super(Order, self).__init__()
        self.log, self.keep_on, self.kept = calls, keep_on, kept

    def compare(self, a, b):
        self.log.saw(self)
        if self.calls == self.keep_on:
            self.kept.append(self)
        return by_length(a, b)


class Even(dynamic_proxy(IntPredicate)):
    def __init__(self, calls):
        super(Even, self).__init__()
        self.log = calls

    def test(self, x):
        self.log.saw(self)
        return x % 2 == 0


class KeptOrder(static_proxy(None, Comparator, package="fixtures")):
    def __init__(self, calls):
        super(KeptOrder, self).__init__()
        self.log = calls

    @t.Override(jint, [Object, Object])
    def compare(self, a, b):
        self.log.saw(self)
        return by_length(a, b)


def collect():
    gc.collect()
    System.gc()


def collect_until(condition, seconds=60):
    """Collects on both sides until `condition()` holds, or the time is up; its last value."""
    deadline = time.time() + seconds
    while not condition() and time.time() < deadline:
        collect()
        threading.Event().wait(0.01)
    return condition()


def tree_set(make, calls):
    """A TreeSet of WORDS whose comparator, made inline, only Java holds;
    the collections run between the adds."""
    s = TreeSet(make(calls))
    for w in WORDS:
        s.add(w)
        collect()
    return s


class IdentityTest(unittest.TestCase):
    def test_an_inline_proxy_is_one_object_while_java_holds_it(self):
        def sorted_list(calls):
            values = ArrayList()
            for w in WORDS:
                values.add(w)
            Collections.sort(values, Order(calls))
            return list(values.toArray())

        def lazy_stream(calls):
            stream = IntStream.range(0, 200).filter(Even(calls))
            collect()
            return stream.count()

        def parallel_stream(calls):
            return IntStream.range(0, 20000).parallel().filter(Even(calls)).count()

        def set_order(cls):
            return lambda calls: list(tree_set(cls, calls).toArray())

        by_len = sorted(WORDS, key=lambda w: (len(w), w))
        cases = [("Collections.sort", sorted_list, by_len), ("lazy stream", lazy_stream, 100),
                 ("parallel stream", parallel_stream, 10000), ("TreeSet comparator", set_order(Order), by_len),
                 ("static proxy comparator", set_order(KeptOrder), by_len)]
        for name, run, expected in cases:
            with self.subTest(name):
                calls = Calls()
                self.assertEqual(run(calls), expected)
                self.assertGreater(len(calls.counts), len(WORDS))
                self.assertEqual(calls.same, [True] * len(calls.same))
                self.assertEqual(sorted(calls.counts), list(range(1, len(calls.counts) + 1)))

    def test_handed_out_again_it_is_that_object_and_python_keeps_it(self):
        for cls in [Order, KeptOrder]:
            with self.subTest(cls.__name__):
                calls = Calls()
                s = tree_set(cls, calls)
                c = s.comparator()
                self.assertIs(c, calls.refs[0]())
                java_side = JavaWeakReference(s)
                del s
                self.assertTrue(collect_until(lambda: java_side.get() is None))
                collect()
                self.assertEqual(Callbacks.compare(c, "fig", "pear"), -1)
                self.assertEqual(c.calls, len(calls.counts))


class LifetimeTest(unittest.TestCase):
    def test_freed_once_java_lets_go(self):
        for cls in [Order, KeptOrder]:
            with self.subTest(cls.__name__):
                calls = Calls()
                s = tree_set(cls, calls)
                ref = calls.refs[0]
                for _ in range(3):
                    collect()
                    threading.Event().wait(0.05)
                self.assertIsNotNone(ref(), "freed while Java holds it")
                del s
                self.assertTrue(collect_until(lambda: ref() is None), "alive after Java dropped it")

    def test_a_reference_taken_in_a_call_from_java_keeps_working(self):
        calls, kept = Calls(), []
        s = TreeSet(Order(calls, keep_on=3, kept=kept))
        for w in WORDS:
            s.add(w)
        self.assertEqual(len(kept), 1)
        # A Python object that only the same Java list holds tells when Java
        # has let go of the list, and its handles are released.
        sentinel = type("Sentinel", (object,), {})()
        gone = weakref.ref(sentinel)
        holder = ArrayList()
        holder.add(s)
        holder.add(t.jarray(jclass("com.veldra.python.PyObject"))([sentinel]))
        del s, sentinel, holder
        self.assertTrue(collect_until(lambda: gone() is None))
        collect()
        self.assertEqual(Callbacks.compare(kept[0], "fig", "pear"), -1)
        self.assertIsInstance(kept[0].hashCode(), int)

    def test_reached_by_a_weak_reference_after_java_let_go(self):
        calls = Calls()
        s = tree_set(Order, calls)
        obj = calls.refs[0]()  # not through Java: Java still owns the object
        self.assertEqual(Callbacks.compare(obj, "fig", "pear"), -1)
        del s

        def fails_cleanly():
            try:
                obj.hashCode()
                return False
            except ReferenceError:
                return True

        self.assertTrue(collect_until(fails_cleanly), "the Java object outlived the set")
        self.assertEqual(obj.compare("fig", "pear"), -1)  # its Python side still works


CHILD_MEMORY = """
import harness
t = harness.start_vm()
jclass, dynamic_proxy = t.jclass, t.dynamic_proxy
IntStream, TreeSet, ArrayList = jclass("java.util.stream.IntStream"), jclass("java.util.TreeSet"), jclass("java.util.ArrayList")

class Even(dynamic_proxy(jclass("java.util.function.IntPredicate"))):
    def test(self, x):
        self.last = x
        return x % 2 == 0

class ByLen(dynamic_proxy(jclass("java.util.Comparator"))):
    def compare(self, a, b):
        return len(a) - len(b)

held = ArrayList()

def rounds(n):
    for i in range(n):
        IntStream.range(0, 3).filter(Even()).count()
        s = TreeSet(ByLen())
        s.add("a")
        s.add("bb")
        held.add(Even())
        if i % 100 == 0:
            held.clear()

harness.measure_phases(rounds, 100000, 100000)
"""


class MemoryTest(unittest.TestCase):
    def test_proxies_made_inline_and_dropped_keep_memory_flat(self):
        # Each phase: 300000 proxies that Java holds for a while and drops.
        # Dropped wrappers go only once Java collects their objects, so the
        # process's size swings by tens of MB between phases; a leak of them
        # shows in the Python blocks and the Java heap, and in a larger RSS.
        harness.assert_flat_phases(self, CHILD_MEMORY, rss_bound=32 << 20)


if __name__ == "__main__":
    unittest.main()
