"""Python classes that implement Java interfaces (dynamic proxies), called
from Java on any thread, with results, exceptions and object lifetimes
carried across."""

import gc
import threading
import unittest
import weakref

import harness

t = harness.start_vm()
jclass, dynamic_proxy = t.jclass, t.dynamic_proxy

Comparator = jclass("java.util.Comparator")
Runnable = jclass("java.lang.Runnable")
Callbacks = jclass("fixtures.Callbacks")
Returns = jclass("fixtures.Callbacks$Returns")
Greeter = jclass("fixtures.Callbacks$Greeter")
Opener = jclass("fixtures.Callbacks$Opener")
ArrayList = jclass("java.util.ArrayList")
Collections = jclass("java.util.Collections")
System = jclass("java.lang.System")
IOException = jclass("java.io.IOException")
PyException = jclass("com.veldra.python.PyException")


class Cmp(dynamic_proxy(Comparator)):
    def compare(self, a, b):
        return (a > b) - (a < b)


def collect_until(condition, rounds=200):
    """Collects on both sides until `condition()` holds; its last value."""
    for _ in range(rounds):
        gc.collect()
        System.gc()
        if condition():
            return True
        threading.Event().wait(0.01)
    return condition()


class ClassStatementTest(unittest.TestCase):
    def test_bases_and_binding(self):
        class Mixin(object):
            def extra(self):
                return "mixin"

        class Both(dynamic_proxy(Comparator, Runnable), Mixin):
            def compare(self, a, b):
                return 0

            def run(self):
                pass

        names = [c.__name__ for c in Both.__bases__]
        self.assertEqual(names, ["Proxy", "DynamicProxy", "Comparator", "Runnable", "Mixin"])
        self.assertIsInstance(Both, t.DynamicProxyClass)
        self.assertEqual((Both.__name__, Both.__qualname__, Both.__module__), ("Both", "Both", __name__))
        java_name = Both._tarnwick_j_klass and Both.getClass().getName()
        self.assertIs(jclass(java_name), Both)
        self.assertEqual(Both().extra(), "mixin")
        self.assertTrue(Comparator.getClass().isInstance(Both()))

    def test_placeholder_errors(self):
        cases = [
            ("lambda: type('X', (object, dynamic_proxy(Runnable)), {})", "dynamic_proxy must be used first in class bases"),
            ("lambda: type('X', (dynamic_proxy(Runnable), dynamic_proxy(Comparator)), {})",
             "dynamic_proxy can only be used once in class bases"),
            ("lambda: type('X', (Cmp,), {})", "dynamic_proxy must be used first in class bases"),
            ("lambda: dynamic_proxy('java.lang.Runnable')", "'java.lang.Runnable' is not a Java interface"),
            ("lambda: dynamic_proxy(Runnable, ArrayList, 5)", "%r is not a Java interface" % ArrayList),
            ("lambda: dynamic_proxy(object)", "<class 'object'> is not a Java interface"),
            ("lambda: dynamic_proxy(Runnable, x=1)", "dynamic_proxy() got an unexpected keyword argument 'x'"),
        ]
        for code, message in cases:
            with self.subTest(code=code):
                with self.assertRaises(TypeError) as cm:
                    eval(code)()
                self.assertEqual(str(cm.exception), message)
        with self.assertRaises(TypeError):  # metaclass conflict, before any proxy code
            type("X", (dynamic_proxy(Runnable), t.static_proxy(None)), {})

    def test_placeholders_and_the_base_name(self):
        empty = dynamic_proxy()
        self.assertEqual((empty.__name__, empty.implements, type(empty)), ("_tarnwick_proxy", (), t.DynamicProxyClass))
        self.assertIsNot(dynamic_proxy(), dynamic_proxy())
        plain = t.DynamicProxyClass("_tarnwick_proxy", (empty,), {"a": 1})
        self.assertFalse(hasattr(plain, "_tarnwick_j_klass"))

        class Nothing(empty):
            _tarnwick_j_klass = "replaced"
            _tarnwick_name = "replaced"

        interfaces = [c.getName() for c in Nothing.getClass().getInterfaces()]
        self.assertEqual(interfaces, ["com.veldra.python.DynamicProxy"])
        self.assertTrue(Nothing._tarnwick_j_klass)
        self.assertNotIn("_tarnwick_name", Nothing.__dict__)

    def test_same_interfaces_share_the_java_class(self):
        class First(dynamic_proxy(Runnable)):
            def run(self):
                pass

        first = First()

        class Second(dynamic_proxy(Runnable)):
            def run(self):
                pass

        self.assertIs(First._tarnwick_j_klass, First._tarnwick_j_klass)
        self.assertEqual(First._tarnwick_j_klass, Second._tarnwick_j_klass)
        self.assertIs(jclass(First.getClass().getName()), Second)
        self.assertIs(Second(instance=first._tarnwick_this), first)
        self.assertIs(Callbacks.runOnNewThread(first), None)

    def test_failed_statement_leaves_the_cache_as_it_was(self):
        class Failing(t.DynamicProxyClass):
            @classmethod
            def add_members(metacls, cls):
                raise RuntimeError("members failed")

        class Good(dynamic_proxy(Runnable, Comparator)):
            pass

        java_name = Good.getClass().getName()
        placeholder = Failing("_tarnwick_proxy", (), {"implements": (Runnable, Comparator)})
        with self.assertRaisesRegex(RuntimeError, "members failed"):
            Failing("Bad", (placeholder,), {})
        self.assertIs(jclass(java_name), Good)

    def test_class_reaches_the_cache_with_its_members(self):
        seen = []

        class Watching(t.DynamicProxyClass):
            @classmethod
            def add_members(metacls, cls):
                seen.append(jclass(cls.getClass().getName()) is cls)
                super().add_members(cls)

        class Made(dynamic_proxy(Runnable), metaclass=Watching):
            pass

        self.assertEqual(seen, [False])
        self.assertIs(jclass(Made.getClass().getName()), Made)
        self.assertIn("<init>", vars(Made))

    def test_zero_argument_super_and_init(self):
        class Counter(dynamic_proxy(Runnable)):
            def __init__(self, start):
                super().__init__()
                self.count = start

            def run(self):
                self.count += 1

        c = Counter(5)
        self.assertIsNone(Callbacks.runOnNewThread(c))
        self.assertEqual(c.count, 6)

    def test_proxy_objects_keep_any_attribute_and_share_it(self):
        c = Cmp()
        c.note = "kept"
        Callbacks.keep(c)
        again = Callbacks.kept(0)
        self.assertIs(again, c)
        ref = c._tarnwick_this
        del c, again
        gc.collect()
        fresh = Cmp(instance=Callbacks.kept(0)._tarnwick_this)
        self.assertEqual(fresh.note, "kept")
        self.assertIn("compare", dir(Cmp))
        Callbacks.forget()
        del ref


