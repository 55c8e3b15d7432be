"""Java constructor and method calls through TWKEnv's call families: the
Python value of every result kind, argument packing, exceptions thrown by
Java, and the interpreter lock released while Java runs."""

import math
import threading
import time
import unittest

import java.tarnwick as t

import harness
from capi_ext import ANY, JavaTestCase, Java, kinds

SIGS = {"Z": "()Z", "B": "()B", "C": "()C", "S": "()S", "I": "()I", "J": "()J", "F": "()F", "D": "()D",
        "L": "()Ljava/lang/Object;", "V": "()V"}


class ResultKindTest(JavaTestCase, unittest.TestCase):
    def check(self, result, expected):
        if isinstance(expected, t.JNIRef):
            self.assertIs(type(result), t.LocalRef)
            self.assertEqual(self.x.ref_fields(result)[3], self.x.env_fields(self.env)[1])
            self.assertEqual(result, expected)
        elif isinstance(expected, float) and math.isnan(expected):
            self.assertIs(type(result), float)
            self.assertTrue(math.isnan(result))
        else:
            self.assertIs(type(result), type(expected))
            self.assertEqual(result, expected)
            if isinstance(expected, float):
                self.assertEqual(math.copysign(1, result), math.copysign(1, expected))

    def test_static_results(self):
        cases = [
            ("yes", "()Z", True),
            ("no", "()Z", False),
            ("minusOneByte", "()B", -1),
            ("minusOneShort", "()S", -1),
            ("eAcute", "()C", "\u00e9"),
            ("loneSurrogate", "()C", "\ud800"),
            ("minInt", "()I", -2 ** 31),
            ("maxLong", "()J", 2 ** 63 - 1),
            ("tenth", "()F", 0.10000000149011612),
            ("tenthDouble", "()D", 0.1),
            ("nothing", "()Ljava/lang/Object;", t.GlobalRef()),
            ("touch", "()V", None),
        ]
        for name, sig, expected in cases:
            with self.subTest(name=name):
                self.check(self.j.static("fixtures.Values", name, sig), expected)

    def test_string_result_is_a_reference(self):
        result = self.j.static("fixtures.Values", "text", "()Ljava/lang/String;")
        self.assertIs(type(result), t.LocalRef)
        self.assertEqual(self.j.text(result), "h\u00e9llo \u2603")

    def test_void_call_runs_once(self):
        before = self.j.static("fixtures.Values", "touches", "()I")
        self.assertIsNone(self.j.static("fixtures.Values", "touch", "()V"))
        self.assertEqual(self.j.static("fixtures.Values", "touches", "()I"), before + 1)

    def test_virtual_and_nonvirtual_results(self):
        base_values = {"z": False, "b": 1, "c": "b", "s": 1, "i": 1, "j": 1, "f": 1.5, "d": 1.5, "l": "base"}
        derived_values = {"z": True, "b": -1, "c": "\u00e9", "s": -1, "i": -2 ** 31, "j": -2 ** 63,
                          "f": 0.10000000149011612, "d": 0.1, "l": None}
        base = self.j.new("fixtures.Base", "()V")
        derived = self.j.new("fixtures.Derived", "()V")
        cases = [
            ("virtual on Base", lambda n, s: self.j.virtual(base, "fixtures.Base", n, s), base_values, "base"),
            ("virtual on Derived", lambda n, s: self.j.virtual(derived, "fixtures.Base", n, s), derived_values,
             "derived"),
            ("nonvirtual on Derived as Base", lambda n, s: self.j.nonvirtual(derived, "fixtures.Base", n, s),
             base_values, "base"),
            ("nonvirtual on Derived as Derived",
             lambda n, s: self.j.nonvirtual(derived, "fixtures.Derived", n, s), derived_values, "derived"),
        ]
        for label, call, values, void_by in cases:
            for kind in "ZBCSIJFDLV":
                with self.subTest(label, kind=kind):
                    name = kind.lower()
                    result = call(name, SIGS[kind])
                    if kind == "V":
                        self.assertIsNone(result)
                        self.assertEqual(self.j.text(self.j.static("fixtures.Base", "lastVoid",
                                                                   "()Ljava/lang/String;")), void_by)
                    elif kind == "L":
                        self.assertIs(type(result), t.LocalRef)
                        self.assertEqual(self.j.text(result), values[name])
                    else:
                        self.check(result, values[name])

    def test_arguments_of_every_kind(self):
        cases = [
            ("Z", True, True), ("Z", False, False), ("Z", 2, True),
            ("B", -128, -128), ("B", 127, 127),
            ("C", "\x00", "\x00"), ("C", "\uffff", "\uffff"), ("C", "\ud800", "\ud800"), ("C", 0xE9, "\u00e9"),
            ("S", -32768, -32768), ("S", 32767, 32767),
            ("I", -2 ** 31, -2 ** 31), ("I", 2 ** 31 - 1, 2 ** 31 - 1),
            ("J", -2 ** 63, -2 ** 63), ("J", 2 ** 63 - 1, 2 ** 63 - 1),
            ("F", 0.1, 0.10000000149011612), ("F", -0.0, -0.0), ("F", float("inf"), float("inf")),
            ("F", float("nan"), float("nan")), ("F", 3.4028234663852886e38, 3.4028234663852886e38),
            ("D", 0.1, 0.1), ("D", -1e308, -1e308), ("D", float("-inf"), float("-inf")),
        ]
        for kind, value, expected in cases:
            with self.subTest(kind=kind, value=value):
                self.check(self.j.static("fixtures.Values", "echo" + kind, "(%s)%s" % (kind, kind), value), expected)

    def test_reference_arguments(self):
        counter = self.j.new("fixtures.Counter", "()V")
        for arg in [counter, self.x.global_ref(counter), self.x.weak_ref(counter), None, t.GlobalRef()]:
            with self.subTest(arg=arg):
                result = self.j.static("fixtures.Values", "echoL", "(Ljava/lang/Object;)Ljava/lang/Object;", arg)
                self.check(result, t.GlobalRef() if arg is None else arg)

    def test_mixed_arguments_keep_their_order(self):
        sig = "(ZBCSIJFDLjava/lang/Object;)Ljava/lang/String;"
        self.assertEqual(kinds(sig), ("ZBCSIJFDL", "L"))
        result = self.j.static("fixtures.Values", "describe", sig, True, -1, "\u00e9", -2, 3, 2 ** 40, 0.5, 0.25,
                               self.j.string("x"))
        self.assertEqual(self.j.text(result), "true -1 233 -2 3 1099511627776 0.5 0.25 x")

    def test_new_object(self):
        cases = [("()V", (), 0), ("(I)V", (41,), 41), ("(I)V", (-5,), -5)]
        counter_class = self.j.cls("fixtures.Counter")
        for sig, args, start in cases:
            with self.subTest(sig=sig, args=args):
                counter = self.j.new("fixtures.Counter", sig, *args)
                self.assertIs(type(counter), t.LocalRef)
                self.assertTrue(self.x.is_instance_of(self.env, counter, counter_class))
                self.assertEqual(self.j.virtual(counter, "fixtures.Counter", "increment", "()I"), start + 1)
        self.assertTrue(self.j.new("fixtures.Thrower", "(Z)V", False))

    def test_results_on_another_thread_belong_to_its_environment(self):
        seen = []

        def other():
            j = Java()
            result = j.static("fixtures.Values", "text", "()Ljava/lang/String;")
            seen.append(self.x.ref_fields(result)[3] == self.x.env_fields(j.env)[1])
            seen.append(self.x.env_fields(j.env)[1] != self.x.env_fields(self.env)[1])

        th = threading.Thread(target=other)
        th.start()
        th.join()
        self.assertEqual(seen, [True, True])


