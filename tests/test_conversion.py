"""Values crossing between Python and Java: results by their runtime class,
arguments by their slot (boxing, strings, primitive wrappers, ranges), array
arguments copied back, and a table of awkward Python values against a
parameter of every type, which must be echoed back exactly or refused with a
Python exception."""

import math
import struct
import traceback
import unittest

import java
import harness

t = None
jclass = None
Echo = None

FLOAT32_MAX = 3.4028234663852886e38


def setUpModule():
    global t, jclass, Echo
    t = harness.start_vm()
    jclass = t.jclass
    Echo = jclass("fixtures.Echo")


def float32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def same(a, b):
    """Equal values of the same type, NaN and the sign of zero included."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    return a == b


class ResultTest(unittest.TestCase):
    def test_objects_declared_as_object_come_back_by_their_runtime_class(self):
        cases = [
            ("boolean", True), ("byte", -1), ("short", -2), ("char", "\u00e9"), ("int", 5), ("long", -2 ** 63),
            ("float", 0.10000000149011612), ("double", 0.1), ("string", "text"), ("empty", ""),
            ("astral", "\U0001F600"), ("null", None),
        ]
        for kind, expected in cases:
            with self.subTest(kind=kind):
                self.assertTrue(same(Echo.boxed(kind), expected), repr(Echo.boxed(kind)))

    def test_string_with_an_unpaired_surrogate(self):
        with self.assertRaises(UnicodeDecodeError):
            Echo.loneSurrogate()

    def test_primitive_results(self):
        cases = [(Echo.z, False), (Echo.b, -128), (Echo.c, "\uffff"), (Echo.s, 32767), (Echo.i, -2 ** 31),
                 (Echo.j, 2 ** 63 - 1), (Echo.f, -0.0), (Echo.d, float("inf"))]
        for echo, value in cases:
            with self.subTest(value=value):
                self.assertTrue(same(echo(value), value))

    def test_arrays_come_back_as_array_objects(self):
        empty = jclass("fixtures.Buffers").empty()
        self.assertIsInstance(empty, t.JavaArray)
        self.assertIs(type(empty), t.jarray("I"))


class ArgumentTest(unittest.TestCase):
    def test_refusals_and_their_messages(self):
        Counter = jclass("fixtures.Counter")
        cases = [
            (Echo.z, 1, TypeError, "Cannot convert int object to boolean"),
            (Echo.i, True, TypeError, "Cannot convert bool object to int"),
            (Echo.i, 1.0, TypeError, "Cannot convert float object to int"),
            (Echo.i, 2 ** 31, OverflowError, "value too large to convert to int32_t"),
            (Echo.i, -2 ** 31 - 1, OverflowError, "value too large to convert to int32_t"),
            (Echo.b, 128, OverflowError, "value too large to convert to int8_t"),
            (Echo.b, -129, OverflowError, "value too large to convert to int8_t"),
            (Echo.s, 32768, OverflowError, "value too large to convert to int16_t"),
            (Echo.f, 1e39, OverflowError, "value too large to convert to float"),
            (Echo.f, 3.4028235e38, OverflowError, "value too large to convert to float"),
            (Echo.f, 10 ** 39, OverflowError, "value too large to convert to float"),
            (Echo.c, "ab", TypeError, "Cannot convert str object to char"),
            (Echo.c, "", TypeError, "Cannot convert str object to char"),
            (Echo.c, "\U0001F600", TypeError, "Cannot convert non-BMP character to char"),
            (Echo.c, b"a", TypeError, "Cannot convert bytes object to char"),
            (Echo.c, 65, TypeError, "Cannot convert int object to char"),
            (Echo.string, b"abc", TypeError, "Cannot convert bytes object to java.lang.String"),
            (Echo.string, 5, TypeError, "Cannot convert int object to java.lang.String"),
            (Echo.point, Counter(), TypeError, "Cannot convert Counter object to fixtures.Point"),
            (Echo.point, [1, 2], TypeError, "Cannot convert list object to fixtures.Point"),
            (Echo.integer, True, TypeError, "Cannot convert bool object to java.lang.Integer"),
            (Echo.integer, 2 ** 40, OverflowError, "value too large to convert to int32_t"),
            (Echo.ints, "abc", TypeError, "Cannot convert str object to int[]"),
            (Echo.ints, 5, TypeError, "Cannot convert int object to int[]"),
            (Echo.object, object(), TypeError, "Cannot convert object object to java.lang.Object"),
        ]
        for echo, value, error, text in cases:
            with self.subTest(value=value, text=text):
                with self.assertRaises(error) as cm:
                    echo(value)
                self.assertEqual(str(cm.exception), text)

    def test_range_limits_are_accepted(self):
        cases = [(Echo.b, -128), (Echo.b, 127), (Echo.s, -32768), (Echo.i, 2 ** 31 - 1), (Echo.j, -2 ** 63),
                 (Echo.f, FLOAT32_MAX), (Echo.f, -FLOAT32_MAX), (Echo.d, 1e39), (Echo.c, "\ud800")]
        for echo, value in cases:
            with self.subTest(value=value):
                self.assertEqual(echo(value), value)
        for value in [float("nan"), float("inf"), float("-inf")]:
            with self.subTest(value=value):
                self.assertTrue(same(Echo.f(value), value))

    def test_object_slot_boxing(self):
        cases = [
            ("x", "java.lang.String"), (True, "java.lang.Boolean"), (5, "java.lang.Long"),
            (1.5, "java.lang.Double"), (java.jshort(7), "java.lang.Short"), (java.jint(7), "java.lang.Integer"),
            (java.jbyte(7), "java.lang.Byte"), (java.jlong(7), "java.lang.Long"), (java.jfloat(0.5), "java.lang.Float"),
            (java.jdouble(0.5), "java.lang.Double"), (java.jchar("x"), "java.lang.Character"),
            (java.jboolean(False), "java.lang.Boolean"), ([1, 2], "[Ljava.lang.Object;"),
            (b"ab", "[Ljava.lang.Object;"), (None, "null"),
        ]
        for value, name in cases:
            with self.subTest(value=value):
                self.assertEqual(Echo.className(value), name)

    def test_a_python_class_of_a_java_class_is_its_class_object(self):
        SB = jclass("java.lang.StringBuilder")
        self.assertEqual(Echo.className(SB), "java.lang.Class")
        klass = Echo.object(SB)
        self.assertIsInstance(klass, t.Class)
        self.assertEqual(klass.getName(), "java.lang.StringBuilder")

    def test_primitive_wrappers_fit_their_type_and_wider_ones(self):
        accepted = [(Echo.i, java.jbyte(5), 5), (Echo.j, java.jint(5), 5), (Echo.f, java.jint(3), 3.0),
                    (Echo.d, java.jfloat(0.5), 0.5), (Echo.c, java.jchar("\u00e9"), "\u00e9"),
                    (Echo.z, java.jboolean(False), False), (Echo.integer, java.jint(7), 7)]
        for echo, value, expected in accepted:
            with self.subTest(value=value):
                self.assertTrue(same(echo(value), expected))
        refused = [(Echo.i, java.jlong(5)), (Echo.s, java.jint(5)), (Echo.f, java.jdouble(0.5)),
                   (Echo.z, java.jint(1)), (Echo.integer, java.jshort(1)), (Echo.string, java.jchar("x"))]
        for echo, value in refused:
            with self.subTest(value=value):
                with self.assertRaises(TypeError):
                    echo(value)

    def test_strings_round_trip(self):
        for text in ["", "h\u00e9llo \u2603", "\U0001F600 and \U0010FFFF", "a\x00b", "x" * 100000,
                     "\xff\xe9\x80" * 300, "\u2603\uffff" * 500, "\x7f" * 256]:
            with self.subTest(length=len(text)):
                self.assertEqual(Echo.string(text), text)
                self.assertEqual(Echo.object(text), text)
        self.assertEqual(jclass("java.lang.String")("\U0001F600").length(), 2)


class Text(str):
    """A str subclass: its values take the general conversion, whose results and errors exact strs must share."""


# Strs of every storage kind: one-byte, two-byte and four-byte characters,
# lengths on both sides of the on-stack buffer, and surrogates that the
# strict codec refuses (alone, paired as two code points, after others).
TEXTS = ["", "ab", "\x00", "\xe9\xff", "\u2603\uffff", "x" * 300, "\xe9" * 300, "\u2603" * 300, "\U0001F600",
         "a\U0010FFFFb", "\ud800", "a\udfffb", "\ud83d\ude00", "\u2603\ud800", "\U0001F600\udc00"]

SLOT_NAMES = ["object", "string", "charSequence", "comparable", "serializable"]


def encodable(text):
    try:
        text.encode("utf-16-le")
        return True
    except UnicodeEncodeError:
        return False


def outcome(call, *args, **kwargs):
    """The result and its type, or the exception's type, message and traceback entries."""
    try:
        result = call(*args, **kwargs)
    except Exception as e:
        return type(e), str(e), [entry.name for entry in traceback.extract_tb(e.__traceback__)[1:]]
    return type(result), result