class JavaCallsPythonTest(unittest.TestCase):
    def test_comparator_sorts_a_java_list(self):
        values = ArrayList()
        for v in [5, -3, 9, 0, 7]:
            values.add(v)
        Collections.sort(values, Cmp())
        self.assertEqual(list(values.toArray()), [-3, 0, 5, 7, 9])
        self.assertEqual(Callbacks.compare(Cmp(), "b", "a"), 1)

    def test_runnable_on_a_java_thread(self):
        seen = []

        class Job(dynamic_proxy(Runnable)):
            def run(self):
                seen.append(threading.current_thread().ident != threading.main_thread().ident)

        self.assertIsNone(Callbacks.runOnNewThread(Job()))
        self.assertEqual(seen, [True])

    def test_results_convert_to_the_declared_type(self):
        cases = [
            # method, Python result, what Java sees
            ("z", True, "ok true"), ("z", 1, "com.veldra.python.PyException: TypeError: Cannot convert int object to boolean"),
            ("b", -128, "ok -128"), ("b", 128, "com.veldra.python.PyException: OverflowError: value too large to convert to int8_t"),
            ("c", "\u00e9", "ok \u00e9"), ("c", "ab", "com.veldra.python.PyException: TypeError: expected a string of length 1 for char, got 'ab'"),
            ("s", -32768, "ok -32768"), ("s", 40000, "com.veldra.python.PyException: OverflowError: value too large to convert to int16_t"),
            ("i", 2 ** 31 - 1, "ok 2147483647"), ("i", 2 ** 31, "com.veldra.python.PyException: OverflowError: value too large to convert to int32_t"),
            ("i", None, "com.veldra.python.PyException: TypeError: Cannot convert NoneType object to int"),
            ("i", 1.5, "com.veldra.python.PyException: TypeError: Cannot convert float object to int"),
            ("j", -2 ** 63, "ok -9223372036854775808"), ("j", 2 ** 64, "com.veldra.python.PyException: OverflowError: Python int too large to convert to C long"),
            ("f", 0.5, "ok 0.5"), ("f", 1e300, "com.veldra.python.PyException: OverflowError: value too large to convert to float"),
            ("f", float("inf"), "ok Infinity"), ("d", 3, "ok 3.0"),
            ("str", "text", "ok text"), ("str", None, "ok null"), ("str", 5, "com.veldra.python.PyException: TypeError: Cannot convert int object to java.lang.String"),
            ("obj", 42, "ok 42"), ("obj", "s", "ok s"), ("ints", [1, 2], "ok [1, 2]"),
            ("v", "ignored", "ok void"),
        ]
        for method, result, expected in cases:
            with self.subTest(method=method, result=result):
                R = type("R", (dynamic_proxy(Returns),), {method: lambda self, result=result: result})
                got = Callbacks.call(R(), method)
                if method == "j" and "too large" in expected:
                    self.assertTrue(got.startswith("com.veldra.python.PyException: OverflowError:"), got)
                else:
                    self.assertEqual(got, expected)

    def test_default_and_abstract_methods(self):
        class Plain(dynamic_proxy(Greeter)):
            def name(self):
                return "plain"

        self.assertEqual(Callbacks.greet(Plain()), "hello plain")
        self.assertEqual(Callbacks.farewell(Plain()), "java.lang.AbstractMethodError")

        class Overriding(dynamic_proxy(Greeter)):
            def name(self):
                return "x"

            def greet(self):
                return "python greets " + self.name()

            def farewell(self):
                return "bye"

        self.assertEqual((Callbacks.greet(Overriding()), Callbacks.farewell(Overriding())), ("python greets x", "bye"))


