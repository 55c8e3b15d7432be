"""JNI type signatures: jni_sig of its str, class and object forms."""

import traceback
import unittest

import java
import java.tarnwick as t

import harness


def raised(call):
    """The exception `call` raises, with its traceback (assertRaises drops it)."""
    try:
        call()
    except Exception as e:
        return e
    raise AssertionError("no exception")


def entries(exc):
    return [frame.name for frame in traceback.extract_tb(exc.__traceback__)]


class StrSignatureTest(unittest.TestCase):
    def test_valid_signatures_come_back_with_slashes(self):
        cases = [
            ("I", "I"),
            ("V", "V"),
            ("Z", "Z"),
            ("Ljava/lang/String;", "Ljava/lang/String;"),
            ("Ljava.lang.String;", "Ljava/lang/String;"),
            ("Ljava/util/Map$Entry;", "Ljava/util/Map$Entry;"),
            ("[I", "[I"),
            ("[[Ljava.lang.Object;", "[[Ljava/lang/Object;"),
            ("L;", "L;"),
            ("Lp.\u00e9t\u00e9.\U0001F600;", "Lp/\u00e9t\u00e9/\U0001F600;"),
        ]
        for sig, expected in cases:
            with self.subTest(sig=sig):
                self.assertEqual(t.jni_sig(sig), expected)

    def test_malformed_signatures_name_the_innermost_failing_part(self):
        cases = [
            ("java.lang.String", "java.lang.String"),  # a Java name, not a signature
            ("int", "int"),
            ("", ""),
            ("X", "X"),
            ("L", "L"),
            ("II", "II"),
            ("Ljava/lang/String", "Ljava/lang/String"),
            ("[", ""),
            ("[[", ""),
            ("[L", "L"),
            ("[[X", "X"),
            ("[[Ljava.lang.String", "Ljava.lang.String"),
        ]
        for sig, part in cases:
            with self.subTest(sig=sig):
                e = raised(lambda: t.jni_sig(sig))
                self.assertIs(type(e), ValueError)
                self.assertEqual(str(e), "Invalid definition: '%s'" % part)
                self.assertIn("java.tarnwick.jni_sig", entries(e))

    def test_deep_array_signatures_do_not_exhaust_the_stack(self):
        # In a child process: a stack overflow would end the whole run.
        r = harness.run_python("""
            import java.tarnwick as t
            depth = 100000
            assert t.jni_sig("[" * depth + "I") == "[" * depth + "I"
            assert t.jni_sig("[" * depth + "Lp.Q;") == "[" * depth + "Lp/Q;"
            for tail, part in [("", ""), ("X", "X"), ("Lp.Q", "Lp.Q")]:
                try:
                    t.jni_sig("[" * depth + tail)
                except ValueError as e:
                    assert str(e) == "Invalid definition: '%s'" % part, str(e)
                else:
                    raise AssertionError("no error for " + repr(tail))
            print("done")
        """)
        self.assertEqual((r.returncode, harness.child_lines(r.stdout)), (0, ["done"]), r.stderr)

    def test_called_with_one_positional_argument_only(self):
        for call in [lambda: t.jni_sig(), lambda: t.jni_sig("I", "I"), lambda: t.jni_sig(c="I")]:
            with self.assertRaises(TypeError):
                call()


class ClassSignatureTest(unittest.TestCase):
    def test_primitive_wrapper_classes_give_their_letter(self):
        class MyInt(java.jint):
            __slots__ = ()

        cases = [(java.jboolean, "Z"), (java.jbyte, "B"), (java.jchar, "C"), (java.jshort, "S"),
                 (java.jint, "I"), (java.jlong, "J"), (java.jfloat, "F"), (java.jdouble, "D"),
                 (java.jvoid, "V"), (MyInt, "I")]
        for cls, sig in cases:
            with self.subTest(cls=cls.__name__):
                self.assertEqual(t.jni_sig(cls), sig)

    def test_classes_that_stand_for_no_java_type_give_none(self):
        class Plain(object):
            pass

        class Meta(type):
            pass

        for cls in [int, str, object, type, Plain, Meta("M", (), {}), java.Primitive, java.IntPrimitive]:
            with self.subTest(cls=cls.__name__):
                self.assertIsNone(t.jni_sig(cls))

    def test_before_any_vm_the_str_and_class_forms_work(self):
        r = harness.run_python("""
            import java, java.tarnwick as t
            print(t.jni_sig("[Ljava.lang.Object;"), t.jni_sig(java.jlong), t.jni_sig(int))
        """)
        self.assertEqual((r.returncode, harness.child_lines(r.stdout)), (0, ["[Ljava/lang/Object; J None"]), r.stderr)


