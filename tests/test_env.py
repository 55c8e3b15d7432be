"""TWKEnv through its C-level table: class lookup and the class-reference
cache, ID lookups, identity and type tests, adoption, pending Java
exceptions, and the Python-level behaviour of the type."""

import copy
import os
import pickle
import threading
import traceback
import unittest

import java.tarnwick as t

import harness
from capi_ext import ANY, JavaTestCase, bootstrapped, child_lines

PICKLE_TEXT = "self.j_env cannot be converted to a Python object for pickling"


class ClassLookupTest(JavaTestCase, unittest.TestCase):
    def test_each_name_object_is_its_own_cache_key(self):
        forms = ["java.lang.String", "java/lang/String", "Ljava/lang/String;", b"java.lang.String"]
        found = [self.x.find_class(self.env, name) for name in forms]
        for name, ref in zip(forms, found):
            with self.subTest(name=name):
                self.assertIs(type(ref), t.GlobalRef)
                self.assertIs(self.x.find_class(self.env, name), ref)
                # An equal name that is another object finds the same entry.
                equal = name[:2] + name[2:]
                self.assertIsNot(equal, name)
                self.assertIs(self.x.find_class(self.env, equal), ref)
                self.assertEqual(ref, found[0])
        self.assertEqual(len({id(ref) for ref in found}), len(forms))
        self.assertEqual(len({self.x.ref_fields(ref)[1] for ref in found}), len(forms))

    def test_the_cached_reference_is_the_class(self):
        string_class = self.x.find_class(self.env, "java.lang.String")
        text = self.j.string("abc")
        self.assertTrue(self.x.is_same_object(self.env, self.x.get_object_class(self.env, text), string_class))
        self.assertTrue(self.x.is_instance_of(self.env, text, string_class))

    def test_jni_path_rewrites_the_name(self):
        cases = [
            ("java.lang.String", "java/lang/String"),
            ("Ljava/lang/String;", "java/lang/String"),
            ("Ljava.lang.String;", "java/lang/String"),
            ("[Ljava.lang.String;", "[Ljava/lang/String;"),
            ("[[I", "[[I"),
        ]
        for name, jni_name in cases:
            with self.subTest(name=name):
                local = self.x.find_class(self.env, name, 1)
                self.assertIs(type(local), t.LocalRef)
                self.assertEqual(local, self.x.find_class(self.env, jni_name))

    def test_missing_class_on_the_jni_path(self):
        # The Java message shows the name as JNI was asked for it.
        cases = [
            ("fixtures.NoSuch", "fixtures/NoSuch"),
            ("Lfixtures/NoSuch;", "fixtures/NoSuch"),
            ("Lfixtures.NoSuch", "Lfixtures/NoSuch"),  # no ";": not unwrapped
            ("fixtures.NoSuch;", "fixtures/NoSuch;"),  # no "L": not unwrapped
            ("[Lfixtures.NoSuch;", "[Lfixtures/NoSuch;"),
        ]
        for name, shown in cases:
            with self.subTest(name=name):
                self.raises_java("java.lang.NoClassDefFoundError", shown, self.x.find_class, self.env, name, 1)

    def test_bad_names_raise_before_any_lookup(self):
        cases = [(123, TypeError), (None, TypeError), ("java.lang\0String", ValueError),
                 (b"java.lang\0String", ValueError), (["java.lang.String"], TypeError)]
        for name, error in cases:
            for path in (0, 1):
                with self.subTest(name=name, path=path):
                    with self.assertRaises(error):
                        self.x.find_class(self.env, name, path)
                    self.assert_nothing_pending()


class WithoutObjectModelCases(object):
    """Cases for a process whose object model never bootstrapped, where
    lookups go through JNI and Java exceptions are raised as the fallback."""

    def test_missing_class_before_bootstrap_is_not_cached(self):
        for attempt in range(2):
            try:
                self.x.find_class(self.env, "fixtures.NoSuchEither")
            except Exception as e:
                error, entries = e, "".join(traceback.format_tb(e.__traceback__))
            else:
                self.fail("no exception")
            self.assert_java_exception(error, "java.lang.NoClassDefFoundError", "fixtures/NoSuchEither")
            self.assert_nothing_pending()
            for entry in ["java.tarnwick.TWKEnv.FindClass", "java.tarnwick.TWKEnv.FindClass_JNI",
                          "java.tarnwick.TWKEnv.expect_exception", "java.tarnwick.TWKEnv.check_exception"]:
                self.assertIn(entry, entries)

    def test_fallback_keeps_the_conversion_failure_as_context(self):
        with self.assertRaises(Exception) as cm:
            self.x.find_class(self.env, "fixtures.NoSuchThird")
        context = cm.exception.__context__
        self.assertIs(type(context), Exception)
        self.assertEqual(context.args, ("bootstrap not complete",))