def as_text(args):
    return tuple(Text(a) if type(a) is str else a for a in args)


def string_slot_cases():
    """(name, call, args) of calls that pass strs where every String fits:
    static and instance methods, overloads, a Java exception, a proxy."""
    Slots = jclass("fixtures.StringSlots")
    Comparator = jclass("java.util.Comparator")
    Objects = jclass("java.util.Objects")

    class Cmp(t.dynamic_proxy(Comparator)):
        def compare(self, a, b):
            return (a > b) - (a < b) if type(a) is type(b) is str else 99

    slots = [(name, getattr(Slots, name)) for name in SLOT_NAMES] + [("Echo.object", Echo.object)]
    cases = [("%s(%r)" % (name, text[:8]), slot, (text,)) for name, slot in slots for text in TEXTS]
    mixed, sb = Slots().mixed, jclass("java.lang.StringBuilder")("sb")
    for args in [("ab", 1, "cd", 2, "ef"), (None, 0, None, 0, None), ("ab", 2 ** 31, "cd", 0, "ef"),
                 ("ab", 0, "\ud800", 0, "ef"), ("ab", 2 ** 31, "\ud800", 0, "ef"), (5, 0, "\u2603", 0, "y"),
                 ("a", 0, sb, 0, "c"), ("a", 0, 5, 0, "c"), ("a", 1.5, "b", 0, "c"), ("\U0001F600", -1, "", 2 ** 63, "")]:
        cases.append(("mixed%r" % (args,), mixed, args))
    for args in [("ab", "cd"), ("ab", "ab"), ("\ud800", "x"), ("x", None)]:
        cases.append(("Objects.equals%r" % (args,), Objects.equals, args))
    cases.append(("a Java exception", Slots.refuse, ("a", "\u2603")))
    cmp = Cmp()
    for args in [("a", "b"), ("b", "a"), ("\U0001F600", "\U0001F600"), ("\ud800", "a")]:
        cases.append(("a proxy%r" % (args,), lambda *a: Comparator.compare(cmp, *a, virtual=True), args))
    return cases


