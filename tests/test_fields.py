"""Java fields through attribute access: instance and static fields of every
type with their range checks, final fields and static-context misuse, field
descriptors made by hand, inherited and hidden fields, strings with unpaired
surrogates, descriptors used with foreign objects, and a table of bad Python
values against a field of every type, which must raise and store nothing."""

import math
import threading
import unittest

import java
import harness
from harness import child_lines
import test_conversion
from test_conversion import same, float32, FLOAT32_MAX

t = None
jclass = None
Fields = None


def setUpModule():
    global t, jclass, Fields
    t = harness.start_vm()
    jclass = t.jclass
    Fields = jclass("fixtures.Fields")
    test_conversion.setUpModule()  # its expectation helpers read its globals


def same_or_identical(a, b):
    return a is b or same(a, b)


class InstanceFieldTest(unittest.TestCase):
    def setUp(self):
        self.f = Fields()

    def test_initial_values_by_type(self):
        cases = [("z", True), ("b", -1), ("c", "a"), ("s", -2), ("i", 3), ("j", -4), ("f", 0.5), ("d", 0.25),
                 ("string", "text"), ("object", None), ("integer", 7), ("point", None), ("surrogate", "\udc00")]
        for name, value in cases:
            with self.subTest(name=name):
                self.assertTrue(same(getattr(self.f, name), value), repr(getattr(self.f, name)))
        ints = self.f.ints
        self.assertIs(type(ints), t.jarray("I"))
        self.assertEqual(list(ints), [1, 2])

    def test_writes_reach_java_and_read_back(self):
        Point = jclass("fixtures.Point")
        p = Point(1, 2)
        cases = [
            ("z", False, False, "false"), ("z", java.jboolean(True), True, "true"),
            ("b", -128, -128, "-128"), ("b", 127, 127, "127"), ("b", java.jbyte(-5), -5, "-5"),
            ("c", "\u00e9", "\u00e9", "\u00e9"), ("c", "\uffff", "\uffff", "\uffff"), ("c", java.jchar("x"), "x", "x"),
            ("s", -32768, -32768, "-32768"), ("s", java.jbyte(9), 9, "9"),
            ("i", 2 ** 31 - 1, 2 ** 31 - 1, "2147483647"), ("i", -2 ** 31, -2 ** 31, "-2147483648"),
            ("j", 2 ** 31, 2 ** 31, "2147483648"), ("j", -2 ** 63, -2 ** 63, "-9223372036854775808"),
            ("f", 0.1, float32(0.1), "0.1"), ("f", float("inf"), float("inf"), "Infinity"),
            ("f", FLOAT32_MAX, FLOAT32_MAX, "3.4028235E38"), ("f", 3, 3.0, "3.0"),
            ("d", 3, 3.0, "3.0"), ("d", -0.0, -0.0, "-0.0"), ("d", 1e308, 1e308, "1.0E308"),
            ("string", "h\u00e9llo \U0001F600", "h\u00e9llo \U0001F600", "h\u00e9llo \U0001F600"),
            ("string", "a\x00b", "a\x00b", "a\x00b"), ("string", "", "", ""), ("string", None, None, "null"),
            ("object", "s", "s", "java.lang.String:s"), ("object", 5, 5, "java.lang.Long:5"),
            ("object", True, True, "java.lang.Boolean:true"), ("object", java.jint(5), 5, "java.lang.Integer:5"),
            ("object", None, None, "null"),
            ("integer", -2 ** 31, -2 ** 31, "-2147483648"), ("integer", None, None, "null"),
            ("ints", [4, 5, 6], None, "[4, 5, 6]"), ("ints", None, None, "null"),
            ("point", p, p, "(1, 2)"), ("point", None, None, "null"),
        ]
        for name, value, back, shown in cases:
            with self.subTest(name=name, value=value):
                setattr(self.f, name, value)
                got = getattr(self.f, name)
                if name == "ints" and value is not None:
                    self.assertEqual(list(got), value)
                else:
                    self.assertTrue(same_or_identical(got, back), repr(got))
                self.assertEqual(self.f.show(name), shown)

    def test_types_of_what_is_read(self):
        self.assertIs(self.f.z, True)
        self.f.z = False
        self.assertIs(self.f.z, False)
        self.assertIs(type(self.f.string), str)
        self.assertIs(type(self.f.integer), int)
        self.assertIs(type(self.f.f), float)
        self.f.d = 2
        self.assertIs(type(self.f.d), float)

    def test_object_field_holds_the_live_wrapper_and_arrays(self):
        Point = jclass("fixtures.Point")
        p = Point(3, 4)
        self.f.object = p
        self.assertIs(self.f.object, p)
        self.f.object = [1, "a"]
        got = self.f.object
        self.assertIs(type(got), t.jarray("Ljava/lang/Object;"))
        self.assertEqual(list(got), [1, "a"])
        array = t.jarray("I")([7, 8])
        self.f.ints = array
        self.assertIs(self.f.ints, array)
        array[0] = 9
        self.assertEqual(self.f.show("ints"), "[9, 8]")

    def test_java_side_changes_are_seen(self):
        self.f.string = "x"
        self.f.bump()
        self.assertEqual((self.f.i, self.f.j, self.f.c, self.f.string, self.f.object), (4, -5, "\u00e9", "x!", 12))

    def test_range_refusals_leave_the_field(self):
        cases = [
            ("b", 128, OverflowError, "value too large to convert to int8_t"),
            ("b", -129, OverflowError, "value too large to convert to int8_t"),
            ("s", 32768, OverflowError, "value too large to convert to int16_t"),
            ("s", -32769, OverflowError, "value too large to convert to int16_t"),
            ("i", 2 ** 31, OverflowError, "value too large to convert to int32_t"),
            ("i", -2 ** 31 - 1, OverflowError, "value too large to convert to int32_t"),
            ("j", 2 ** 63, OverflowError, None),
            ("j", -2 ** 63 - 1, OverflowError, None),
            ("f", 1e39, OverflowError, "value too large to convert to float"),
            ("f", 3.4028235e38, OverflowError, "value too large to convert to float"),
            ("f", -10 ** 39, OverflowError, "value too large to convert to float"),
            ("d", 10 ** 400, OverflowError, None),
            ("integer", 2 ** 31, OverflowError, "value too large to convert to int32_t"),
            ("c", "ab", ValueError, "only single character unicode strings can be converted to Py_UCS4, got length 2"),
            ("c", "", ValueError, "only single character unicode strings can be converted to Py_UCS4, got length 0"),
            ("c", "\U0001F600", TypeError, "Cannot convert non-BMP character to char"),
            ("c", "\ud83d\ude00", TypeError, "Cannot convert non-BMP character to char"),
            ("c", 65, TypeError, "Cannot convert int object to char"),
            ("z", 1, TypeError, "Cannot convert int object to boolean"),
            ("i", 1.0, TypeError, "Cannot convert float object to int"),
            ("i", True, TypeError, "Cannot convert bool object to int"),
            ("string", b"abc", TypeError, "Cannot convert bytes object to java.lang.String"),
            ("point", jclass("fixtures.Counter")(), TypeError, "Cannot convert Counter object to fixtures.Point"),
            ("ints", "abc", TypeError, "Cannot convert str object to int[]"),
            ("ints", [1, 2 ** 40], OverflowError, "value too large to convert to int32_t"),
            ("object", object(), TypeError, "Cannot convert object object to java.lang.Object"),
        ]
        for name, value, error, text in cases:
            with self.subTest(name=name, value=value):
                before = getattr(self.f, name)
                shown = self.f.show(name)
                with self.assertRaises(error) as cm:
                    setattr(self.f, name, value)
                if text is not None:
                    self.assertEqual(str(cm.exception), text)
                self.assertTrue(same_or_identical(getattr(self.f, name), before))
                self.assertEqual(self.f.show(name), shown)