class ThrowingCallTest(JavaTestCase, unittest.TestCase):
    def test_every_member_raises_and_clears(self):
        thrower = self.j.keep(self.j.new("fixtures.Thrower", "(Z)V", False))
        for kind in "ZBCSIJFDLV":
            sig = SIGS[kind]
            cases = [
                ("static", "static " + kind, lambda: self.j.static("fixtures.Thrower", "s" + kind, sig)),
                ("virtual", "instance " + kind, lambda: self.j.virtual(thrower, "fixtures.Thrower", "i" + kind, sig)),
                ("nonvirtual", "instance " + kind,
                 lambda: self.j.nonvirtual(thrower, "fixtures.Thrower", "i" + kind, sig)),
            ]
            for family, message, call in cases:
                with self.subTest(family=family, kind=kind):
                    self.raises_java("java.lang.ClassNotFoundException", message, call)

    def test_constructor_that_throws(self):
        self.raises_java("java.lang.ClassNotFoundException", "from constructor", self.j.new, "fixtures.Thrower",
                         "(Z)V", True)

    def test_abstract_class_cannot_be_instantiated(self):
        self.raises_java("java.lang.InstantiationException", "java.lang.Number", self.j.new, "java.lang.Number",
                         "()V")

    def test_messages(self):
        sig = "(Ljava/lang/String;)V"
        for message in ["boom", "h\u00e9llo \u2603 \U0001F600", "", None]:
            with self.subTest(message=message):
                arg = None if message is None else self.j.string(message)
                self.raises_java("java.lang.ClassNotFoundException", message, self.j.static, "fixtures.Thrower",
                                 "missing", sig, arg)

    def test_exception_whose_message_cannot_be_read(self):
        # getMessage throws in turn; that exception is cleared as well.
        self.raises_java("fixtures.Thrower$BadMessage", ANY, self.j.static, "fixtures.Thrower", "badMessage", "()V")

    def test_exception_whose_stack_trace_cannot_be_printed(self):
        error = self.raises_java("fixtures.Thrower$BadTrace", ANY, self.j.static, "fixtures.Thrower", "badTrace",
                                 "()V")
        if t.Throwable is not None:
            self.assertTrue(str(error).startswith("[failed to format Java stack trace: "), str(error))