class StringArgumentTest(unittest.TestCase):
    """A str for Object, String, CharSequence, Comparable or Serializable
    goes to Java with no class tests; a str subclass still takes them. Both
    give the same Java value, or the same error, for every kind of str."""

    def test_exact_strs_and_subclasses_convert_alike(self):
        for name, call, args in string_slot_cases():
            with self.subTest(name):
                self.assertEqual(outcome(call, *args), outcome(call, *as_text(args)))

    def test_results_and_errors_by_kind_of_str(self):
        Slots = jclass("fixtures.StringSlots")
        for name in SLOT_NAMES:
            slot = getattr(Slots, name)
            self.assertIsNone(slot(None))
            for text in TEXTS:
                with self.subTest(slot=name, text=text[:8]):
                    if encodable(text):
                        self.assertEqual(outcome(slot, text), (str, text))
                    else:
                        error = outcome(slot, text)
                        self.assertIs(error[0], UnicodeEncodeError)
                        self.assertIn("surrogates not allowed", error[1])
                        self.assertEqual(error[2], ["java.tarnwick.JavaMethod.__call__", "java.tarnwick.p2j",
                                                    "java.tarnwick.p2j_string"])
        mixed = Slots().mixed
        self.assertEqual(mixed("ab", 1, "\u2603", -2, None),
                         "java.lang.String:ab|1|java.lang.String:\u2603|-2|null")
        self.assertEqual(mixed(5, 0, jclass("java.lang.StringBuilder")("sb"), 0, ""),
                         "java.lang.Long:5|0|java.lang.StringBuilder:sb|0|java.lang.String:")
        # Every argument converts before any primitive is checked: the str's error comes first.
        self.assertIs(outcome(mixed, "ab", 2 ** 31, "\ud800", 0, "")[0], UnicodeEncodeError)
        self.assertIs(outcome(mixed, "ab", 2 ** 31, "cd", 0, "")[0], OverflowError)

    def test_no_local_reference_is_left(self):
        harness.assert_no_local_reference_left(self, """
import harness, test_conversion
test_conversion.setUpModule()
cases = test_conversion.string_slot_cases()
for i in range(100):
    for name, call, args in cases:
        test_conversion.outcome(call, *args)
        test_conversion.outcome(call, *test_conversion.as_text(args))
print("done")
""")