class StaticFieldTest(unittest.TestCase):
    def tearDown(self):
        Fields.si = 11
        Fields.sstring = "static text"

    def test_through_the_class_and_any_instance(self):
        a, b = Fields(), Fields()
        self.assertEqual((Fields.si, a.si, b.si), (11, 11, 11))
        a.si = 20
        self.assertEqual((Fields.si, b.si, Fields.showStatic("si")), (20, 20, "20"))
        Fields.si = 21
        self.assertEqual((a.si, Fields.showStatic("si")), (21, "21"))
        Fields.sstring = None
        self.assertIsNone(b.sstring)
        self.assertEqual(Fields.showStatic("sstring"), "null")

    def test_static_fields_of_every_type(self):
        Point = jclass("fixtures.Point")
        p = Point(0, 1)
        cases = [("sz", True), ("sb", -128), ("sc", "\u00e9"), ("ss", 32767), ("si", -2 ** 31), ("sj", 2 ** 63 - 1),
                 ("sf", -0.0), ("sd", float("nan")), ("sstring", "\u2603"), ("sobject", 2.5), ("sinteger", 5),
                 ("spoint", p)]
        for name, value in cases:
            with self.subTest(name=name):
                setattr(Fields, name, value)
                self.assertTrue(same_or_identical(getattr(Fields, name), value))
                self.assertTrue(same_or_identical(getattr(Fields(), name), value))
        Fields.sints = [3]
        self.assertEqual(list(Fields.sints), [3])
        for name in ["sobject", "sinteger", "spoint", "sints"]:
            setattr(Fields, name, None)

    def test_static_range_refusals_leave_the_field(self):
        for name, value, error in [("si", 2 ** 31, OverflowError), ("si", "1", TypeError),
                                   ("sstring", 5, TypeError), ("sstring", "\ud800", UnicodeEncodeError)]:
            with self.subTest(name=name, value=value):
                before = getattr(Fields, name)
                with self.assertRaises(error):
                    setattr(Fields, name, value)
                self.assertEqual(getattr(Fields, name), before)

    def test_jdk_constants(self):
        Integer = jclass("java.lang.Integer")
        self.assertEqual(Integer.MAX_VALUE, 2 ** 31 - 1)
        self.assertEqual(jclass("java.lang.Long").MIN_VALUE, -2 ** 63)
        self.assertIs(jclass("java.lang.Boolean").TRUE, True)
        self.assertEqual(jclass("java.lang.Math").PI, math.pi)


