"""Java array primitives of TWKEnv: construction, one-element access with
its conversions and range checks, the byte-array block operations, and
index errors."""

import math
import unittest

import java.tarnwick as t

import harness
from capi_ext import ANY, JavaTestCase, child_lines

PRIMITIVES = "ZBCSIJFD"
ZERO = {"Z": False, "B": 0, "C": "\x00", "S": 0, "I": 0, "J": 0, "F": 0.0, "D": 0.0}
SAMPLE = {"Z": True, "B": -7, "C": "x", "S": -300, "I": 70000, "J": 2 ** 40, "F": 1.5, "D": -2.25}


class IntLike(object):
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class FloatLike(object):
    def __float__(self):
        return 2.5


class ArrayTestCase(JavaTestCase):
    def new(self, kind, length=3, klass=None):
        if kind == "L":
            return self.x.new_array(self.env, "L", length, klass or self.j.cls("java.lang.Object"))
        return self.x.new_array(self.env, kind, length)

    def get(self, kind, array, index):
        return self.x.get_element(self.env, kind, array, index)

    def put(self, kind, array, index, value):
        return self.x.set_element(self.env, kind, array, index, value)

    def assert_value(self, result, expected):
        self.assertIs(type(result), type(expected))
        if isinstance(expected, float) and math.isnan(expected):
            self.assertTrue(math.isnan(result))
        else:
            self.assertEqual(result, expected)
            if isinstance(expected, float):
                self.assertEqual(math.copysign(1, result), math.copysign(1, expected))


class ConstructionTest(ArrayTestCase, unittest.TestCase):
    def test_new_arrays_of_every_kind(self):
        for kind in PRIMITIVES + "L":
            for length in [0, 1, 5]:
                with self.subTest(kind=kind, length=length):
                    array = self.new(kind, length)
                    self.assertIs(type(array), t.LocalRef)
                    self.assertTrue(array)
                    self.assertEqual(self.x.array_length(self.env, array), length)
                    for i in range(length):
                        if kind == "L":
                            element = self.get(kind, array, i)
                            self.assertIs(type(element), t.LocalRef)
                            self.assertFalse(element)
                        else:
                            self.assert_value(self.get(kind, array, i), ZERO[kind])

    def test_array_class(self):
        cases = [("Z", "[Z"), ("B", "[B"), ("C", "[C"), ("S", "[S"), ("I", "[I"), ("J", "[J"), ("F", "[F"),
                 ("D", "[D")]
        for kind, sig in cases:
            with self.subTest(kind=kind):
                self.assertTrue(self.x.is_instance_of(self.env, self.new(kind), self.j.cls(sig)))
        strings = self.new("L", 2, self.j.cls("java.lang.String"))
        self.assertTrue(self.x.is_instance_of(self.env, strings, self.j.cls("[Ljava.lang.String;")))

    def test_lengths_convert_like_integers(self):
        cases = [(3.7, 3), (True, 1), (False, 0), (IntLike(4), 4), (-0.5, 0)]
        for length, expected in cases:
            for kind in ["I", "L"]:
                with self.subTest(length=length, kind=kind):
                    self.assertEqual(self.x.array_length(self.env, self.new(kind, length)), expected)

    def test_bad_lengths_raise_before_java(self):
        cases = [
            (2 ** 31, OverflowError, "value too large to convert to int32_t"),
            (-2 ** 31 - 1, OverflowError, "value too large to convert to int32_t"),
            (2 ** 70, OverflowError, "value too large to convert to int32_t"),
            ("3", TypeError, "an integer is required"),
            (None, TypeError, "an integer is required"),
        ]
        for length, error, message in cases:
            for kind in PRIMITIVES + "L":
                with self.subTest(length=length, kind=kind):
                    with self.assertRaises(error) as cm:
                        self.new(kind, length)
                    self.assertEqual(str(cm.exception), message)
                    self.assert_nothing_pending()

    def test_negative_length_is_the_java_exception(self):
        for kind in PRIMITIVES + "L":
            with self.subTest(kind=kind):
                self.raises_java("java.lang.NegativeArraySizeException", "-1", self.new, kind, -1)

    def test_int_returning_non_int_is_refused(self):
        with self.assertRaises(TypeError):
            self.new("I", IntLike("3"))


