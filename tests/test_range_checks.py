"""check_range_float32 and check_range_char as module functions (no VM needed)."""

import sys
import traceback
import unittest
from decimal import Decimal
from fractions import Fraction

import java.tarnwick as t

FLOAT_MAX = 3.4028234663852886e38
FLOAT_MAX_INT = 2 ** 128 - 2 ** 104
FLOAT_TEXT = "value too large to convert to float"
NON_BMP = "Cannot convert non-BMP character to char"
UCS4_TEXT = "only single character unicode strings can be converted to Py_UCS4, got length {}"
BYTES_TEXT = "ord() expected a character, but string of length {} found"
OTHER_TEXT = "ord() expected string of length 1, but {} found"


def interpreter_error(operation):
    """The exception the interpreter itself raises for `operation`."""
    try:
        operation()
    except Exception as e:
        return type(e), str(e)
    raise AssertionError("operation did not raise")


class FloatSub(float):
    pass


class StrSub(str):
    pass


class EqualsInfinity:
    """Compares equal to +inf and larger than anything: the infinity test comes first."""

    def __ne__(self, other):
        return other != float("inf")

    def __lt__(self, other):
        return False

    def __gt__(self, other):
        return True


class Greater:
    """Differs from NaN and the infinities, orders above every float."""

    def __ne__(self, other):
        return True

    def __lt__(self, other):
        return False

    def __gt__(self, other):
        return True


class BadCompare:
    def __ne__(self, other):
        raise ZeroDivisionError("compare")


class CheckRangeFloat32Test(unittest.TestCase):
    def test_values_that_fit_pass(self):
        cases = [0.0, -0.0, 1.5, 1e-45, FLOAT_MAX, -FLOAT_MAX, FLOAT_MAX_INT, -FLOAT_MAX_INT, 0, True,
                 2 ** 63, -(2 ** 63) - 1, 10 ** 38, float("nan"), float("inf"), float("-inf"),
                 FloatSub(FLOAT_MAX), FloatSub("nan"), Decimal("3.4e38"), Fraction(1, 3), EqualsInfinity()]
        for value in cases:
            with self.subTest(value=value):
                self.assertIsNone(t.check_range_float32(value))

    def test_values_outside_the_float32_range_raise(self):
        # 3.4028235e38 is the bound as float32 printing shows it: above it as a double.
        cases = [3.4028235e38, -3.4028235e38, 1e39, -1e39, 1.7976931348623157e308, 10 ** 39, -(10 ** 39),
                 FLOAT_MAX_INT + 1, -FLOAT_MAX_INT - 1, 2 ** 1000, FloatSub(1e39), Decimal("1e39"),
                 Fraction(FLOAT_MAX_INT * 2 + 1, 2), Greater()]
        for value in cases:
            with self.subTest(value=value):
                with self.assertRaises(OverflowError) as cm:
                    t.check_range_float32(value)
                self.assertEqual(str(cm.exception), FLOAT_TEXT)

    def test_unordered_values_raise_the_comparison_error(self):
        for value in ["1", None, object(), [1.0]]:
            with self.subTest(value=value):
                expected = interpreter_error(lambda: value < -FLOAT_MAX)
                with self.assertRaises(TypeError) as cm:
                    t.check_range_float32(value)
                self.assertEqual((type(cm.exception), str(cm.exception)), expected)

    def test_comparison_errors_propagate(self):
        with self.assertRaisesRegex(ZeroDivisionError, "compare"):
            t.check_range_float32(BadCompare())


class CheckRangeCharTest(unittest.TestCase):
    def test_values_that_fit_pass(self):
        cases = ["a", "\x00", "\u00e9", "\uffff", "\ud800", "\udbff", "\udc00", StrSub("b"), b"A", b"\xff",
                 bytearray(b"\x00")]
        for value in cases:
            with self.subTest(value=value):
                self.assertIsNone(t.check_range_char(value))

    def test_characters_outside_the_bmp_raise(self):
        # One character above U+FFFF, or its UTF-16 form as a surrogate pair.
        for value in ["\U0001f600", "\U00010000", "\U0010ffff", "\ud83d\ude00", "\ud800\udc00", "\udbff\udfff",
                      StrSub("\ud83d\ude00")]:
            with self.subTest(value=ascii(value)):
                with self.assertRaises(TypeError) as cm:
                    t.check_range_char(value)
                self.assertEqual(str(cm.exception), NON_BMP)

    def test_str_of_other_lengths(self):
        # Two surrogates in the wrong order, or a high one followed by a
        # non-surrogate, are no pair: the length error applies.
        for value in ["", "ab", "\udc00\ud800", "\ud800a", "a\udc00", "abc", "\U0001f600\U0001f600"]:
            with self.subTest(value=ascii(value)):
                with self.assertRaises(ValueError) as cm:
                    t.check_range_char(value)
                self.assertEqual(str(cm.exception), UCS4_TEXT.format(len(value)))

    def test_bytes_of_other_lengths(self):
        for value in [b"", bytearray(b""), b"abc", bytearray(b"abc")]:
            with self.subTest(value=value):
                with self.assertRaises(TypeError) as cm:
                    t.check_range_char(value)
                self.assertEqual(str(cm.exception), BYTES_TEXT.format(len(value)))

    def test_length_two_values_that_are_not_str(self):
        # They fail as a str pattern match on them would (the 3.6 texts).
        cases = [(b"ab", "cannot use a string pattern on a bytes-like object"),
                 (bytearray(b"ab"), "cannot use a string pattern on a bytes-like object"),
                 (memoryview(b"ab"), "cannot use a string pattern on a bytes-like object"),
                 ([1, 2], "expected string or bytes-like object"),
                 ((1, 2), "expected string or bytes-like object")]
        for value, text in cases:
            with self.subTest(value=value):
                with self.assertRaises(TypeError) as cm:
                    t.check_range_char(value)
                self.assertEqual(str(cm.exception), text)

    def test_other_sized_objects(self):
        for value, name in [([1], "list"), ((), "tuple"), ({"a": 1, "b": 2, "c": 3}, "dict"),
                            (memoryview(b"a"), "memoryview")]:
            with self.subTest(value=value):
                with self.assertRaises(TypeError) as cm:
                    t.check_range_char(value)
                self.assertEqual(str(cm.exception), OTHER_TEXT.format(name))

    def test_values_without_a_length_raise_the_error_of_len(self):
        for value in [65, 65.0, None, object()]:
            with self.subTest(value=value):
                expected = interpreter_error(lambda: len(value))
                with self.assertRaises(TypeError) as cm:
                    t.check_range_char(value)
                self.assertEqual((type(cm.exception), str(cm.exception)), expected)


class ModuleFunctionTest(unittest.TestCase):
    def test_failure_adds_a_traceback_entry(self):
        for name, value in [("check_range_float32", 1e39), ("check_range_char", "ab")]:
            with self.subTest(name):
                try:
                    getattr(t, name)(value)
                except Exception:
                    entries = traceback.extract_tb(sys.exc_info()[2])
                else:
                    self.fail("no exception")
                self.assertEqual(entries[-1].name, "java.tarnwick." + name)

    def test_one_positional_argument(self):
        for name in ["check_range_float32", "check_range_char"]:
            f = getattr(t, name)
            with self.subTest(name):
                self.assertNotIn(name, t.__all__)
                self.assertEqual(f.__module__, "java.tarnwick")
                for args, kwargs in [((), {}), (("a", "b"), {}), ((), {"value": "a"})]:
                    with self.assertRaises(TypeError):
                        f(*args, **kwargs)


if __name__ == "__main__":
    unittest.main()