class WithoutObjectModelTest(unittest.TestCase):
    def test_in_a_process_without_the_object_model(self):
        # Java exceptions raised as the fallback, whose message is read through JNI.
        harness.run_without_model(self, "test_calls", ["ThrowingCallTest"])


class ManyThreadsTest(JavaTestCase, unittest.TestCase):
    def test_threads_calling_java_at_once(self):
        errors = []
        barrier = threading.Barrier(8)

        def work(n):
            try:
                j = Java()
                barrier.wait()
                counter = j.new("fixtures.Counter", "(I)V", n)
                for i in range(200):
                    assert j.virtual(counter, "fixtures.Counter", "increment", "()I") == n + i + 1
                    assert j.static("fixtures.Values", "echoJ", "(J)J", n * i) == n * i
                    assert j.text(j.static("fixtures.Values", "text", "()Ljava/lang/String;")) == "h\u00e9llo \u2603"
                    try:
                        j.static("fixtures.Thrower", "sI", "()I")
                    except Exception as e:
                        assert "static I" in str(e), str(e)
                    else:
                        raise AssertionError("no exception")
                    assert not self.x.exception_pending(j.env)
            except Exception as e:  # reported below
                errors.append(e)

        threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        self.assertEqual(errors, [])


class LockReleaseTest(JavaTestCase, unittest.TestCase):
    """Each member waits in Java until another Python thread opens the gate;
    that thread runs Python code to notice the waiter, so the lock must be
    free while Java waits."""

    def open_gate_when_waited_for(self, opened):
        j = Java()
        deadline = time.time() + 10
        while not j.static("fixtures.Gate", "waiting", "()Z"):
            if time.time() > deadline:
                return
            time.sleep(0.001)
        j.static("fixtures.Gate", "open", "()V")
        opened.append(True)

    def passed(self, kind, result):
        if kind == "V":
            return self.j.static("fixtures.Gate", "lastPassed", "()Z")
        if kind == "C":
            return result == "y"
        return bool(result)

    def test_every_member_releases_the_lock(self):
        gate = self.j.keep(self.j.new("fixtures.Gate", "(I)V", 0))
        cases = [("new", "L", lambda: self.j.virtual(self.j.new("fixtures.Gate", "()V"), "fixtures.Gate",
                                                      "opened", "()Z"))]
        for kind in "ZBCSIJFDLV":
            sig = SIGS[kind]
            cases += [
                ("static", kind, lambda sig=sig, kind=kind: self.j.static("fixtures.Gate", "s" + kind, sig)),
                ("virtual", kind, lambda sig=sig, kind=kind: self.j.virtual(gate, "fixtures.Gate", "i" + kind, sig)),
                ("nonvirtual", kind,
                 lambda sig=sig, kind=kind: self.j.nonvirtual(gate, "fixtures.Gate", "i" + kind, sig)),
            ]
        for family, kind, call in cases:
            with self.subTest(family=family, kind=kind):
                self.j.static("fixtures.Gate", "reset", "()V")
                opened = []
                th = threading.Thread(target=self.open_gate_when_waited_for, args=(opened,))
                th.start()
                result = call()
                th.join()
                self.assertEqual(opened, [True])
                self.assertTrue(self.passed(kind, result), result)


if __name__ == "__main__":
    unittest.main()