class WithoutObjectModelTest(unittest.TestCase):
    def test_in_a_process_without_the_object_model(self):
        harness.run_without_model(self, "test_env", ["WithoutObjectModelCases", "ClassLookupTest", "IDLookupTest",
                                                     "PendingExceptionTest"])


class IDLookupTest(JavaTestCase, unittest.TestCase):
    def test_ids_of_existing_members(self):
        counter = self.j.cls("fixtures.Counter")
        gate = self.j.cls("fixtures.Gate")
        cases = [
            (self.x.get_method_id, counter, "increment", "()I"),
            (self.x.get_method_id, counter, "<init>", "(I)V"),
            (self.x.get_static_method_id, gate, "open", "()V"),
            (self.x.get_field_id, gate, "opened", "Z"),
            (self.x.get_static_field_id, gate, "waiting", "I"),
            (self.x.get_method_id, counter, b"get", b"()I"),
        ]
        for lookup, klass, name, sig in cases:
            with self.subTest(name=name):
                found = lookup(self.env, klass, name, sig)
                self.assertIsInstance(found, int)
                self.assertNotEqual(found, 0)
                self.assertEqual(lookup(self.env, klass, name, sig), found)

    def test_missing_members_raise_the_pending_java_exception(self):
        counter = self.j.cls("fixtures.Counter")
        cases = [
            (self.x.get_method_id, "nosuch", "()V", "java.lang.NoSuchMethodError"),
            (self.x.get_method_id, "increment", "(I)I", "java.lang.NoSuchMethodError"),
            (self.x.get_static_method_id, "increment", "()I", "java.lang.NoSuchMethodError"),
            (self.x.get_field_id, "nosuch", "I", "java.lang.NoSuchFieldError"),
            (self.x.get_static_field_id, "value", "I", "java.lang.NoSuchFieldError"),
        ]
        for lookup, name, sig, java_name in cases:
            with self.subTest(lookup=lookup.__name__, name=name):
                error = self.raises_java(java_name, ANY, lookup, self.env, counter, name, sig)
                if not bootstrapped():
                    # The Java exception, not the fallback message.
                    self.assertNotIn("failed for", error.args[0].split(" [failed to convert: ")[0])

    def test_bad_name_or_definition(self):
        counter = self.j.cls("fixtures.Counter")
        cases = [(1, "()I", TypeError), ("get", None, TypeError), ("g\0et", "()I", ValueError),
                 ("get", "()\0I", ValueError)]
        for name, sig, error in cases:
            with self.subTest(name=name, sig=sig):
                with self.assertRaises(error):
                    self.x.get_method_id(self.env, counter, name, sig)
                self.assert_nothing_pending()


class IdentityTest(JavaTestCase, unittest.TestCase):
    def test_is_assignable_from(self):
        cases = [
            ("java.lang.String", "java.lang.Object", True),
            ("java.lang.Object", "java.lang.String", False),
            ("java.lang.String", "java.lang.CharSequence", True),
            ("fixtures.Derived", "fixtures.Base", True),
            ("fixtures.Base", "fixtures.Derived", False),
            ("[I", "java.lang.Object", True),
            ("[I", "[J", False),
        ]
        for a, b, expected in cases:
            with self.subTest(a=a, b=b):
                self.assertIs(self.x.is_assignable_from(self.env, self.j.cls(a), self.j.cls(b)), expected)

    def test_is_same_object(self):
        counter = self.j.new("fixtures.Counter", "()V")
        other = self.j.new("fixtures.Counter", "()V")
        null = t.GlobalRef()
        cases = [
            (counter, self.x.global_ref(counter), True),
            (counter, self.x.weak_ref(counter), True),
            (counter, other, False),
            (counter, null, False),
            (null, t.LocalRef(), True),
        ]
        for a, b, expected in cases:
            with self.subTest(a=a, b=b):
                self.assertIs(self.x.is_same_object(self.env, a, b), expected)
                self.assertIs(self.x.is_same_object(self.env, b, a), expected)

    def test_is_instance_of(self):
        derived = self.j.new("fixtures.Derived", "()V")
        cases = [
            (derived, "fixtures.Derived", True),
            (derived, "fixtures.Base", True),
            (derived, "java.lang.Object", True),
            (derived, "java.lang.String", False),
            (t.GlobalRef(), "java.lang.String", True),  # JNI: null is an instance of every class
        ]
        for obj, cls, expected in cases:
            with self.subTest(cls=cls):
                self.assertIs(self.x.is_instance_of(self.env, obj, self.j.cls(cls)), expected)

    def test_get_object_class(self):
        derived = self.j.new("fixtures.Derived", "()V")
        klass = self.x.get_object_class(self.env, derived)
        self.assertIs(type(klass), t.LocalRef)
        self.assertEqual(klass, self.j.cls("fixtures.Derived"))
        self.assertNotEqual(klass, self.j.cls("fixtures.Base"))