class FieldRefusalTest(unittest.TestCase):
    def setUp(self):
        self.f = Fields()

    def test_final_fields(self):
        cases = [(self.f, "fixed", 6), (self.f, "fixed", "wrong type"), (self.f, "fixedText", "x"),
                 (Fields, "ANSWER", 1), (self.f, "ANSWER", object()), (Fields, "TABLE", None),
                 (Fields, "fixed", 1)]
        for target, name, value in cases:
            with self.subTest(name=name, value=value, through=target):
                with self.assertRaises(AttributeError) as cm:
                    setattr(target, name, value)
                self.assertEqual(str(cm.exception), "fixtures.Fields.%s is a final field" % name)
        self.assertEqual((self.f.fixed, self.f.fixedText, Fields.ANSWER), (5, "fixed", 42))
        self.assertEqual(list(Fields.TABLE), [1, 2, 3])
        self.assertIs(type(Fields.__dict__["ANSWER"]), t.JavaField)

    def test_instance_fields_through_the_class(self):
        for name in ["i", "string", "ints", "fixed"]:
            with self.subTest(name=name):
                text = "Cannot access fixtures.Fields.%s in static context" % name
                with self.assertRaises(AttributeError) as cm:
                    getattr(Fields, name)
                self.assertEqual(str(cm.exception), text)
                self.assertFalse(hasattr(Fields, name))
                self.assertEqual(getattr(Fields, name, "default"), "default")
        with self.assertRaises(AttributeError) as cm:
            Fields.i = 4
        self.assertEqual(str(cm.exception), "Cannot access fixtures.Fields.i in static context")
        self.assertIs(type(Fields.__dict__["i"]), t.JavaField)
        self.assertEqual(self.f.i, 3)

    def test_deletion(self):
        for target, name in [(self.f, "i"), (self.f, "si"), (self.f, "fixed"), (self.f, "string")]:
            getattr(self.f, name)
            with self.subTest(name=name, through=target):
                with self.assertRaises(NotImplementedError) as cm:
                    delattr(target, name)
                self.assertEqual(str(cm.exception), "__delete__")
        self.assertEqual((self.f.i, Fields.si), (3, 11))

    def test_repr(self):
        for name in ["i", "ints", "string", "point", "ANSWER", "si", "fixed"]:
            getattr(self.f, name)
        cases = [("i", "<JavaField int fixtures.Fields.i>"),
                 ("ints", "<JavaField int[] fixtures.Fields.ints>"),
                 ("string", "<JavaField java.lang.String fixtures.Fields.string>"),
                 ("point", "<JavaField fixtures.Point fixtures.Fields.point>"),
                 ("ANSWER", "<JavaField static final int fixtures.Fields.ANSWER>"),
                 ("si", "<JavaField static int fixtures.Fields.si>")]
        for name, text in cases:
            with self.subTest(name=name):
                self.assertEqual(repr(Fields.__dict__[name]), text)
        self.assertEqual(repr(Fields.__dict__["fixed"]), "<JavaField final int fixtures.Fields.fixed>")