class ElementTest(ArrayTestCase, unittest.TestCase):
    def test_values_round_trip(self):
        cases = {
            "Z": [(True, True), (False, False)],
            "B": [(127, 127), (-128, -128), (IntLike(5), 5), (3.9, 3), (-3.9, -3)],
            "S": [(32767, 32767), (-32768, -32768)],
            "I": [(2 ** 31 - 1, 2 ** 31 - 1), (-2 ** 31, -2 ** 31), (True, 1)],
            "J": [(2 ** 63 - 1, 2 ** 63 - 1), (-2 ** 63, -2 ** 63)],
            "F": [(0.1, 0.10000000149011612), (float("inf"), float("inf")), (float("-inf"), float("-inf")),
                  (float("nan"), float("nan")), (-0.0, -0.0), (3.4028234663852886e38, 3.4028234663852886e38),
                  (3, 3.0)],
            "D": [(0.1, 0.1), (1e308, 1e308), (float("nan"), float("nan")), (7, 7.0), (FloatLike(), 2.5)],
            "C": [("\u00e9", "\u00e9"), ("\uffff", "\uffff"), ("\ud800", "\ud800"), (b"A", "A"),
                  (bytearray(b"\xff"), "\xff"), ("\x00", "\x00")],
        }
        for kind, values in sorted(cases.items()):
            array = self.new(kind)
            for value, expected in values:
                with self.subTest(kind=kind, value=value):
                    self.assertIsNone(self.put(kind, array, 1, value))
                    self.assert_value(self.get(kind, array, 1), expected)
                    self.assert_value(self.get(kind, array, 0), ZERO[kind])
                    self.assert_value(self.get(kind, array, 2), ZERO[kind])

    def test_booleans_are_stored_as_one_or_zero(self):
        array = self.new("Z")
        for value, raw in [(True, 1), (2, 1), (255, 1), (IntLike(7), 1), (1.5, 1), (False, 0), (0, 0), (0.5, 0)]:
            with self.subTest(value=value):
                self.put("Z", array, 0, value)
                self.assertEqual(self.x.raw_boolean(self.env, array, 0), raw)
                self.assertIs(self.get("Z", array, 0), bool(raw))

    def test_any_non_zero_byte_reads_as_true(self):
        array = self.new("Z")
        for raw, expected in [(2, True), (255, True), (1, True), (0, False)]:
            with self.subTest(raw=raw):
                self.x.raw_boolean(self.env, array, 1, raw)
                self.assertIs(self.get("Z", array, 1), expected)

    def test_bytes_read_signed(self):
        array = self.new("B", 2)
        self.x.set_byte_region(self.env, array, 0, 2, b"\xff\x80")
        self.assertEqual([self.get("B", array, 0), self.get("B", array, 1)], [-1, -128])

    def test_values_out_of_range(self):
        cases = [
            ("Z", 256, OverflowError, "value too large to convert to uint8_t"),
            ("Z", 2 ** 64, OverflowError, "value too large to convert to uint8_t"),
            ("Z", -1, OverflowError, "can't convert negative value to uint8_t"),
            ("Z", -2 ** 64, OverflowError, "can't convert negative value to uint8_t"),
            ("B", 128, OverflowError, "value too large to convert to int8_t"),
            ("B", -129, OverflowError, "value too large to convert to int8_t"),
            ("S", 32768, OverflowError, "value too large to convert to int16_t"),
            ("S", -32769, OverflowError, "value too large to convert to int16_t"),
            ("I", 2 ** 31, OverflowError, "value too large to convert to int32_t"),
            ("I", -2 ** 31 - 1, OverflowError, "value too large to convert to int32_t"),
            ("J", 2 ** 63, OverflowError, None),
            ("J", -2 ** 63 - 1, OverflowError, None),
            ("F", 1e39, OverflowError, "value too large to convert to float"),
            ("F", -1e39, OverflowError, "value too large to convert to float"),
            ("F", 10 ** 39, OverflowError, "value too large to convert to float"),
            ("F", 3.4028235e38, OverflowError, "value too large to convert to float"),
            ("C", "ab", ValueError, "only single character unicode strings can be converted to Py_UCS4, got length 2"),
            ("C", "", ValueError, "only single character unicode strings can be converted to Py_UCS4, got length 0"),
        ]
        for kind, value, error, message in cases:
            with self.subTest(kind=kind, value=value):
                self.check_refused(kind, value, error, message)

    def test_values_of_the_wrong_type(self):
        # F takes a value that compares with floats: one with only __float__ is refused.
        cases = [
            ("Z", "1", "an integer is required"), ("B", None, "an integer is required"),
            ("S", b"1", "an integer is required"), ("I", "7", "an integer is required"),
            ("J", [1], "an integer is required"), ("I", IntLike("x"), None),
            ("F", "1.5", None), ("D", None, None), ("F", object(), None), ("F", FloatLike(), None),
            ("C", "\U0001F600", "Cannot convert non-BMP character to char"),
            ("C", "\ud83d\ude00", "Cannot convert non-BMP character to char"),
            ("C", b"AB", None), ("C", 65, None), ("C", None, None),
        ]
        for kind, value, message in cases:
            with self.subTest(kind=kind, value=value):
                self.check_refused(kind, value, TypeError, message)

    def check_refused(self, kind, value, error, message):
        array = self.new(kind)
        self.put(kind, array, 1, SAMPLE[kind])
        with self.assertRaises(error) as cm:
            self.put(kind, array, 1, value)
        if message is not None:
            self.assertEqual(str(cm.exception), message)
        self.assert_value(self.get(kind, array, 1), SAMPLE[kind])  # nothing written
        self.assert_nothing_pending()

    def test_object_elements(self):
        strings = self.new("L", 2, self.j.cls("java.lang.String"))
        text = self.j.string("hello")
        self.assertIsNone(self.put("L", strings, 0, text))
        element = self.get("L", strings, 0)
        self.assertIs(type(element), t.LocalRef)
        self.assertEqual(element, text)
        self.assertEqual(self.x.ref_fields(element)[3], self.x.env_fields(self.env)[1])
        self.assertFalse(self.get("L", strings, 1))
        self.put("L", strings, 0, t.GlobalRef())  # a null holder stores null
        self.assertFalse(self.get("L", strings, 0))

    def test_storing_the_wrong_class(self):
        strings = self.new("L", 2, self.j.cls("java.lang.String"))
        self.put("L", strings, 0, self.j.string("kept"))
        counter = self.j.new("fixtures.Counter", "()V")
        self.raises_java("java.lang.ArrayStoreException", ANY, self.put, "L", strings, 0, counter)
        self.assertEqual(self.j.text(self.get("L", strings, 0)), "kept")