class AdoptTest(JavaTestCase, unittest.TestCase):
    def test_adopting_null(self):
        ref = self.x.adopt(self.env, None)
        self.assertIs(type(ref), t.LocalRef)
        self.assertFalse(ref)
        self.assertEqual(repr(ref), "<LocalRef obj=0x0>")
        self.assertEqual(self.x.ref_fields(ref)[1:], (0, 0, self.x.env_fields(self.env)[1]))
        self.assert_nothing_pending()

    def test_adopting_a_reference_takes_it_over(self):
        counter = self.j.new("fixtures.Counter", "()V")
        for notnull in (False, True):
            with self.subTest(notnull=notnull):
                ref = self.x.adopt(self.env, counter, notnull)
                self.assertIs(type(ref), t.LocalRef)
                self.assertEqual(ref, counter)
                _, obj, _, env = self.x.ref_fields(ref)
                self.assertNotEqual(obj, self.x.ref_fields(counter)[1])
                self.assertEqual(env, self.x.env_fields(self.env)[1])

    def test_adopt_notnull_of_null(self):
        with self.assertRaises(Exception) as cm:
            self.x.adopt(self.env, None, True)
        self.assertIs(type(cm.exception), Exception)
        self.assertEqual(cm.exception.args, ("NULL object",))
        self.assert_nothing_pending()

    def test_adopt_notnull_of_null_prefers_the_pending_java_exception(self):
        self.x.throw_new(self.env, "java/lang/IllegalStateException", "left pending")
        self.raises_java("java.lang.IllegalStateException", "left pending", self.x.adopt, self.env, None, True)


class PendingExceptionTest(JavaTestCase, unittest.TestCase):
    def test_nothing_pending(self):
        self.assertIsNone(self.x.check_exception(self.env))
        occurred = self.x.exception_occurred(self.env)
        self.assertIs(type(occurred), t.LocalRef)
        self.assertFalse(occurred)

    def test_exception_occurred_does_not_clear(self):
        klass = self.j.cls("java.lang.IllegalStateException")
        # Only the exception functions may run while it is pending.
        self.x.throw_new(self.env, "java/lang/IllegalStateException", "still there")
        occurred = self.x.exception_occurred(self.env)
        self.assertTrue(self.x.exception_pending(self.env))
        self.assertIsNone(self.x.exception_clear(self.env))
        self.assert_nothing_pending()
        self.assertTrue(occurred)
        self.assertTrue(self.x.is_instance_of(self.env, occurred, klass))

    def test_check_exception_raises_and_clears(self):
        cases = [
            ("java/lang/IllegalStateException", "boom", "java.lang.IllegalStateException"),
            ("java/lang/ClassNotFoundException", "h\u00e9llo \u2603", "java.lang.ClassNotFoundException"),
            ("java/lang/ClassNotFoundException", None, "java.lang.ClassNotFoundException"),
            # Its text is the fallback of a stack trace that cannot be printed.
            ("fixtures/Thrower$BadTrace", None, "fixtures.Thrower$BadTrace"),
        ]
        for cls, message, java_name in cases:
            with self.subTest(cls=cls, message=message):
                self.x.throw_new(self.env, cls, message)
                shown = ANY if cls.endswith("BadTrace") else message
                self.raises_java(java_name, shown, self.x.check_exception, self.env)

    def test_failures_name_the_methods_in_the_traceback(self):
        cases = [
            (self.x.check_exception, (), "java.tarnwick.TWKEnv.check_exception"),
            (self.x.expect_exception, ("unused",), "java.tarnwick.TWKEnv.expect_exception"),
        ]
        for call, args, entry in cases:
            with self.subTest(entry=entry):
                self.x.throw_new(self.env, "java/lang/IllegalStateException", "boom")
                try:
                    call(self.env, *args)
                except Exception as e:
                    lines = traceback.format_tb(e.__traceback__)
                self.assertTrue(any(entry in line for line in lines), lines)
                self.assert_nothing_pending()

    def test_expect_exception_with_nothing_pending(self):
        for message in ["lookup failed for x", "", 42, ("a", 1)]:
            with self.subTest(message=message):
                with self.assertRaises(Exception) as cm:
                    self.x.expect_exception(self.env, message)
                self.assertIs(type(cm.exception), Exception)
                self.assertEqual(cm.exception.args, (message,))
                self.assert_nothing_pending()

    def test_expect_exception_raises_the_pending_one(self):
        self.x.throw_new(self.env, "java/lang/ArithmeticException", "by zero")
        self.raises_java("java.lang.ArithmeticException", "by zero", self.x.expect_exception, self.env, "unused")

    def test_throwable_str_never_raises(self):
        for value in [None, object(), 42]:
            with self.subTest(value=value):
                text = t.Throwable_str(value)
                self.assertTrue(text.startswith("[failed to format Java stack trace: "), text)
                self.assertTrue(text.endswith("]"), text)

    def test_exceptions_on_another_thread_are_its_own(self):
        self.x.throw_new(self.env, "java/lang/IllegalStateException", "main thread")
        seen = []

        def other():
            env = self.x.env()
            seen.append(self.x.exception_pending(env))
            seen.append(self.x.check_exception(env))

        th = threading.Thread(target=other)
        th.start()
        th.join()
        self.assertEqual(seen, [False, None])
        self.raises_java("java.lang.IllegalStateException", "main thread", self.x.check_exception, self.env)