class ExceptionTest(unittest.TestCase):
    def test_python_exception_reaches_java_and_comes_back_as_itself(self):
        error = ValueError("bad value")

        class Failing(dynamic_proxy(Comparator)):
            def compare(self, a, b):
                raise error

        values = ArrayList()
        values.add(1)
        values.add(2)
        with self.assertRaises(ValueError) as cm:
            Collections.sort(values, Failing())
        self.assertIs(cm.exception, error)

        thrown = Callbacks.runOnNewThread(type("Job", (dynamic_proxy(Runnable),), {"run": lambda self: 1 / 0})())
        self.assertIsInstance(thrown, ZeroDivisionError)  # j2p of the PyException gives the original
        self.assertEqual(str(thrown), "division by zero")

    def test_java_exceptions_raised_in_python(self):
        io_error = IOException("disk")
        unchecked = jclass("java.lang.IllegalArgumentException")("arg")
        undeclared = jclass("java.lang.ClassNotFoundException")("cls")
        for raised, same_object in [(io_error, True), (unchecked, True), (undeclared, False)]:
            with self.subTest(raised=type(raised).__name__):
                class O(dynamic_proxy(Opener)):
                    def open(self, raised=raised):
                        raise raised

                thrown = Callbacks.open(O())
                self.assertIs(thrown, raised)  # both ways back to Python: the same object
                # How Java saw it: itself where open() may throw it, else wrapped.
                seen = "java.io.IOException" if raised is io_error else (
                    "java.lang.IllegalArgumentException" if raised is unchecked else
                    "com.veldra.python.PyException caused by java.lang.ClassNotFoundException")
                self.assertEqual(Callbacks.openDescribe(O()), seen)

    def test_message_names_the_python_type(self):
        class MyError(Exception):
            pass

        for exc, text in [(MyError("custom text"), "%s.%s: custom text" % (__name__, MyError.__qualname__)),
                          (KeyError("k"), "KeyError: 'k'"), (RuntimeError(), "RuntimeError")]:
            with self.subTest(text=text):
                R = type("R", (dynamic_proxy(Returns),), {"v": lambda self, exc=exc: _raise(exc)})
                self.assertEqual(Callbacks.call(R(), "v"), "com.veldra.python.PyException: " + text)


def _raise(exc):
    raise exc


class NotPublicInterfaceTest(unittest.TestCase):
    def test_proxy_of_a_package_private_interface(self):
        Hidden = jclass("fixtures.Hidden")
        HiddenCaller = jclass("fixtures.HiddenCaller")

        class Impl(dynamic_proxy(Hidden)):
            def value(self):
                return 41 + self.extra

        obj = Impl()
        obj.extra = 1
        self.assertEqual(HiddenCaller.value(obj), 42)
        self.assertEqual(HiddenCaller.valueOnNewThread(obj), 42)
        self.assertIs(Impl(instance=obj._tarnwick_this), obj)


