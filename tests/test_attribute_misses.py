"""Names that reflection does not find: each class asks Java about such a
name once, keeps no entry for it, and the ordinary Python lookup still finds
what Python code adds later. Java is watched through a stand-in for the
class's Reflector that counts the questions and passes them on."""

import threading
import time
import traceback
import unittest

import harness


def setUpModule():
    global t, jclass, dynamic_proxy, Probe, Child
    t = harness.start_vm()
    jclass, dynamic_proxy = t.jclass, t.dynamic_proxy
    Probe = jclass("fixtures.Probe")
    Child = jclass("fixtures.Probe$Child")


class Spy(object):
    """Stands in for a class's Reflector: records the name of each question,
    can wait in it (letting other threads run) or fail once at one kind."""

    def __init__(self, real):
        self.real = real
        self.asked = []
        self.delay = 0
        self.fail_at = None

    def ask(self, what, name):
        self.asked.append(name)
        if self.delay:
            time.sleep(self.delay)
        if what == self.fail_at:
            self.fail_at = None
            raise RuntimeError("reflection failed")
        return getattr(self.real, what)(name)

    def getMethods(self, name):
        return self.ask("getMethods", name)

    def getField(self, name):
        return self.ask("getField", name)

    def getNestedClass(self, name):
        return self.ask("getNestedClass", name)

    def dir(self):
        return self.real.dir()


class SpyCase(unittest.TestCase):
    def spy_on(self, cls):
        """Puts a Spy in place of the class's Reflector until the test ends."""
        dir(cls)  # makes the Reflector
        real = cls.__dict__["_tarnwick_reflector"]
        spy = Spy(real)
        setattr(cls, "_tarnwick_reflector", spy)
        self.addCleanup(setattr, cls, "_tarnwick_reflector", real)
        return spy

    def raises_missing(self, read, text):
        with self.assertRaises(AttributeError) as cm:
            read()
        self.assertEqual(str(cm.exception), text)
        return True

    def assert_absent(self, cls, name):
        self.assertNotIn(name, cls.__dict__)
        self.assertNotIn(name, dir(cls))