class BoxTest(unittest.TestCase):
    """Python values for slots of the boxed classes and their supertypes:
    the box class the slot and value choose, a new box for every argument,
    and the range errors of the box constructor's argument."""

    def setUp(self):
        self.Boxes = jclass("fixtures.Boxes")

    def test_box_class_and_value_by_slot(self):
        cases = [
            (5, "number", "java.lang.Long 5"), (5, "comparable", "java.lang.Long 5"),
            (5, "byteBox", "java.lang.Byte 5"), (-129, "shortBox", "java.lang.Short -129"),
            (32768, "intBox", "java.lang.Integer 32768"), (2 ** 31, "longBox", "java.lang.Long 2147483648"),
            (-2 ** 63, "object", "java.lang.Long -9223372036854775808"),
            (5, "floatBox", "java.lang.Float 5.0"), (2 ** 63, "floatBox", "java.lang.Float 9.223372E18"),
            (10 ** 39, "doubleBox", "java.lang.Double 1.0E39"), (0.5, "number", "java.lang.Double 0.5"),
            (1e-50, "floatBox", "java.lang.Float 0.0"), (-0.0, "floatBox", "java.lang.Float -0.0"),
            (float("nan"), "floatBox", "java.lang.Float NaN"), (FLOAT32_MAX, "floatBox", "java.lang.Float 3.4028235E38"),
            (True, "comparable", "java.lang.Boolean true"), (False, "booleanBox", "java.lang.Boolean false"),
            ("x", "charBox", "java.lang.Character x"), ("\uffff", "charBox", "java.lang.Character \uffff"),
            ("x", "serializable", "java.lang.String x"),
            (java.jbyte(7), "number", "java.lang.Byte 7"), (java.jshort(-300), "object", "java.lang.Short -300"),
            (java.jint(7), "comparable", "java.lang.Integer 7"), (java.jlong(7), "longBox", "java.lang.Long 7"),
            (java.jfloat(0.5), "number", "java.lang.Float 0.5"), (java.jfloat(3e38), "floatBox", "java.lang.Float 3.0E38"),
            (java.jdouble(1e300), "doubleBox", "java.lang.Double 1.0E300"),
            (java.jchar("x"), "comparable", "java.lang.Character x"),
            (java.jboolean(True), "booleanBox", "java.lang.Boolean true"),
        ]
        for value, slot, expected in cases:
            with self.subTest(value=value, slot=slot):
                self.assertEqual(getattr(self.Boxes, slot)(value), expected)

    def test_values_of_subclasses_box_alike(self):
        class Int(int):
            pass

        class Float(float):
            pass

        self.assertEqual(self.Boxes.object(Int(5)), "java.lang.Long 5")
        self.assertEqual(self.Boxes.intBox(Int(-5)), "java.lang.Integer -5")
        self.assertEqual(self.Boxes.number(Float(0.5)), "java.lang.Double 0.5")
        self.assertEqual(self.Boxes.floatBox(Float(0.25)), "java.lang.Float 0.25")

    def test_range_errors_of_boxes(self):
        big = 10 ** 39
        cases = [
            (128, "byteBox", OverflowError, "value too large to convert to int8_t"),
            (-129, "byteBox", OverflowError, "value too large to convert to int8_t"),
            (32768, "shortBox", OverflowError, "value too large to convert to int16_t"),
            (2 ** 31, "intBox", OverflowError, "value too large to convert to int32_t"),
            (-2 ** 31 - 1, "intBox", OverflowError, "value too large to convert to int32_t"),
            (2 ** 63, "longBox", OverflowError, "Python int too large to convert to C long"),
            (2 ** 63, "object", OverflowError, "Python int too large to convert to C long"),
            (big, "number", OverflowError, "Python int too large to convert to C long"),
            (big, "floatBox", OverflowError, "value too large to convert to float"),
            (1e39, "floatBox", OverflowError, "value too large to convert to float"),
            (3.4028235e38, "floatBox", OverflowError, "value too large to convert to float"),
            ("ab", "charBox", TypeError, "Cannot convert str object to char"),
            ("", "charBox", TypeError, "Cannot convert str object to char"),
            ("\U0001F600", "charBox", TypeError, "Cannot convert non-BMP character to char"),
            (5, "booleanBox", TypeError, "Cannot convert int object to java.lang.Boolean"),
            (0.5, "intBox", TypeError, "Cannot convert float object to java.lang.Integer"),
            (java.jshort(7), "intBox", TypeError, "Cannot convert jshort object to java.lang.Integer"),
        ]
        for value, slot, error, text in cases:
            with self.subTest(value=value, slot=slot):
                with self.assertRaises(error) as cm:
                    getattr(self.Boxes, slot)(value)
                self.assertEqual(str(cm.exception), text)

    def test_every_box_is_a_new_object(self):
        # Small values too, which Java's own boxing would share.
        values = [5, 0, -1, 0.5, True, java.jint(3), java.jbyte(1), java.jshort(1), java.jlong(1),
                  java.jchar("c"), java.jfloat(1.0), java.jdouble(1.0), java.jboolean(False)]
        for value in values:
            with self.subTest(value=value):
                self.assertFalse(self.Boxes.same(value, value))
                self.assertEqual(self.Boxes.distinct(value, value, value), 3)
        Integer = jclass("java.lang.Integer")
        self.assertEqual(self.Boxes.distinct([7] * 50), 50)
        self.assertFalse(self.Boxes.same(Integer.valueOf(7), java.jint(7)))