class FieldDescriptorTest(unittest.TestCase):
    """JavaField made from Python: from a signature or a reflected Field."""

    def setUp(self):
        self.f = Fields()

    def test_field_shadowed_by_a_method(self):
        self.assertEqual(self.f.size(), -3)
        with self.assertRaises(AttributeError) as cm:
            self.f.size = 9
        self.assertEqual(str(cm.exception), "Java member fixtures.Fields.size is not a field")
        size = t.JavaField(Fields, "size", "I")
        self.assertEqual(size.__get__(self.f, Fields), 3)
        size.__set__(self.f, 9)
        self.assertEqual((self.f.sizeField(), self.f.size()), (9, -9))
        self.assertEqual(repr(size), "<JavaField int fixtures.Fields.size>")

    def test_from_a_signature_with_flags(self):
        si = t.JavaField(Fields, "si", "I", static=True)
        self.assertEqual(si.__get__(None, Fields), 11)
        final = t.JavaField(Fields, "i", "I", final=True)
        self.assertEqual(final.__get__(self.f, Fields), 3)
        with self.assertRaises(AttributeError) as cm:
            final.__set__(self.f, 4)
        self.assertEqual(str(cm.exception), "fixtures.Fields.i is a final field")
        self.assertEqual(repr(final), "<JavaField final int fixtures.Fields.i>")

    def test_from_a_reflected_field_the_flags_are_ignored(self):
        reflected = self.f.getClass().getField("i")
        i = t.JavaField(Fields, "i", reflected, static=True, final=True)
        self.assertEqual(repr(i), "<JavaField int fixtures.Fields.i>")
        i.__set__(self.f, 8)
        self.assertEqual(self.f.i, 8)
        answer = t.JavaField(Fields, "ANSWER", self.f.getClass().getField("ANSWER"))
        self.assertEqual(repr(answer), "<JavaField static final int fixtures.Fields.ANSWER>")

    def test_lookup_failures(self):
        NoSuchFieldError = jclass("java.lang.NoSuchFieldError")
        for name, definition, kwargs in [("nope", "I", {}), ("i", "J", {}), ("i", "I", {"static": True}),
                                         ("si", "I", {}), ("string", "Ljava/lang/Object;", {})]:
            with self.subTest(name=name, definition=definition, kwargs=kwargs):
                with self.assertRaises(NoSuchFieldError):
                    t.JavaField(Fields, name, definition, **kwargs)

    def test_argument_errors(self):
        class Sig(str):
            pass
        with self.assertRaises(TypeError) as cm:
            t.JavaField(Fields, "i", Sig("I"))
        self.assertEqual(str(cm.exception), "Expected str, got Sig")
        for args, kwargs in [((Fields, "i"), {}), ((Fields, "i", "I", True), {}), ((Fields, "i", "I"), {"other": 1})]:
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaises(TypeError):
                    t.JavaField(*args, **kwargs)
        with self.assertRaises(AttributeError):
            t.JavaField(object, "i", "I")


class InheritedFieldTest(unittest.TestCase):
    def test_fields_of_the_superclass(self):
        child = jclass("fixtures.FieldsChild")()
        self.assertEqual((child.i, child.string, child.si), (3, "text", Fields.si))
        child.i = 30
        self.assertEqual(Fields.__dict__["i"].__get__(child, Fields), 30)
        self.assertEqual(t.JavaField(Fields, "i", "I").__get__(child, None), 30)
        with self.assertRaises(TypeError):  # the parent object is no FieldsChild
            t.JavaField(jclass("fixtures.FieldsChild"), "i", "I").__get__(Fields(), Fields)

    def test_static_fields_through_a_subclass(self):
        FieldsChild = jclass("fixtures.FieldsChild")
        try:
            self.assertEqual((FieldsChild.ANSWER, FieldsChild.si), (42, Fields.si))
            FieldsChild.si = 31
            self.assertEqual((Fields.si, Fields.showStatic("si")), (31, "31"))
            with self.assertRaises(AttributeError):
                FieldsChild.ANSWER = 1
        finally:
            Fields.si = 11

    def test_a_hidden_field_is_chosen_by_the_class_seen(self):
        child = jclass("fixtures.FieldsChild")()
        self.assertEqual(child.hidden, "child")
        view = t.cast(Fields, child)
        self.assertEqual(view.hidden, 1)
        view.hidden = 2
        self.assertEqual((child.parentHidden(), child.hidden), (2, "child"))
        child.hidden = "changed"
        self.assertEqual((view.hidden, child.hidden), (2, "changed"))
        with self.assertRaises(TypeError):
            child.hidden = 5
        with self.assertRaises(TypeError):
            view.hidden = "x"


