"""Python classes behind Java classes generated ahead of time (static
proxies): binding, creation from either side, and calls from Java into the
Python methods."""

import unittest

import harness
from java import jboolean, jchar, jdouble, jfloat, jint, jlong, jvoid

t = harness.start_vm()
jclass, static_proxy = t.jclass, t.static_proxy
constructor, method, Override = t.constructor, t.method, t.Override

Runnable = jclass("java.lang.Runnable")
Comparable = jclass("java.lang.Comparable")
String = jclass("java.lang.String")
IOException = jclass("java.io.IOException")
TallyBase = jclass("fixtures.TallyBase")
StaticUsers = jclass("fixtures.StaticUsers")
ArrayList = jclass("java.util.ArrayList")

inits = []


class Tally(static_proxy(TallyBase, Runnable, Comparable, package="fixtures")):
    @constructor([String, jint])
    def __init__(self, name, start):
        super().__init__()
        inits.append(name)
        self.name = name
        self.count = start

    @Override(String, [])
    def kind(self):
        return "python " + self.name

    @method(jint, [jint])
    def add(self, n):
        self.count += n
        return self.count

    @method(jdouble, [jdouble, jfloat])
    def scale(self, x, factor):
        return x * factor

    @method(jfloat, [jlong])
    def half(self, n):
        return n / 2

    @method(jboolean, [String, jchar])
    def contains(self, text, c):
        return c in text

    @method(jchar, [])
    def initial(self):
        return self.name[0]

    @method(jlong, [])
    def total(self):
        return self.count

    @method(t.jarray(jint), [t.jarray(String)])
    def lengths(self, words):
        return [len(w) for w in words]

    @method(jclass("java.lang.Object"), [jclass("java.util.List")])
    def first(self, items):
        return items.get(0)

    @method(jvoid, [jint], throws=[IOException])
    def check(self, x):
        if x < 0:
            raise IOException("negative %d" % x)
        if x == 0:
            raise ValueError("zero")

    @Override(jvoid, [])
    def run(self):
        self.count += 100

    @Override(jint, [jclass("java.lang.Object")])
    def compareTo(self, other):
        return (self.count > other.count) - (self.count < other.count)