class IndexErrorTest(ArrayTestCase, unittest.TestCase):
    def test_every_getter_and_setter_outside_the_array(self):
        for kind in PRIMITIVES + "L":
            array = self.new(kind, 3)
            value = self.j.string("v") if kind == "L" else SAMPLE[kind]
            for index in [3, -1, 2 ** 31 - 1, -2 ** 31]:
                with self.subTest(kind=kind, index=index, op="get"):
                    self.raises_java("java.lang.ArrayIndexOutOfBoundsException", ANY, self.get, kind, array, index)
                with self.subTest(kind=kind, index=index, op="set"):
                    self.raises_java("java.lang.ArrayIndexOutOfBoundsException", ANY, self.put, kind, array, index,
                                     value)

    def test_empty_array(self):
        array = self.new("I", 0)
        self.raises_java("java.lang.ArrayIndexOutOfBoundsException", ANY, self.get, "I", array, 0)


class ByteBlockTest(ArrayTestCase, unittest.TestCase):
    def contents(self, array):
        return self.x.get_byte_elements(self.env, array)

    def test_set_byte_region(self):
        array = self.new("B", 4)
        cases = [(0, 4, b"abcd", b"abcd"), (1, 2, b"XY", b"aXYd"), (4, 0, b"", b"aXYd"),
                 (0, 2, bytearray(b"12"), b"12Yd"), (2, 2, memoryview(b"34"), b"1234"), (0, 1, b"zzz", b"z234")]
        for start, length, data, expected in cases:
            with self.subTest(start=start, length=length):
                self.assertIsNone(self.x.set_byte_region(self.env, array, start, length, data))
                self.assertEqual(self.contents(array), expected)

    def test_set_byte_region_outside_the_array(self):
        array = self.new("B", 3)
        self.x.set_byte_region(self.env, array, 0, 3, b"abc")
        for start, length in [(2, 5), (-1, 1), (3, 1), (0, -1)]:
            with self.subTest(start=start, length=length):
                self.raises_java("java.lang.ArrayIndexOutOfBoundsException", ANY, self.x.set_byte_region, self.env,
                                 array, start, length, b"12345")
                self.assertEqual(self.contents(array), b"abc")

    def test_get_byte_elements_and_release_modes(self):
        cases = [(0, b"new"), (self.x.JNI_COMMIT, b"new"), (self.x.JNI_ABORT, b"old")]
        for mode, expected in cases:
            with self.subTest(mode=mode):
                array = self.new("B", 3)
                self.x.set_byte_region(self.env, array, 0, 3, b"old")
                self.assertEqual(self.x.get_byte_elements(self.env, array, b"new", mode), b"old")
                self.assertEqual(self.contents(array), expected)
        self.assertEqual(self.contents(self.new("B", 0)), b"")

    def test_get_byte_elements_failing_reports_and_returns_null(self):
        # The elements of a large array are copied out by the VM; with the
        # address space capped just above what is mapped, that copy fails.
        r = harness.run_python("""
            import resource, sys, harness
            x = harness.capi()
            env = x.env()
            size = 256 << 20
            array = x.new_array(env, "B", size)
            x.set_byte_region(env, array, 0, 4, b"live")
            page = resource.getpagesize()
            with open("/proc/self/statm") as f:
                mapped = int(f.read().split()[0]) * page
            old = resource.getrlimit(resource.RLIMIT_AS)
            resource.setrlimit(resource.RLIMIT_AS, (mapped + (64 << 20), old[1]))
            try:
                result = x.get_byte_elements(env, array)
            finally:
                resource.setrlimit(resource.RLIMIT_AS, old)
            print("result", None if result is None else len(result), sys.exc_info()[0])
            print(x.exception_pending(env), bool(x.exception_occurred(env)))
            print(x.get_byte_elements(env, x.new_array(env, "B", 2)))
            """, timeout=180)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        if "result %d" % (256 << 20) in r.stdout:
            self.skipTest("the VM copied the elements in spite of the address-space limit")
        self.assertEqual(child_lines(r.stdout), ["result None None", "False False", "b'\\x00\\x00'"])
        self.assertNotIn("WARNING in native method", r.stdout + r.stderr)
        self.assertIn("GetByteArrayElements failed", r.stderr)
        self.assertIn("java.tarnwick.TWKEnv.GetByteArrayElements", r.stderr)


if __name__ == "__main__":
    unittest.main()