class MissTest(SpyCase):
    def test_a_missing_name_is_asked_of_java_once_per_class(self):
        p = Probe()
        spy = self.spy_on(Probe)
        # Each read gives True when the name reads as missing.
        reads = [
            ("instance", lambda name: self.raises_missing(lambda: getattr(p, name),
                                                          "'Probe' object has no attribute '%s'" % name)),
            ("class", lambda name: self.raises_missing(lambda: getattr(Probe, name),
                                                       "type object 'Probe' has no attribute '%s'" % name)),
            ("instance, default", lambda name: getattr(p, name, None) is None),
            ("hasattr", lambda name: not hasattr(p, name)),
        ]
        for label, read in reads:
            name = "missing_" + label.replace(", ", "_")
            with self.subTest(label):
                for attempt in range(3):
                    self.assertTrue(read(name))
                self.assertEqual(spy.asked.count(name), 3, "each of getMethods, getField, getNestedClass once")
                self.assert_absent(Probe, name)
                self.assertNotIn(name, dir(p))
        self.assertEqual(p.value(), "value")
        self.assertEqual(p.count, 1)

    def test_refused_assignments_after_a_miss(self):
        p = Probe()
        spy = self.spy_on(Probe)
        for attempt in range(3):
            with self.assertRaises(AttributeError) as cm:
                p.refused = 1
            self.assertEqual(str(cm.exception), "'Probe' object has no attribute 'refused'")
            self.assertNotIn("refused", p.__dict__)
        self.assertEqual(spy.asked.count("refused"), 3)
        self.assert_absent(Probe, "refused")
        p.count = 5  # a Java field is still written
        self.assertEqual(p.count, 5)
        self.assertNotIn("count", p.__dict__)

    def test_a_subclass_asks_no_base_again(self):
        base_spy = self.spy_on(Probe)
        child_spy = self.spy_on(Child)
        for attempt in range(3):
            self.assertIsNone(getattr(Child(), "missing_below", None))
        self.assertEqual((base_spy.asked.count("missing_below"), child_spy.asked.count("missing_below")), (3, 3))
        self.assertIsNone(getattr(Probe(), "missing_below", None))
        self.assertEqual(base_spy.asked.count("missing_below"), 3, "the base keeps its own miss")
        self.assert_absent(Child, "missing_below")
        self.assert_absent(Probe, "missing_below")
        self.assertEqual(Child().value(), "value")

    def test_python_attributes_added_after_a_miss_are_found(self):
        p, c = Probe(), Child()
        self.spy_on(Probe)
        spy = self.spy_on(Child)
        for owner in (Child, Probe):
            name = "added_to_" + owner.__name__
            with self.subTest(owner.__name__):
                self.assertFalse(hasattr(c, name))
                self.assertFalse(hasattr(Child, name))
                setattr(owner, name, 7)
                self.assertEqual((getattr(Child, name), getattr(c, name)), (7, 7))
                setattr(owner, name, 8)  # found through the lookup, never copied
                self.assertEqual((getattr(Child, name), getattr(c, name)), (8, 8))
                self.assertEqual(spy.asked.count(name), 3)
        self.assertEqual(p.added_to_Probe, 8)
        self.assertFalse(hasattr(p, "added_to_Child"))

    def test_a_failed_reflection_remembers_nothing(self):
        p = Probe()
        spy = self.spy_on(Probe)
        for earlier, what in enumerate(("getMethods", "getField", "getNestedClass")):
            with self.subTest(what):
                name = "failing_" + what
                spy.fail_at = what
                with self.assertRaises(RuntimeError):
                    getattr(p, name, None)
                self.assertEqual(spy.asked.count(name), earlier + 1)
                self.assertIsNone(getattr(p, name, None))
                self.assertIsNone(getattr(p, name, None))
                self.assertEqual(spy.asked.count(name), earlier + 4, "asked again once, then remembered")
                self.assert_absent(Probe, name)

    def test_threads_reflecting_one_name_at_once(self):
        spy = self.spy_on(Child)
        spy.delay = 0.02  # gives up the interpreter lock, as a Java call does
        objects = [Child() for _ in range(8)]
        start = threading.Barrier(len(objects))
        results = []

        def read(obj):
            start.wait()
            results.append((getattr(obj, "raced", None), obj.value(), hasattr(Child, "raced")))

        threads = [threading.Thread(target=read, args=(o,)) for o in objects]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        self.assertEqual(results, [(None, "value", False)] * len(objects))
        asked = spy.asked.count("raced")
        self.assertGreaterEqual(asked, 3)
        self.assertFalse(hasattr(objects[0], "raced"))
        self.assertEqual(spy.asked.count("raced"), asked, "remembered once the threads are done")
        self.assert_absent(Child, "raced")

    def test_names_that_are_not_exactly_str(self):
        class Name(str):
            def __hash__(self):
                return 1

            def __eq__(self, other):
                return str.__eq__(self, other)

        p = Probe()
        spy = self.spy_on(Probe)
        for attempt in range(2):
            self.assertIsNone(getattr(p, Name("odd_name"), None))
        self.assertIsNone(getattr(p, "odd_name", None))
        self.assert_absent(Probe, "odd_name")
        for name in (5, b"odd_name_", None):
            with self.subTest(name=name):
                for hook in (t.JavaObject.__getattribute__, lambda o, n: t.JavaObject.__setattr__(o, n, 1)):
                    with self.assertRaises(TypeError):
                        hook(p, name)


class HiddenStaticTest(SpyCase):
    def test_a_name_that_only_interface_statics_have_is_asked_once(self):
        Set, NavigableSet = jclass("java.util.Set"), jclass("java.util.NavigableSet")
        TreeSet = jclass("java.util.TreeSet")
        spy = self.spy_on(NavigableSet)
        for attempt in range(3):
            self.assertFalse(hasattr(NavigableSet, "copyOf"))
            self.assertFalse(hasattr(TreeSet(), "copyOf"))
        self.assertEqual(spy.asked.count("copyOf"), 3)
        self.assertEqual(Set.copyOf(TreeSet()).size(), 0)


def raised(read):
    """The text and the traceback entries of the AttributeError of read()."""
    try:
        read()
    except AttributeError as e:
        return str(e), [f.name for f in traceback.extract_tb(e.__traceback__)]
    raise AssertionError("no AttributeError")


class MissTextTest(unittest.TestCase):
    def test_the_interpreters_own_text_for_long_class_names(self):
        Runnable, Function = jclass("java.lang.Runnable"), jclass("java.util.function.Function")
        for name in ("P" * 60, "Q" * 120):
            plain = type(name, (object,), {})
            made = {
                "Runnable proxy": type(name, (dynamic_proxy(Runnable),), {"run": lambda self: None}),
                # identity: a static of the interface, which the class does not inherit
                "Function proxy": type(name, (dynamic_proxy(Function),), {"apply": lambda self, x: x}),
            }
            for label, cls in sorted(made.items()):
                for missing in ("nope", "identity"):
                    reads = [
                        ("object", lambda c: getattr(c(), missing), None),
                        ("class", lambda c: getattr(c, missing), None),
                        ("object, Python-level hook", lambda c: object.__getattribute__(c(), missing),
                         lambda c: t.JavaObject.__getattribute__(c(), missing)),
                    ]
                    for how, read, read_ours in reads:
                        with self.subTest(label, length=len(name), name=missing, read=how):
                            expected, _ = raised(lambda: read(plain))
                            text, entries = raised(lambda: (read_ours or read)(cls))
                            self.assertEqual(text, expected)
                            if how.endswith("hook"):
                                self.assertEqual(entries[-1], "java.tarnwick.JavaObject.__getattribute__")
                            else:
                                self.assertEqual(entries[-1], "<lambda>")