class CopyBackTest(unittest.TestCase):
    """Python sequences given for array parameters receive Java's changes."""

    def setUp(self):
        self.Buffers = jclass("fixtures.Buffers")

    def test_int_array(self):
        values = [1, 2, 3]
        self.assertEqual(self.Buffers.markInts(values), 3)
        self.assertEqual(values, [9, 2, 3])
        values = (1, 2, 3)
        self.assertEqual(self.Buffers.markInts(values), 3)
        self.assertEqual(values, (1, 2, 3))
        values = []
        self.assertEqual(self.Buffers.markInts(values), 0)
        self.assertEqual(values, [])
        array = t.jarray("I")([1, 2])
        self.assertEqual(self.Buffers.markInts(array), 2)
        self.assertEqual(list(array), [9, 2])

    def test_byte_array(self):
        data = bytearray(b"\x01\x02\x03")
        self.assertEqual(self.Buffers.markBytes(data), 3)
        self.assertEqual(data, bytearray(b"\xff\x7f\x03"))
        values = [1, 2, 3]
        self.assertEqual(self.Buffers.markBytes(values), 3)
        self.assertEqual(values, [-1, 127, 3])
        data = b"\x01\x02"
        self.assertEqual(self.Buffers.markBytes(data), 2)
        self.assertEqual(data, b"\x01\x02")


