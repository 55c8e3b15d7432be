"""Java exceptions in Python: each arrives as the object of its own Python
class, catchable by its Java superclasses and as a Python Exception, with
the Java stack trace as its text; afterwards nothing is left pending."""

import traceback
import unittest

import harness

t = None
jclass = None


def setUpModule():
    global t, jclass
    t = harness.start_vm()
    jclass = t.jclass


class JavaExceptionTest(unittest.TestCase):
    def parse_failure(self):
        try:
            jclass("java.lang.Integer").parseInt("x")
        except Exception as e:
            return e
        self.fail("parseInt did not throw")

    def test_own_class_and_java_superclasses(self):
        error = self.parse_failure()
        self.assertIs(type(error), jclass("java.lang.NumberFormatException"))
        for name in ["java.lang.IllegalArgumentException", "java.lang.RuntimeException", "java.lang.Exception",
                     "java.lang.Throwable", "java.io.Serializable", "java.lang.Object"]:
            with self.subTest(name=name):
                self.assertIsInstance(error, jclass(name))
        self.assertIsInstance(error, Exception)
        self.assertNotIsInstance(error, jclass("java.lang.Error"))

    def test_caught_by_a_java_superclass(self):
        IllegalArgumentException = jclass("java.lang.IllegalArgumentException")
        caught = None
        try:
            jclass("java.lang.Integer").parseInt("12x")
        except jclass("java.lang.ArithmeticException"):
            self.fail("caught by an unrelated class")
        except IllegalArgumentException as e:
            caught = e
        self.assertEqual(caught.getMessage(), 'For input string: "12x"')
        ReflectiveOperationException = jclass("java.lang.ReflectiveOperationException")
        with self.assertRaises(ReflectiveOperationException):
            jclass("fixtures.Thrower").missing("boom")

    def test_text_is_the_java_stack_trace(self):
        error = self.parse_failure()
        text = str(error)
        # Frames of the JDK's own classes name their module first.
        self.assertRegex(text, r'^For input string: "x"\n\tat (java\.base/)?java\.lang\.NumberFormatException\.')
        self.assertRegex(text, r"\n\tat (java\.base/)?java\.lang\.Integer\.parseInt\(")
        self.assertEqual(text, text.strip())
        lines = traceback.format_exception_only(type(error), error)
        self.assertIn('For input string: "x"', "".join(lines))

    def test_texts_with_and_without_a_message(self):
        Thrower = jclass("fixtures.Thrower")
        CNFE = jclass("java.lang.ClassNotFoundException")
        cases = [("boom", "boom\n\tat fixtures.Thrower.missing("),
                 ("h\u00e9llo \u2603", "h\u00e9llo \u2603\n\tat fixtures.Thrower.missing("),
                 (None, "java.lang.ClassNotFoundException\n\tat fixtures.Thrower.missing(")]
        for message, start in cases:
            with self.subTest(message=message):
                with self.assertRaises(CNFE) as cm:
                    Thrower.missing(message)
                self.assertTrue(str(cm.exception).startswith(start), str(cm.exception))
                self.assertEqual(cm.exception.getMessage(), message)

    def test_exception_that_cannot_print_its_stack_trace(self):
        with self.assertRaises(jclass("fixtures.Thrower$BadTrace")) as cm:
            jclass("fixtures.Thrower").badTrace()
        self.assertTrue(str(cm.exception).startswith("[failed to format Java stack trace: "), str(cm.exception))

    def test_exception_whose_stack_trace_throws_its_kind(self):
        # Each error of printing a trace fails to print the same way; a few
        # levels on, one is told by its class alone.
        with self.assertRaises(jclass("fixtures.Thrower$EndlessTrace")) as cm:
            jclass("fixtures.Thrower").endlessTrace()
        text = str(cm.exception)
        level = "[failed to format Java stack trace: Thrower$EndlessTrace"
        depth = text.count(level)
        self.assertGreater(depth, 2, text)
        self.assertLess(depth, 50, text)
        self.assertEqual(text, (level + ": ") * (depth - 1) + level + "]" * depth)

    def test_exception_whose_stack_trace_throws_one_that_cannot_print_itself(self):
        with self.assertRaises(jclass("fixtures.Thrower$NestedTrace")) as cm:
            jclass("fixtures.Thrower").nestedTrace()
        text = str(cm.exception)
        start = ("[failed to format Java stack trace: Thrower$Mid: "
                 "[failed to format Java stack trace: IllegalStateException: inner\n\tat fixtures.Thrower$Mid.")
        self.assertTrue(text.startswith(start), text)
        self.assertTrue(text.endswith("]]"), text)

    def test_every_call_route_raises(self):
        Thrower = jclass("fixtures.Thrower")
        CNFE = jclass("java.lang.ClassNotFoundException")
        thrower = Thrower(False)
        cases = [
            ("static", Thrower.sI, "static I"),
            ("static void", Thrower.sV, "static V"),
            ("instance", thrower.iJ, "instance J"),
            ("instance object", thrower.iL, "instance L"),
            ("through the class", lambda: Thrower.iD(thrower), "instance D"),
            ("constructor", lambda: Thrower(True), "from constructor"),
        ]
        for name, call, message in cases:
            with self.subTest(name):
                with self.assertRaises(CNFE) as cm:
                    call()
                self.assertTrue(str(cm.exception).startswith(message), str(cm.exception))
                # Nothing is left pending: the next call works.
                self.assertEqual(jclass("fixtures.Echo").i(7), 7)

    def test_exceptions_are_java_objects(self):
        error = self.parse_failure()
        Echo = jclass("fixtures.Echo")
        self.assertEqual(Echo.className(error), "java.lang.NumberFormatException")
        self.assertIs(Echo.object(error), error)
        self.assertIsInstance(error.getStackTrace()[0].getClassName(), str)
        self.assertEqual(error.getClass().getName(), "java.lang.NumberFormatException")

    def test_raised_from_python(self):
        IllegalStateException = jclass("java.lang.IllegalStateException")
        with self.assertRaises(jclass("java.lang.RuntimeException")) as cm:
            raise IllegalStateException("from python")
        self.assertTrue(str(cm.exception).startswith("from python"), str(cm.exception))
        self.assertEqual(cm.exception.getMessage(), "from python")

    def test_python_exception_classes(self):
        Throwable = jclass("java.lang.Throwable")
        self.assertTrue(issubclass(Throwable, Exception))
        self.assertTrue(issubclass(jclass("java.lang.OutOfMemoryError"), Exception))
        self.assertIs(t.Throwable, Throwable)
        self.assertIs(t.NoClassDefFoundError, jclass("java.lang.NoClassDefFoundError"))

    def test_jdk_exceptions(self):
        Optional = jclass("java.util.Optional")
        with self.assertRaises(jclass("java.util.NoSuchElementException")) as cm:
            Optional.empty().get()
        self.assertTrue(str(cm.exception).startswith("No value present"), str(cm.exception))
        with self.assertRaises(jclass("java.lang.IndexOutOfBoundsException")):
            jclass("java.util.ArrayList")().get(0)
        with self.assertRaises(jclass("java.lang.ArithmeticException")):
            jclass("java.math.BigInteger").ONE.divide(jclass("java.math.BigInteger").ZERO)


if __name__ == "__main__":
    unittest.main()