class ProxyStateTest(SpyCase):
    def test_a_proxy_keeps_its_own_attributes_without_asking_java(self):
        IntSupplier = jclass("java.util.function.IntSupplier")
        spy = self.spy_on(IntSupplier)

        class Counter(dynamic_proxy(IntSupplier)):
            def __init__(self):
                super().__init__()
                self.n = 0

            def getAsInt(self):
                self.n += 1
                return self.n

        c = Counter()
        for attempt in range(3):
            c.n = c.n + 1
            setattr(c, "extra", attempt)
        self.assertEqual((c.n, c.extra), (3, 2))
        self.assertEqual(c.getAsInt(), 4)
        self.assertEqual(Counter().n, 0)
        self.assertFalse(hasattr(Counter(), "extra"), "an instance attribute of another object")
        self.assertLessEqual(spy.asked.count("n"), 3)
        self.assertLessEqual(spy.asked.count("extra"), 3)
        for name in ("n", "extra"):
            self.assertNotIn(name, Counter.__dict__)
            self.assertNotIn(name, IntSupplier.__dict__)

    def test_class_attributes_added_after_reads_of_a_proxys_own(self):
        Runnable = jclass("java.lang.Runnable")

        class Mixin(object):
            pass

        class Job(dynamic_proxy(Runnable), Mixin):
            def __init__(self):
                super().__init__()
                self.v = "own"

            def run(self):
                pass

        j = Job()
        cases = [
            (owner, value, expected)
            for owner in (Job, Mixin)
            for value, expected in ((property(lambda self: "property"), "property"), ("plain", "own"))
        ]
        for owner, value, expected in cases:
            with self.subTest(owner=owner.__name__, value=value):
                for _ in range(3):
                    self.assertEqual(j.v, "own")
                setattr(owner, "v", value)
                try:
                    for _ in range(3):
                        self.assertEqual(j.v, expected, "a data descriptor comes before the instance")
                        self.assertEqual(getattr(j, "v", None), expected)
                finally:
                    delattr(owner, "v")
                self.assertEqual(j.v, "own")
        del j.v
        for _ in range(3):
            with self.assertRaises(AttributeError) as cm:
                j.v
            self.assertEqual(str(cm.exception), "'Job' object has no attribute 'v'")

    def test_java_threads_read_a_proxys_state(self):
        IntPredicate = jclass("java.util.function.IntPredicate")
        IntStream = jclass("java.util.stream.IntStream")
        spy = self.spy_on(IntPredicate)

        class Multiple(dynamic_proxy(IntPredicate)):
            def __init__(self, k):
                super().__init__()
                self.k = k

            def test(self, v):
                return v % self.k == 0

        for k in (3, 7):
            with self.subTest(k=k):
                count = IntStream.range(0, 3000).parallel().filter(Multiple(k)).count()
                self.assertEqual(count, len(range(0, 3000, k)))
        self.assertLessEqual(spy.asked.count("k"), 3, "asked by the first __init__ at most")
        self.assertNotIn("k", Multiple.__dict__)

    def test_python_lookup_hooks_of_a_proxy_class(self):
        Runnable = jclass("java.lang.Runnable")

        class Parts(object):
            def run(self):
                pass

            @property
            def failing(self):
                raise AttributeError("failing is not ready")

        class Hooked(dynamic_proxy(Runnable), Parts):
            def __getattr__(self, name):
                return "fallback " + name

        class Plain(dynamic_proxy(Runnable), Parts):
            pass

        h, p = Hooked(), Plain()
        h.own = 1
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                self.assertEqual((h.missing, getattr(h, "missing", None)), ("fallback missing", "fallback missing"))
                self.assertEqual((h.failing, h.own, h.hashCode()), ("fallback failing", 1, hash(h)))
                with self.assertRaises(AttributeError) as cm:
                    p.failing
                self.assertEqual(str(cm.exception), "failing is not ready")
                with self.assertRaises(AttributeError) as cm:
                    p.missing
                self.assertEqual(str(cm.exception), "'Plain' object has no attribute 'missing'")
        self.assertNotIn("missing", Hooked.__dict__)


if __name__ == "__main__":
    unittest.main()
