"""Python side of the test-only C-level client `_twk_capi_test`: JNI
signatures turned into the client's call arguments, lookups cached per
thread, and the two shapes in which the module raises a Java exception."""

import re
import threading

import java.tarnwick as t

import harness

# Matches any Java message in assert_java_exception.
ANY = object()

KINDS = "ZBCSIJFDLV"


def kinds(sig):
    """("IJL", "V") for the method signature "(IJ[I)V"-style text: one letter
    per argument (L for every reference) and the result letter."""
    args, ret = sig[1:].split(")")
    letters = []
    i = 0
    while i < len(args):
        start = i
        while args[i] == "[":
            i += 1
        if args[i] == "L":
            i = args.index(";", i)
        letters.append("L" if i > start or args[start] == "L" else args[start])
        i += 1
    return "".join(letters), "L" if ret[0] in "L[" else ret


child_lines = harness.child_lines


_ids = {}  # (class, name, sig, static) -> method ID; IDs hold for any thread


class Java(object):
    """Calls through one TWKEnv of the calling thread. Results are the
    module's own: LocalRefs of this thread for references."""

    def __init__(self, env=None):
        self.x = harness.capi()
        self.env = env if env is not None else self.x.env()

    def cls(self, name):
        return self.x.find_class(self.env, name)

    def method_id(self, cls, name, sig, static=False):
        key = (cls, name, sig, static)
        if key not in _ids:
            lookup = self.x.get_static_method_id if static else self.x.get_method_id
            _ids[key] = lookup(self.env, self.cls(cls), name, sig)
        return _ids[key]

    def static(self, cls, name, sig, *args):
        argsig, ret = kinds(sig)
        return self.x.call(self.env, "static", ret, self.cls(cls), self.method_id(cls, name, sig, True), argsig,
                           *args)

    def virtual(self, obj, cls, name, sig, *args):
        argsig, ret = kinds(sig)
        return self.x.call(self.env, "virtual", ret, obj, self.method_id(cls, name, sig), argsig, *args)

    def nonvirtual(self, obj, cls, name, sig, *args):
        argsig, ret = kinds(sig)
        return self.x.call(self.env, "nonvirtual", ret, obj, self.cls(cls), self.method_id(cls, name, sig),
                           argsig, *args)

    def new(self, cls, sig, *args):
        argsig, _ = kinds(sig)
        return self.x.new_object(self.env, self.cls(cls), self.method_id(cls, "<init>", sig), argsig, *args)

    def keep(self, local):
        """A GlobalRef for a result that a test keeps beyond one call."""
        return self.x.global_ref(local)

    def string(self, text):
        return self.x.java_string(self.env, text)

    def text(self, ref):
        return self.x.java_str(self.env, ref)


_local = threading.local()


def java():
    """The calling thread's Java helper."""
    if not hasattr(_local, "java"):
        _local.java = Java()
    return _local.java


def bootstrapped():
    return t.Throwable is not None


class JavaTestCase(object):
    """Mixin for unittest.TestCase classes that call Java."""

    @classmethod
    def setUpClass(cls):
        cls.x = harness.capi()
        cls.j = java()
        cls.env = cls.j.env

    def assert_java_exception(self, error, java_name, message=ANY):
        """`error` is how the module raised a Java exception of class
        `java_name` (dotted) with `message` (None: no message, ANY: any)."""
        if not bootstrapped():
            # Before the object model: the fallback Exception.
            self.assertIs(type(error), Exception, repr(error))
            self.assertEqual(len(error.args), 1, error.args)
            text = error.args[0]
            head = java_name + ": "
            self.assertTrue(text.startswith(head), text)
            shown = "[Throwable.getMessage failed]" if message is None else message
            if message is not ANY:
                self.assertTrue(text.startswith(head + shown + " [failed to convert: "), text)
            self.assertIn(" [failed to convert: ", text)
            self.assertTrue(text.endswith("Exception: bootstrap not complete\n]"), text)
        else:
            self.assertIsInstance(error, t.Throwable)
            self.assertEqual(error.getClass().getName(), java_name)
            if message is not ANY:
                self.assertTrue(str(error).startswith(java_name if message is None else message), str(error))

    def assert_nothing_pending(self, env=None):
        env = env or self.env
        self.assertFalse(self.x.exception_pending(env))
        self.assertFalse(self.x.exception_occurred(env))
        # A following call works normally.
        self.assertIs(self.j.static("fixtures.Values", "yes", "()Z"), True)

    def raises_java(self, java_name, message, call, *args):
        with self.assertRaises(Exception) as cm:
            call(*args)
        self.assert_java_exception(cm.exception, java_name, message)
        self.assert_nothing_pending()
        return cm.exception