class BindingTest(unittest.TestCase):
    def test_class_statement_binds_the_generated_class(self):
        self.assertIsInstance(Tally, t.StaticProxyClass)
        self.assertEqual([c.__name__ for c in Tally.__bases__], ["TallyBase", "Runnable", "Comparable", "StaticProxy"])
        self.assertIs(jclass("fixtures.Tally"), Tally)
        self.assertEqual(Tally.getClass().getName(), "fixtures.Tally")

    def test_declarations_must_match_the_java_class(self):
        cases = [
            ((None, Runnable, Comparable),
             "expected extends java.lang.Object, but Java class actually extends fixtures.TallyBase"),
            ((TallyBase, Comparable, Runnable),
             "expected implements ['java.lang.Comparable', 'java.lang.Runnable', 'com.veldra.python.StaticProxy'], "
             "but Java class actually implements "
             "['java.lang.Runnable', 'java.lang.Comparable', 'com.veldra.python.StaticProxy']"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                with self.assertRaises(TypeError) as cm:
                    type("Tally", (static_proxy(*args, package="fixtures"),), {})
                self.assertEqual(str(cm.exception), message)
                self.assertIs(jclass("fixtures.Tally"), Tally)

    def test_class_loaded_before_its_python_statement(self):
        message = "static_proxy class fixtures.Early loaded before its Python counterpart"
        for attempt in [lambda: jclass("fixtures.Early"), StaticUsers.makeEarly]:
            with self.assertRaises(TypeError) as cm:
                attempt()
            self.assertEqual(str(cm.exception), message)

        made = []

        class Early(static_proxy(package="fixtures")):
            def __init__(self):
                super().__init__()
                made.append(self)

        early = StaticUsers.makeEarly()
        self.assertIsInstance(early, Early)
        self.assertEqual(len(made), 1)
        self.assertIs(jclass("fixtures.Early"), Early)


class CreationTest(unittest.TestCase):
    def setUp(self):
        del inits[:]

    def test_python_first(self):
        before = TallyBase.made()
        tally = Tally("py", 2)
        self.assertEqual((TallyBase.made() - before, inits), (1, ["py"]))
        self.assertTrue(Tally.getClass().isInstance(tally))
        t.StaticProxy_init(tally)  # the object keeps its Java object
        self.assertEqual(TallyBase.made() - before, 1)
        self.assertEqual(StaticUsers.call(tally, "add"), "ok 5")
        self.assertEqual(tally.count, 5)  # the Python object sees what Java's call did

    def test_java_first(self):
        before = TallyBase.made()
        self.assertEqual(StaticUsers.makeAndUse("java", 1), "kind python java 106 j")
        self.assertEqual((TallyBase.made() - before, inits), (1, ["java"]))

        made = StaticUsers.make("kept", 7)
        self.assertIsInstance(made, Tally)
        self.assertEqual((made.name, made.count, inits), ("kept", 7, ["java", "kept"]))
        self.assertEqual(StaticUsers.call(made, "total"), "ok 7")

    def test_java_first_constructor_failure_reaches_java_caller(self):
        class Failing(Exception):
            pass

        original = Tally.__init__

        def failing_init(self, name, start):
            raise Failing(name)

        Tally.__init__ = failing_init
        try:
            with self.assertRaises(Failing) as cm:
                StaticUsers.make("bad", 0)
            self.assertEqual(str(cm.exception), "bad")
        finally:
            Tally.__init__ = original
        self.assertEqual(StaticUsers.make("good", 1).name, "good")


class CallsFromJavaTest(unittest.TestCase):
    def test_arguments_and_results(self):
        tally = Tally("static", 10)
        cases = [
            ("describe", "ok kind python static"),  # TallyBase's Java code reaches the Python override
            ("add", "ok 13"), ("scale", "ok 6.0"), ("half", "ok 2.5"), ("contains", "ok true"),
            ("initial", "ok s"), ("total", "ok 13"), ("lengths", "ok [1, 3, 0]"), ("first", "ok x"),
            ("run", "ok 113"),
            ("missing", "java.lang.AbstractMethodError: fixtures.Tally.missing is not implemented by its Python class"),
        ]
        for which, expected in cases:
            with self.subTest(which=which):
                self.assertEqual(StaticUsers.call(tally, which), expected)

    def test_results_are_checked_for_the_declared_type(self):
        tally = Tally("x", 0)
        tally.count = 2 ** 40
        self.assertEqual(StaticUsers.call(tally, "add"),
                         "com.veldra.python.PyException: OverflowError: value too large to convert to int32_t")
        tally.name = ""
        self.assertTrue(StaticUsers.call(tally, "initial").startswith("com.veldra.python.PyException: IndexError"))

    def test_objects_passed_back_to_python(self):
        items = ArrayList()
        for name, count in [("b", 5), ("a", -1), ("c", 9)]:
            items.add(Tally(name, count))
        self.assertEqual([x.name for x in StaticUsers.sorted(items).toArray()], ["a", "b", "c"])

    def test_python_exceptions_cross_back(self):
        tally = Tally("e", 0)
        self.assertEqual(StaticUsers.check(tally, 1), "ok")
        self.assertEqual(StaticUsers.check(tally, -2), "IOException negative -2")  # declared: thrown as itself
        self.assertEqual(StaticUsers.check(tally, 0), "com.veldra.python.PyException: ValueError: zero")
        with self.assertRaises(ValueError) as cm:
            StaticUsers.checkThrough(tally, 0)
        self.assertEqual(str(cm.exception), "zero")
        with self.assertRaises(IOException):
            StaticUsers.checkThrough(tally, -1)


class InitMendTest(unittest.TestCase):
    def test_unreadable_java_reference_is_not_taken_for_absence(self):
        def get_this(self):
            if self.__dict__.get("unreadable"):
                raise RuntimeError("unreadable")
            if "_ref" not in self.__dict__:
                raise AttributeError("_tarnwick_this")
            return self.__dict__["_ref"]

        def set_this(self, value):
            self.__dict__["_ref"] = value

        class Guarded(static_proxy(TallyBase, package="fixtures")):
            _tarnwick_this = property(get_this, set_this)

        before = TallyBase.made()
        g = Guarded()
        ref = g.__dict__["_ref"]
        self.assertEqual(TallyBase.made() - before, 1)
        g.__dict__["unreadable"] = True
        with self.assertRaisesRegex(RuntimeError, "unreadable"):
            g.__init__()
        self.assertEqual(TallyBase.made() - before, 1)  # no second Java object
        self.assertIs(g.__dict__["_ref"], ref)


if __name__ == "__main__":
    unittest.main()