class SurrogateTest(unittest.TestCase):
    def setUp(self):
        self.f = Fields()

    def test_java_strings_with_unpaired_surrogates(self):
        for read in [lambda: self.f.lone, lambda: Fields.slone, lambda: self.f.loneObject]:
            with self.assertRaises(UnicodeDecodeError):
                read()

    def test_python_strings_with_unpaired_surrogates(self):
        for name in ["string", "object"]:
            for value in ["\ud800", "a\udfffb", "\ude00\ud83d"]:
                with self.subTest(name=name, value=value):
                    before = self.f.show(name)
                    with self.assertRaises(UnicodeEncodeError):
                        setattr(self.f, name, value)
                    self.assertEqual(self.f.show(name), before)
        self.f.lone = "mended"
        self.assertEqual(self.f.lone, "mended")

    def test_a_char_field_holds_one_code_unit(self):
        self.assertEqual(self.f.surrogate, "\udc00")
        self.f.c = "\ud800"
        self.assertEqual(self.f.c, "\ud800")


class ForeignObjectTest(unittest.TestCase):
    """A descriptor used with an object it has no field on."""

    def test_refused_in_process(self):
        Point, Counter = jclass("fixtures.Point"), jclass("fixtures.Counter")
        f = Fields()
        f.i, f.string  # noqa: B018
        i, string = Fields.__dict__["i"], Fields.__dict__["string"]
        replaced = Fields()
        replaced._tarnwick_this = Counter()._tarnwick_this
        nulled = Fields()
        nulled._tarnwick_this = t.GlobalRef()
        FieldsChild = jclass("fixtures.FieldsChild")
        FieldsChild().hidden  # noqa: B018
        child_hidden = FieldsChild.__dict__["hidden"]
        cases = [
            ("get foreign", lambda: i.__get__(Point(1, 2), Point)),
            ("set foreign", lambda: i.__set__(Point(1, 2), 5)),
            ("get object field foreign", lambda: string.__get__(Counter(), Counter)),
            ("set object field foreign", lambda: string.__set__(Counter(), "x")),
            ("get on a Java array", lambda: i.__get__(t.jarray("I")([1]), None)),
            ("get replaced", lambda: replaced.i),
            ("set replaced", lambda: setattr(replaced, "string", "x")),
            ("get null", lambda: nulled.i),
            ("set null", lambda: setattr(nulled, "i", 1)),
            ("subclass field on a superclass object", lambda: child_hidden.__get__(f, Fields)),
        ]
        for name, case in cases:
            with self.subTest(name):
                with self.assertRaises(TypeError):
                    case()
        for bad in [None, 5, t.LocalRef()]:
            with self.subTest(this=bad):
                g = Fields()
                g._tarnwick_this = bad
                with self.assertRaises(TypeError):
                    g.i
        with self.assertRaises((TypeError, AttributeError)):
            i.__get__(object(), None)
        self.assertEqual(f.i, 3)

    def test_refused_under_checked_jni(self):
        r = harness.run_python("""
            import harness
            t = harness.start_vm()
            jclass = t.jclass
            Fields, Point, Counter = jclass("fixtures.Fields"), jclass("fixtures.Point"), jclass("fixtures.Counter")
            f = Fields()
            f.i, f.j, f.string, f.ints, f.z, f.d
            d = Fields.__dict__

            def replaced(value):
                g = Fields()
                g._tarnwick_this = value
                return g

            cases = [
                lambda: d["i"].__get__(Point(1, 2), Point),
                lambda: d["j"].__set__(Counter(), 5),
                lambda: d["string"].__get__(Counter(), Counter),
                lambda: d["ints"].__set__(Point(0, 0), [1]),
                lambda: d["z"].__get__(t.jarray("Z")([True]), None),
                lambda: d["d"].__set__(jclass("fixtures.Base")(), 1.0),
                lambda: replaced(Counter()._tarnwick_this).string,
                lambda: setattr(replaced(Point(1, 1)._tarnwick_this), "i", 1),
                lambda: replaced(t.GlobalRef()).i,
                lambda: setattr(replaced(t.GlobalRef()), "string", "x"),
            ]
            for case in cases:
                try:
                    case()
                except TypeError:
                    print("TypeError", flush=True)
                else:
                    print("accepted", flush=True)
            print(f.i, f.string)
            """, env={"TARNWICK_JVM_OPTIONS": "-Xcheck:jni"})
        output = r.stdout + r.stderr
        self.assertEqual(r.returncode, 0, output)
        self.assertEqual(child_lines(r.stdout), ["TypeError"] * 10 + ["3 text"])
        for warning in ["WARNING in native method", "FATAL ERROR in native method"]:
            self.assertNotIn(warning, output)