class PythonObjectHandleTest(unittest.TestCase):
    """Python objects travel through Java as com.veldra.python.PyObject
    handles and come back as the very same objects."""

    def test_round_trip_through_a_handle_array(self):
        PyObject = jclass("com.veldra.python.PyObject")
        values = [{"a": 1}, "text %d" % id(self), 5, None, object(), [1, 2]]
        array = t.jarray(PyObject)(values)
        for value, back in zip(values, array):
            with self.subTest(value=value):
                self.assertIs(back, value)

    def test_addresses_not_handed_out(self):
        # In a child: taking such an address as a Python object would crash.
        r = harness.run_python("""
            import harness
            t = harness.start_vm()
            PyObject = t.jclass("com.veldra.python.PyObject")
            for address in [0, 8, 12345, id(object()), -1]:
                try:
                    PyObject.getInstance(address)
                except ValueError as e:
                    print("ValueError", address == 0 and str(e) == "PyObject is closed")
                else:
                    print("accepted")
            # Handles made by the bridge come back; one made up from Java
            # for the same object owns nothing and is refused.
            kept = {"a": 1}
            array = t.jarray(PyObject)([kept])
            print(array[0] is kept)
            try:
                PyObject.getInstance(id(kept))
            except ValueError as e:
                print("ValueError", str(e))
            """)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(harness.child_lines(r.stdout),
                         ["ValueError True"] + ["ValueError False"] * 4
                         + ["True", "ValueError PyObject does not hold the address of a Python object"])


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def _int_slot(lo, hi, sig):
    position = "JISB".index(sig)

    def expect(v):
        if _is_int(v):
            return ("ok", v) if lo <= v <= hi else OverflowError
        if isinstance(v, java.IntPrimitive) and "JISB".index(v.sig) >= position:
            return ("ok", v.value)
        return TypeError
    return expect


def _float_slot(v):
    if isinstance(v, java.NumericPrimitive) and "DFJISB".index(v.sig) >= 1:
        v = v.value
    elif not (_is_int(v) or isinstance(v, float)):
        return TypeError
    finite = not (isinstance(v, float) and (math.isinf(v) or math.isnan(v)))
    if finite and (v > FLOAT32_MAX or v < -FLOAT32_MAX):
        return OverflowError
    return ("ok", float32(float(v)))


def _double_slot(v):
    if isinstance(v, java.NumericPrimitive):
        v = v.value
    elif not (_is_int(v) or isinstance(v, float)):
        return TypeError
    try:
        return ("ok", float(v))
    except OverflowError:
        return OverflowError


def _char_expectation(other_length):
    def expect(v):
        if isinstance(v, java.jchar):
            return ("ok", v.value)
        if not isinstance(v, str):
            return TypeError
        if len(v) == 2 and "\ud800" <= v[0] <= "\udbff" and "\udc00" <= v[1] <= "\udfff":
            return TypeError
        if len(v) != 1:
            return other_length
        return TypeError if ord(v) > 0xFFFF else ("ok", v)
    return expect


