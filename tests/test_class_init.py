"""Touching a class whose static initializer runs on a Java thread and calls
Python: the access waits for the initializer without holding the interpreter
lock, then sees what the initializer left, or its failure. Initialising a
class whose initializer waits for a thread that calls Python holds no lock
that the callback needs. Each case runs in a fresh child with a timeout, so
that a deadlock fails the test."""

import subprocess
import unittest

import harness
from harness import child_lines

# The initializer calls the hook twice: first with the half-made instance,
# when EARLY runs on the initializing thread, then (once the main thread is
# about to run TOUCH) with null, when it reads the field on that thread and
# fails if FAIL is set. The hook needs the interpreter lock both times.
CHILD = """
import harness

t = harness.start_vm()
jclass = t.jclass
Hook = jclass("fixtures.InitHook")
Target = jclass("fixtures.InitTarget")
EARLY, TOUCH, FAIL = %r, %r, %r
names = {"Target": Target}
seen = []


class OnInit(t.dynamic_proxy(jclass("java.util.function.Consumer"))):
    def accept(self, partial):
        if partial is not None:
            names["partial"] = partial
            exec(EARLY, {"Target": Target})
        else:
            seen.append(Target.value)
            if FAIL:
                raise RuntimeError("the initializer fails")


Hook.hook = OnInit()
initialiser = Hook.initialise("fixtures.InitTarget")
Hook.touching()
for attempt in range(2 if FAIL else 1):
    try:
        exec(TOUCH, names)
        print("result", names["result"])
    except jclass("java.lang.NoClassDefFoundError"):
        print("raised NoClassDefFoundError")
initialiser.join()
print("initialiser", Hook.outcome(), seen)
"""

# What the main thread does while the initializer runs; `result` is what it saw.
TOUCHES = [
    ("static call", "result = Target.answer()", "42"),
    ("static field read", "result = Target.value", "42"),
    ("static field write", "Target.value = 7; result = Target.answer()", "7"),
    ("constructor", "result = Target().get()", "42"),
    ("instance method of the half-made object", "result = partial.get()", "42"),
]

# What the initializing thread itself does first, through Python: a member
# it looks up there is cached before the class is initialised.
EARLY = {
    "static call": "Target.answer()",
    "static field read": "Target.value",
    "static field write": "Target.value = 1",
    "constructor": "Target()",
}


def run_child(code):
    """The lines the child running `code` prints."""
    try:
        done = harness.run_python(code, timeout=60)
    except subprocess.TimeoutExpired:
        raise AssertionError("the child hung (deadlock)")
    if done.returncode != 0:
        raise AssertionError("child exit %d:\n%s\n%s" % (done.returncode, done.stdout, done.stderr))
    return child_lines(done.stdout)


def run_case(early, touch, fail):
    """The lines the child prints; the last one is the initializer's outcome
    and the field value it read itself in its second hook call."""
    return run_child(CHILD % (early, touch, fail))


def initialiser_line(early, fail):
    outcome = "java.lang.ExceptionInInitializerError" if fail else "initialised"
    return "initialiser %s [%d]" % (outcome, 1 if early == EARLY["static field write"] else 0)


# Each case initialises a class whose initializer waits for a Java thread
# that calls the hook, with a Java object. The hook's wrapper is gone, so the
# call wraps the hook anew, and its argument, which takes the class lock.
CALLBACK_CHILD = """
import harness

t = harness.start_vm()
jclass, dynamic_proxy, static_proxy = t.jclass, t.dynamic_proxy, t.static_proxy
Caller = jclass("fixtures.InitCaller")
Face = jclass("fixtures.InitCallingFace")
Calling = jclass("fixtures.InitCallingClass")
seen = []


class Hook(dynamic_proxy(jclass("java.util.function.Consumer"))):
    def accept(self, text):
        seen.append(text.toString())


Caller.hook = Hook()
%s
print(result, Caller.outcomes(), seen)
"""

# What initialises the class, the result it gives and the class whose
# initializer calls back.
INITIALISERS = [
    # The proxy class's initializer initialises its interfaces.
    ("dynamic proxy class statement", """
class P(dynamic_proxy(Face)):
    pass
result = P().name()
""", "InitCallingFace", "InitCallingFace"),
    # The generated Java class's initializer initialises its superclass.
    ("static proxy class statement", """
class InitCallingProxy(static_proxy(Calling, package="fixtures")):
    pass
result = InitCallingProxy.answer()
""", "42", "InitCallingClass"),
    ("array of the class", "result = len(t.jarray(Calling)(2))", "2", "InitCallingClass"),
    ("static call", "result = Calling.answer()", "42", "InitCallingClass"),
    ("static field of an interface", "result = Face.NAME", "InitCallingFace", "InitCallingFace"),
    # Python code that a class statement runs itself initialises the class.
    ("__init_subclass__ of a mixin", """
class Mixin:
    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        cls.answer = Calling.answer()
class P(dynamic_proxy(jclass("java.lang.Runnable")), Mixin):
    pass
result = P.answer
""", "42", "InitCallingClass"),
    ("__set_name__ of a descriptor", """
class Answer:
    def __set_name__(self, owner, name):
        self.value = Calling.answer()
    def __get__(self, obj, owner):
        return self.value
class P(dynamic_proxy(jclass("java.lang.Runnable"))):
    answer = Answer()
result = P.answer
""", "42", "InitCallingClass"),
    ("mro of a metaclass", """
class Meta(t.DynamicProxyClass):
    def mro(cls):
        cls.answer = Calling.answer()
        return super().mro()
class P(dynamic_proxy(jclass("java.lang.Runnable")), metaclass=Meta):
    pass
result = P.answer
""", "42", "InitCallingClass"),
    ("add_members of a metaclass", """
class Meta(t.DynamicProxyClass):
    @classmethod
    def add_members(metacls, cls):
        super().add_members(cls)
        cls.answer = Calling.answer()
class P(dynamic_proxy(jclass("java.lang.Runnable")), metaclass=Meta):
    pass
result = P.answer
""", "42", "InitCallingClass"),
]


class ClassInitTest(unittest.TestCase):
    def test_access_waits_for_initializer_that_calls_python(self):
        for name, touch, expected in TOUCHES:
            with self.subTest(name):
                lines = run_case("", touch, False)
                self.assertEqual(lines, ["result " + expected, initialiser_line("", False)])

    def test_member_cached_by_initializer_still_waits(self):
        # Get/SetStatic<Type>Field never wait for initialisation themselves.
        for name, touch, expected in TOUCHES:
            if name not in EARLY:
                continue
            with self.subTest(name):
                lines = run_case(EARLY[name], touch, False)
                self.assertEqual(lines, ["result " + expected, initialiser_line(EARLY[name], False)])

    def test_failed_initializer_raises_on_every_access(self):
        for name, touch, _ in TOUCHES[:4]:
            for early in ("", EARLY[name]):
                with self.subTest(name, cached=bool(early)):
                    lines = run_case(early, touch, True)
                    self.assertEqual(lines, ["raised NoClassDefFoundError"] * 2 + [initialiser_line(early, True)])

    def test_initializer_that_waits_for_a_callback(self):
        for name, code, result, initialised in INITIALISERS:
            with self.subTest(name):
                expected = "%s %s called ['%s']" % (result, initialised, initialised)
                self.assertEqual(run_child(CALLBACK_CHILD % code), [expected])


if __name__ == "__main__":
    unittest.main()