class ThreadTest(unittest.TestCase):
    def test_a_new_thread_starts_with_a_field_access(self):
        results = []
        f = Fields()

        def work(n):
            results.append((Fields.ANSWER, f.string))
            other = Fields()
            for k in range(200):
                other.j = n * 1000 + k
                assert other.j == n * 1000 + k
            results.append(other.j)
        threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(sorted(r for r in results if isinstance(r, tuple)), [(42, "text")] * 8)
        self.assertEqual(sorted(r for r in results if isinstance(r, int)), [n * 1000 + 199 for n in range(8)])


class BadValueTableTest(unittest.TestCase):
    """Every value of the conversion table against a field of every type:
    either stored and read back as the rules say, or refused with a Python
    exception of the expected class, the field keeping its previous value."""

    @classmethod
    def setUpClass(cls):
        table = test_conversion.BadValueTableTest
        table.setUpClass()
        cls.values = table.values
        expect = {name: e for name, _, e in table.slots}
        cls.slots = [("z", "sz", expect["boolean"]), ("b", "sb", expect["byte"]),
                     ("c", "sc", test_conversion._char_field_slot), ("s", "ss", expect["short"]), ("i", "si", expect["int"]), ("j", "sj", expect["long"]),
                     ("f", "sf", expect["float"]), ("d", "sd", expect["double"]),
                     ("string", "sstring", expect["String"]), ("integer", "sinteger", expect["Integer"]),
                     ("ints", "sints", test_conversion._ints_slot), ("point", "spoint", expect["Point"])]

    @classmethod
    def tearDownClass(cls):
        Fields.si, Fields.sstring, Fields.sc = 11, "static text", "b"
        for name in ["sobject", "sinteger", "sints", "spoint"]:
            setattr(Fields, name, None)

    @staticmethod
    def shown(value):
        if value is None:
            return "null"
        return "[" + ", ".join(str(v) for v in value) + "]"

    def check(self, target, name, value, expected):
        before = getattr(target, name)
        if isinstance(expected, tuple):
            setattr(target, name, value)
            got = getattr(target, name)
            if name in ("ints", "sints"):
                self.assertEqual(self.shown(got), expected[1])
            else:
                self.assertTrue(same_or_identical(got, expected[1]), "%r for %r" % (got, value))
        else:
            with self.assertRaises(expected):
                setattr(target, name, value)
            self.assertTrue(same_or_identical(getattr(target, name), before), "field changed by %r" % (value,))

    def test_values_against_every_field_type(self):
        f = Fields()
        for name, static_name, expect in self.slots:
            for value in self.values:
                expected = expect(value)
                with self.subTest(field=name, value=value):
                    self.check(f, name, value, expected)
                with self.subTest(field=static_name, value=value):
                    self.check(Fields, static_name, value, expected)

    def test_values_against_an_object_field(self):
        f = Fields()
        for value in self.values:
            expected = test_conversion._object_slot(value)
            with self.subTest(value=value):
                before = f.object
                if not isinstance(expected, tuple):
                    with self.assertRaises(expected):
                        f.object = value
                    self.assertTrue(same_or_identical(f.object, before))
                    with self.assertRaises(expected):
                        Fields.sobject = value
                    continue
                class_name, back = expected
                f.object = value
                Fields.sobject = value
                self.assertEqual(f.show("object").split(":")[0], class_name)
                for got in [f.object, Fields.sobject]:
                    if class_name.startswith("["):
                        self.assertEqual(len(got), len(back))
                        for g, b in zip(got, back):
                            self.assertTrue(same_or_identical(g, b), "%r for %r" % (g, b))
                    elif class_name == "java.lang.Class":
                        self.assertEqual(got.getName(), value.getClass().getName())
                    elif isinstance(value, t.JavaObject):
                        self.assertIs(got, value)
                    else:
                        self.assertTrue(same(got, back), "%r for %r" % (got, value))


if __name__ == "__main__":
    unittest.main()