# A parameter takes no str of other than one character; a field's range check
# refuses one with ValueError.
_char_slot = _char_expectation(TypeError)
_char_field_slot = _char_expectation(ValueError)


def _encodable(s):
    try:
        s.encode("utf-16-le")
        return True
    except UnicodeEncodeError:
        return False


def _string_slot(v):
    if v is None:
        return ("ok", None)
    if isinstance(v, str):
        return ("ok", v) if _encodable(v) else UnicodeEncodeError
    return TypeError


def _object_element(v):
    """(Java class name, value as it comes back) for an Object slot, or the error."""
    if v is None:
        return ("null", None)
    if isinstance(v, bool):
        return ("java.lang.Boolean", v)
    if _is_int(v):
        return ("java.lang.Long", v) if -2 ** 63 <= v < 2 ** 63 else OverflowError
    if isinstance(v, float):
        return ("java.lang.Double", v)
    if isinstance(v, str):
        return ("java.lang.String", v) if _encodable(v) else UnicodeEncodeError
    if isinstance(v, java.Primitive):
        names = {"Z": "Boolean", "B": "Byte", "C": "Character", "S": "Short", "I": "Integer", "J": "Long",
                 "F": "Float", "D": "Double"}
        value = float32(v.value) if v.sig == "F" else v.value
        return ("java.lang." + names[v.sig], value)
    if isinstance(v, t.JavaObject):
        return (type(v).getClass().getName(), v)
    if isinstance(v, t.JavaClass):
        return ("java.lang.Class", v)
    if isinstance(v, (list, tuple, bytes, bytearray, dict, set, range)):
        items = []
        for item in v:
            converted = _object_element(item)
            if not isinstance(converted, tuple):
                return converted
            items.append(converted[1])
        return ("[Ljava.lang.Object;", items)
    return TypeError


def _object_slot(v):
    return _object_element(v)


def _integer_slot(v):
    if v is None:
        return ("ok", None)
    if _is_int(v):
        return ("ok", v) if -2 ** 31 <= v < 2 ** 31 else OverflowError
    if isinstance(v, java.jint):
        return ("ok", v.value)
    return TypeError


def _ints_slot(v):
    if v is None:
        return ("ok", "null")
    if isinstance(v, str) or not isinstance(v, (list, tuple, bytes, bytearray, dict, set, range)):
        return TypeError
    items = []
    for item in v:
        if isinstance(item, java.IntPrimitive) and "JISB".index(item.sig) >= 1:
            item = item.value
        elif not _is_int(item):
            return TypeError
        if not -2 ** 31 <= item < 2 ** 31:
            return OverflowError
        items.append(str(item))
    return ("ok", "[" + ", ".join(items) + "]")


def _point_slot(v):
    if v is None or type(v) is jclass("fixtures.Point"):
        return ("ok", v)
    return TypeError