class CallMendTest(unittest.TestCase):
    def test_foreign_type_from_java_is_refused(self):
        Proxy, Handler = jclass("java.lang.reflect.Proxy"), jclass("com.veldra.python.PyInvocationHandler")
        loader = t.DynamicProxy.getClass().getClassLoader()
        for foreign in [int, ArrayList]:
            with self.subTest(foreign=foreign):
                # The proxy object comes back through Cmp, the class the cache names for its Java class.
                with self.assertRaisesRegex(TypeError, "gave %r, which is not a dynamic proxy class bound to" % foreign):
                    Proxy.newProxyInstance(loader, [t.DynamicProxy, Comparator], Handler(foreign))
        with self.assertRaisesRegex(TypeError, "Argument 'instance' has incorrect type"):
            Cmp(instance=5)
        self.assertIsInstance(Cmp(instance=None), Cmp)


class LifetimeTest(unittest.TestCase):
    def test_handles_keep_the_class_and_objects_while_java_holds_them(self):
        def make():
            class Temporary(dynamic_proxy(Comparator)):
                def compare(self, a, b):
                    return self.sign

            obj = Temporary()
            obj.sign = -1
            Callbacks.keep(obj)
            return weakref.ref(Temporary)

        Callbacks.forget()
        cls_ref = make()
        gc.collect()
        self.assertIsNotNone(cls_ref())  # Java's handler holds it
        self.assertEqual(Callbacks.compareKept(0, 1, 2), -1)
        Callbacks.forget()
        # The class cache still names it until a class bound to the same Java class replaces it.

        class Replacement(dynamic_proxy(Comparator)):
            pass

        self.assertTrue(collect_until(lambda: cls_ref() is None), "the class stayed alive after Java dropped it")

    def test_dropped_handle_frees_its_object(self):
        class Payload(object):
            pass

        p = Payload()
        ref = weakref.ref(p)
        box = t.jarray(jclass("com.veldra.python.PyObject"))([p])
        del p
        gc.collect()
        self.assertIsNotNone(ref())  # alive while Java holds it
        self.assertIs(box[0], ref())
        del box
        self.assertTrue(collect_until(lambda: ref() is None), "the object stayed alive after Java dropped it")


CHILD_THREADS = """
import threading
import harness
t = harness.start_vm()
jclass, dynamic_proxy = t.jclass, t.dynamic_proxy
Callbacks, Integer = jclass("fixtures.Callbacks"), jclass("java.lang.Integer")
Comparator = jclass("java.util.Comparator")

class Cmp(dynamic_proxy(Comparator)):
    def compare(self, a, b):
        return 1 if Integer.parseInt(str(a)) >= 0 else 0

done = []
def python_side():
    n = 0
    for k in range(2000):
        n += Integer.parseInt(str(k)) == k
    done.append(n)

threads = [threading.Thread(target=python_side) for _ in range(8)]
for th in threads:
    th.start()
total = Callbacks.hammer(Cmp(), 8, 2000)
for th in threads:
    th.join()
print(total, sum(done))
"""

CHILD_EXIT = """
import harness
t = harness.start_vm()
jclass, dynamic_proxy = t.jclass, t.dynamic_proxy

class Job(dynamic_proxy(jclass("java.lang.Runnable"))):
    def run(self):
        sum(range(10))

for _ in range(4):
    jclass("fixtures.Callbacks").spin(Job())
print("exiting")
"""


# Jobs on one pool thread and on threads of their own: every thread's
# threading.local data, made on its first call, is kept for its later calls
# and freed when the thread ends. Prints: tokens of the pool thread's
# three calls, tokens made, tokens alive at the end.
CHILD_THREAD_STATES = """
import threading, time, weakref
import harness
t = harness.start_vm()
jclass, dynamic_proxy = t.jclass, t.dynamic_proxy
Executors = jclass("java.util.concurrent.Executors")
TimeUnit = jclass("java.util.concurrent.TimeUnit")
Callbacks = jclass("fixtures.Callbacks")
local = threading.local()
made, seen = [], []

class Token(object):
    pass

class Job(dynamic_proxy(jclass("java.lang.Runnable"))):
    def run(self):
        if not hasattr(local, "token"):
            local.token = Token()
            made.append(weakref.ref(local.token))
        seen.append(id(local.token))

pool = Executors.newSingleThreadExecutor()
for _ in range(3):
    pool.submit(Job()).get()
pool.shutdown()
pool.awaitTermination(60, TimeUnit.SECONDS)
pool_tokens = len(set(seen))
for _ in range(3):
    Callbacks.runOnNewThread(Job())
deadline = time.time() + 60
while any(r() is not None for r in made) and time.time() < deadline:
    time.sleep(0.01)
print(pool_tokens, len(made), sum(r() is not None for r in made))
"""