class ClassReferenceTest(unittest.TestCase):
    """The Java-class branch, with a stand-in metaclass bound to the module
    global the branch reads: the reference held by the class is used as it is."""

    def test_class_references_that_cannot_name_a_class(self):
        r = harness.run_python("""
            import java.tarnwick as t
            t.tarnwick_init()

            class Meta(type):
                pass

            t.JavaClass = Meta
            t.JavaArray = type("JavaArray", (), {})
            holders = [("null GlobalRef", t.GlobalRef()), ("null JNIRef", t.JNIRef()),
                       ("None", None), ("int", 5)]
            for label, holder in holders:
                try:
                    t.jni_sig(Meta("X", (), {"_tarnwick_j_klass": holder}))
                except Exception as e:
                    print(label, "|", type(e).__name__, "|", e)
            # The VM is still usable: nothing was left pending.
            print(type(t.TWKEnv()).__name__)
            print(t.jni_sig(Meta("[[I", (t.JavaArray,), {})))
        """, unset=["TARNWICK_PROCESS_TYPE"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(harness.child_lines(r.stdout.strip()), [
            "null GlobalRef | Exception | Class.getName failed",
            "null JNIRef | Exception | Class.getName failed",
            "None | TypeError | Cannot convert NoneType to java.tarnwick.JNIRef",
            "int | TypeError | Cannot convert int to java.tarnwick.JNIRef",
            "TWKEnv",
            "[[I",
        ])


class JavaTypeSignatureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.start_vm()

    def test_java_classes_and_arrays(self):
        cases = [
            (lambda: t.jclass("java.lang.String"), "Ljava/lang/String;"),
            (lambda: t.jclass("java.lang.Object"), "Ljava/lang/Object;"),
            (lambda: t.jclass("java.util.Map$Entry"), "Ljava/util/Map$Entry;"),
            (lambda: t.jarray("I"), "[I"),
            (lambda: t.jarray(t.jarray("Ljava/lang/String;")), "[[Ljava/lang/String;"),
        ]
        for make, sig in cases:
            with self.subTest(sig=sig):
                self.assertEqual(t.jni_sig(make()), sig)

    def test_class_objects(self):
        string_class = t.jclass("java.lang.String").getClass()
        self.assertEqual(t.jni_sig(string_class), "Ljava/lang/String;")
        self.assertEqual(t.jni_sig(t.jclass("java.lang.Integer").TYPE), "I")
        self.assertEqual(t.jni_sig(t.jarray("J")(0).getClass()), "[J")

    def test_typed_null_classes_give_their_sig(self):
        null = t.cast("Ljava/lang/String;", None)
        self.assertEqual(t.jni_sig(type(null)), "Ljava/lang/String;")

    def test_other_objects_do_not_specify_a_java_type(self):
        for value, name in [(5, "int"), (b"I", "bytes"), (None, "NoneType"), (["I"], "list"),
                            (java.jint(1), "jint"), (t.jclass("java.lang.Object")(), "Object")]:
            with self.subTest(name=name):
                with self.assertRaises(TypeError) as cm:
                    t.jni_sig(value)
                self.assertEqual(str(cm.exception), name + " object does not specify a Java type")

    def test_reference_to_an_object_that_is_not_a_class(self):
        obj = t.jclass("java.lang.Object")()
        fake = t.JavaClass("Fake", (t.jclass("java.lang.Object"),),
                           {"_tarnwick_name": "tarnwick.test.NotAClass", "_tarnwick_j_klass": obj._tarnwick_this})
        with self.assertRaises(Exception) as cm:
            t.jni_sig(fake)
        self.assertEqual(str(cm.exception), "Class.getName failed")
        self.assertEqual(t.jni_sig(t.jclass("java.lang.Object")), "Ljava/lang/Object;")


if __name__ == "__main__":
    unittest.main()