class BadValueTableTest(unittest.TestCase):
    """Every value against a parameter of every type: either Java hands it
    back as the rules say, or a Python exception of the expected class is
    raised. Nothing else: no other exception, no wrong value, no crash."""

    @classmethod
    def setUpClass(cls):
        Point, Counter, SB = jclass("fixtures.Point"), jclass("fixtures.Counter"), jclass("java.lang.StringBuilder")
        square = jclass("fixtures.Square")(1)
        ints = [0, 1, -1, 127, 128, -128, -129, 255, 256, 32767, 32768, -32768, -32769, 65535, 65536,
                2 ** 31 - 1, 2 ** 31, -2 ** 31, -2 ** 31 - 1, 2 ** 63 - 1, 2 ** 63, -2 ** 63, -2 ** 63 - 1, 2 ** 64,
                10 ** 40, 10 ** 400]
        floats = [0.0, -0.0, 1.5, 0.1, -2.5, FLOAT32_MAX, 3.5e38, -3.5e38, 1e39, 1e308, 5e-324, float("inf"),
                  float("-inf"), float("nan")]
        strings = ["", "a", "\u00e9", "\uffff", "\x00", "\ud800", "\udfff", "\U0001F600", "ab", "h\u00e9llo \u2603",
                   "\ud83d\ude00", "a\ud800b"]
        others = [None, True, False, b"", b"a", b"\xff", bytearray(b"ab"), [], [1, 2], [1, "a"], [2 ** 40],
                  [2 ** 70], [True], [1.5], [None], [object()], (1, 2), {1: 2}, {"a"}, range(3), object(), int, 1j,
                  Point(1, 2), Counter(), SB("sb"), square, Point, SB,
                  java.jboolean(True), java.jbyte(-5), java.jchar("x"), java.jshort(300), java.jint(70000),
                  java.jlong(2 ** 40), java.jfloat(0.5), java.jdouble(0.25)]
        cls.values = ints + floats + strings + others
        cls.slots = [
            ("boolean", Echo.z, lambda v: ("ok", v) if isinstance(v, bool) else ("ok", v.value)
             if isinstance(v, java.jboolean) else TypeError),
            ("byte", Echo.b, _int_slot(-2 ** 7, 2 ** 7 - 1, "B")),
            ("char", Echo.c, _char_slot),
            ("short", Echo.s, _int_slot(-2 ** 15, 2 ** 15 - 1, "S")),
            ("int", Echo.i, _int_slot(-2 ** 31, 2 ** 31 - 1, "I")),
            ("long", Echo.j, _int_slot(-2 ** 63, 2 ** 63 - 1, "J")),
            ("float", Echo.f, _float_slot),
            ("double", Echo.d, _double_slot),
            ("String", Echo.string, _string_slot),
            ("Integer", Echo.integer, _integer_slot),
            ("int[]", Echo.ints, _ints_slot),
            ("Point", Echo.point, _point_slot),
        ]

    def check(self, call, value, expected):
        if isinstance(expected, tuple):
            got = call(value)
            self.assertTrue(same(got, expected[1]) or (got is expected[1]), "%r for %r" % (got, value))
        else:
            with self.assertRaises(expected):
                call(value)

    def test_values_against_every_parameter_type(self):
        for name, echo, expect in self.slots:
            for value in self.values:
                with self.subTest(slot=name, value=value):
                    self.check(echo, value, expect(value))

    def test_values_against_an_object_parameter(self):
        for value in self.values:
            expected = _object_slot(value)
            with self.subTest(value=value):
                if not isinstance(expected, tuple):
                    with self.assertRaises(expected):
                        Echo.className(value)
                    with self.assertRaises(expected):
                        Echo.object(value)
                    continue
                name, back = expected
                self.assertEqual(Echo.className(value), name)
                got = Echo.object(value)
                if name.startswith("["):
                    self.assertEqual(len(got), len(back))
                    for g, b in zip(got, back):
                        self.assertTrue(same(g, b) or g is b, "%r for %r" % (g, b))
                elif name == "java.lang.Class":
                    self.assertEqual(got.getName(), value.getClass().getName())
                elif isinstance(value, t.JavaObject):
                    self.assertIs(got, value)
                else:
                    self.assertTrue(same(got, back), "%r for %r" % (got, value))

    def test_values_as_overloaded_arguments(self):
        # Resolution tests each value against every overload; it must choose
        # one or refuse with a TypeError (or the conversion's own error).
        pick = jclass("fixtures.Overloads").pick
        for value in self.values:
            with self.subTest(value=value):
                try:
                    result = pick(value)
                except (TypeError, OverflowError, ValueError):
                    continue
                self.assertIn(result, ["int", "long", "double", "Object", "String"])


if __name__ == "__main__":
    unittest.main()