class BadEnvArgTest(unittest.TestCase):
    def test_truth_of_get_is_tested_once_and_its_error_passes(self):
        class NoTruth(object):
            def __bool__(self):
                raise ZeroDivisionError("no truth")

        with self.assertRaises(ZeroDivisionError):
            t.TWKEnv(NoTruth())


class EnvTypeTest(JavaTestCase, unittest.TestCase):
    def fields(self, env):
        return self.x.env_fields(env)

    def test_get_false_leaves_the_environment_null(self):
        for make in [lambda: t.TWKEnv(get=False), lambda: t.TWKEnv(False), lambda: t.TWKEnv(None),
                     lambda: t.TWKEnv(0), lambda: t.TWKEnv(get="")]:
            with self.subTest():
                self.assertEqual(self.fields(make()), (True, 0))

    def test_get_true_takes_the_threads_environment(self):
        mine = self.fields(self.env)[1]
        self.assertNotEqual(mine, 0)
        for make in [t.TWKEnv, lambda: t.TWKEnv(True), lambda: t.TWKEnv(get=1), lambda: t.TWKEnv("yes")]:
            with self.subTest():
                self.assertEqual(self.fields(make()), (True, mine))
        others = []
        th = threading.Thread(target=lambda: others.append(self.fields(t.TWKEnv())[1]))
        th.start()
        th.join()
        self.assertNotIn(others[0], (0, mine))

    def test_wrap_makes_a_new_object_on_the_same_environment(self):
        wrapped = self.x.wrap(self.env)
        self.assertIs(type(wrapped), t.TWKEnv)
        self.assertIsNot(wrapped, self.env)
        self.assertEqual(self.fields(wrapped), self.fields(self.env))
        self.assertIs(self.x.find_class(wrapped, "java.lang.Object"), self.x.find_class(self.env, "java.lang.Object"))

    def test_no_python_attributes(self):
        for name in ["j_env", "FindClass", "check_exception", "wrap"]:
            with self.subTest(name=name):
                self.assertFalse(hasattr(self.env, name))

    def test_cannot_be_subclassed(self):
        with self.assertRaises(TypeError):
            type("Sub", (t.TWKEnv,), {})

    def test_pickling_is_refused(self):
        attempts = [lambda e, p=p: pickle.dumps(e, p) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
        attempts += [copy.copy, copy.deepcopy, lambda e: e.__reduce__(), lambda e: e.__reduce_ex__(2),
                     lambda e: e.__setstate__(None)]
        for env in [t.TWKEnv(False), self.env]:
            for attempt in attempts:
                with self.subTest(env=env):
                    with self.assertRaises(TypeError) as cm:
                        attempt(env)
                    self.assertEqual(str(cm.exception), PICKLE_TEXT)

    def test_without_a_vm(self):
        r = harness.run_python("""
            import java.tarnwick as t, _twk_capi_test as x
            print(x.env_fields(t.TWKEnv(False)), x.env_fields(t.TWKEnv(get=None)))
            try:
                t.TWKEnv()
            except Exception as e:
                print(type(e).__name__, e)
            """)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(child_lines(r.stdout), ["(True, 0) (True, 0)", "Exception JVM not set"])


class CApiTest(JavaTestCase, unittest.TestCase):
    ORDER = ["j2p", "j2p_string", "j2p_pyobject", "p2j", "p2j_string", "p2j_pyobject", "box_sig", "set_jvm"]

    def test_published_entries_carry_the_header_signatures(self):
        entries = self.x.capi_entries()
        names = [name for name, _ in entries]
        self.assertIn("set_jvm", names)
        self.assertEqual(names, [name for name in self.ORDER if name in names])
        for name, matches in entries:
            with self.subTest(name=name):
                self.assertIs(matches, True)

    def test_set_jvm_a_second_time(self):
        with self.assertRaises(Exception) as cm:
            self.x.set_jvm_again(self.env)
        self.assertEqual(cm.exception.args, ("set_jvm cannot be called more than once",))
        self.assert_nothing_pending()

    def test_p2j_pyobject_of_none(self):
        self.assertEqual(self.x.p2j_pyobject(self.env, None), (True, False))

    def test_objects_point_at_the_published_table(self):
        self.assertTrue(self.x.env_fields(t.TWKEnv(False))[0])
        self.assertTrue(self.x.env_fields(self.x.wrap(self.env))[0])


class JavaFirstTest(unittest.TestCase):
    """A VM that exists before the module is bound to it, as when Java starts
    the process: wrapped environments work, whatever needs the bound VM says
    so, and binding it through the published set_jvm then completes."""

    def test_wrapped_environment_before_set_jvm(self):
        libjvm = os.path.join(os.environ["JAVA_HOME"], "lib", "server", "libjvm.so")
        if not os.path.exists(libjvm):
            self.skipTest("no %s" % libjvm)
        r = harness.run_python("""
            import gc, java.config, java.tarnwick as t, _twk_capi_test as x

            def show(f, *args):
                try:
                    print(f(*args))
                except Exception as e:
                    print(type(e).__name__, e)

            # The bootstrap of set_jvm needs the counterpart classes on the class path.
            x.start_unbound_vm(%r, java.config.options + ["-Djava.class.path=" + java.config.expand_classpath()])
            e = x.wrap_unbound()
            print(x.env_fields(e)[1] != 0)
            k = x.find_class(e, "java.lang.String", 1)
            print(type(k).__name__, bool(k))
            show(x.find_class, e, "java.lang.String")
            show(x.find_class, e, "java.lang.String")
            show(x.global_ref, k)
            show(x.weak_ref, k)
            show(hash, k)
            show(lambda: k == None)
            g = x.create("GlobalRef", e, k)
            w = x.create("WeakRef", e, k)
            print(bool(g), bool(w), g is not k)
            print("dropping", flush=True)
            del g, w
            gc.collect()
            print("dropped", flush=True)
            print(x.bind_unbound(), java.config.vm_running)
            e2 = t.TWKEnv()
            print(x.env_fields(e2)[1] == x.env_fields(e)[1])
            print(x.find_class(e, "java.lang.String") == k, hash(k) != 0)
            show(x.bind_unbound)
            """ % libjvm)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(child_lines(r.stdout), [
            "True",
            "LocalRef True",
            "Exception JVM not set",
            "Exception JVM not set",  # nothing was cached
            "Exception JVM not set",
            "Exception JVM not set",
            "Exception JVM not set",
            "Exception JVM not set",
            "True True True",
            "dropping",
            "dropped",
            "None True",
            "True",
            "True True",
            "Exception set_jvm cannot be called more than once",
        ])
        self.assertNotIn("WARNING in native method", r.stdout + r.stderr)
        # Destroying the global and the weak holder reported, and raised nothing.
        for name in ["java.tarnwick.GlobalRef.__dealloc__", "java.tarnwick.WeakRef.__dealloc__"]:
            self.assertIn(name, r.stderr)
        self.assertIn("Exception: JVM not set", r.stderr)


if __name__ == "__main__":
    unittest.main()