class ThreadsAndShutdownTest(unittest.TestCase):
    def test_java_threads_call_python_while_python_threads_call_java(self):
        r = harness.run_python(CHILD_THREADS, timeout=240)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("WARNING in native method", r.stdout + r.stderr)
        self.assertEqual(harness.child_lines(r.stdout)[-1], "%d %d" % (8 * 2000, 8 * 2000))

    def test_java_threads_keep_their_python_state_until_they_end(self):
        r = harness.run_python(CHILD_THREAD_STATES, timeout=180)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(harness.child_lines(r.stdout)[-1:], ["1 4 0"], r.stdout + r.stderr)

    def test_calls_during_and_after_interpreter_exit(self):
        for _ in range(3):
            r = harness.run_python(CHILD_EXIT, timeout=120)
            self.assertEqual((r.returncode, harness.child_lines(r.stdout)), (0, ["exiting"]), r.stderr)
            self.assertNotIn("Fatal", r.stderr)


CHILD_MEMORY = """
import sys
import harness
t = harness.start_vm()
jclass, dynamic_proxy = t.jclass, t.dynamic_proxy
Callbacks = jclass("fixtures.Callbacks")
Comparator = jclass("java.util.Comparator")

class Cmp(dynamic_proxy(Comparator)):
    def compare(self, a, b):
        return a - b

class Failing(dynamic_proxy(Comparator)):
    def compare(self, a, b):
        raise KeyError(a)

def rounds(n):
    c, f = Cmp(), Failing()
    for i in range(n):
        Callbacks.compare(c, i, 1)
        Callbacks.compare(Cmp(), i, 2)
        if i % 10 == 0:
            try:
                Callbacks.compare(f, i, 1)
            except KeyError:
                pass

# The process grows in steps for a while (the most handles ever waiting
# for their release sets how far), hence the long warm-up.
harness.measure_phases(rounds, 300000, int(sys.argv[1]) if len(sys.argv) > 1 else 200000)
"""


class MemoryTest(unittest.TestCase):
    def test_callbacks_and_exceptions_keep_memory_flat(self):
        # Each phase after the warm-up: 400000 callbacks, 200000 of them on
        # new objects, 20000 exceptions; a leak of 40 bytes a round would show.
        harness.assert_flat_phases(self, CHILD_MEMORY)


if __name__ == "__main__":
    unittest.main()


class DecoratorAndPlaceholderTest(unittest.TestCase):
    def test_decorators_return_the_function_itself(self):
        def f(self):
            pass

        for factory, args in [(t.constructor, ([],)), (t.method, (5, [])), (t.Override, ("x", None))]:
            with self.subTest(factory=factory.__name__):
                decorator = factory(*args, modifiers="public synchronized", throws=[1])
                self.assertEqual(decorator.__qualname__, factory.__name__ + ".<locals>.<lambda>")
                self.assertIs(decorator(f), f)
                self.assertIs(decorator(int), int)
                self.assertIsNot(factory(*args), factory(*args))
                with self.assertRaises(TypeError):
                    decorator(f, f)
        for call in [lambda: t.constructor(1, 2), lambda: t.method(1), lambda: t.method(1, 2, "public"),
                     lambda: t.Override(1, 2, static=True)]:
            with self.assertRaises(TypeError):
                call()

    def test_static_proxy_placeholder(self):
        base = t.static_proxy()
        self.assertEqual((base.__name__, base.extends, base.implements, base.package),
                         ("_tarnwick_proxy", t.JavaObject, (), __name__))
        self.assertIsInstance(base, t.StaticProxyClass)
        other = t.static_proxy(None, Runnable, package="pkg", modifiers=object())
        self.assertEqual((other.implements, other.package), ((Runnable,), "pkg"))
        with self.assertRaises(jclass("java.lang.NoClassDefFoundError")):
            type("NoSuchGenerated", (t.static_proxy(package="fixtures"),), {})
