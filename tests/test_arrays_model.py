"""Java arrays in the object model: jarray and the array classes, construction
from lengths and values (the byte fast path included), element access and its
errors, iteration, comparison, concatenation, text, the byte export, and
arrays that Java code takes and returns (fixtures.ArrayMethods)."""

import array
import math
import re
import threading
import unittest

import java
import harness

t = harness.start_vm()
jarray = t.jarray
jclass = t.jclass

ZERO = {"Z": False, "B": 0, "C": "\x00", "S": 0, "I": 0, "J": 0, "F": 0.0, "D": 0.0,
        "Ljava/lang/String;": None, "[I": None}
VALUES = {
    "Z": [True, False, True],
    "B": [0, 127, -128, -1],
    "C": ["a", "\u00e9", "\ud800"],
    "S": [-32768, 0, 32767],
    "I": [-2 ** 31, 0, 2 ** 31 - 1],
    "J": [-2 ** 63, 0, 2 ** 63 - 1],
    "F": [0.5, -1.5, float("inf")],
    "D": [0.1, -2.25, float("-inf")],
    "Ljava/lang/String;": ["a", None, "\u2603"],
    "Ljava/lang/Object;": ["a", None, 5],
}


def ArrayMethods():
    return jclass("fixtures.ArrayMethods")


class Liar(bytes):
    """A byte buffer whose len() says more than it holds."""

    def __len__(self):
        return super(Liar, self).__len__() + 3


class Short(bytes):
    """A byte buffer whose len() says less than it holds."""

    def __len__(self):
        return super(Short, self).__len__() - 1


class ClassTest(unittest.TestCase):
    def test_class_attributes(self):
        for sig in ["Z", "B", "C", "S", "I", "J", "F", "D", "Ljava/lang/String;", "[I", "[[Ljava/lang/Object;"]:
            with self.subTest(sig=sig):
                cls = jarray(sig)
                self.assertIs(jarray(sig), cls)
                self.assertIs(type(cls), t.ArrayClass)
                self.assertIsInstance(cls, t.JavaClass)
                self.assertEqual(cls.__name__, "[" + sig)
                self.assertEqual(cls.__qualname__, "[" + sig)
                self.assertEqual(cls.__module__, "")
                Cloneable = jclass("java.lang.Cloneable")
                Serializable = jclass("java.io.Serializable")
                Object = jclass("java.lang.Object")
                self.assertEqual(cls.__bases__, (t.JavaArray, Cloneable, Serializable, Object))
                self.assertEqual(cls.__mro__[:2], (cls, t.JavaArray))
                self.assertIs(jclass("[" + sig), cls)

    def test_element_type_forms(self):
        String = jclass("java.lang.String")
        cases = [
            (java.jint, "[I"), (java.jboolean, "[Z"), (java.jchar, "[C"), (java.jdouble, "[D"),
            (String, "[Ljava/lang/String;"), (jarray("I"), "[[I"), (jarray(jarray("I")), "[[[I"),
            ("Ljava.lang.String;", "[Ljava/lang/String;"), ("[J", "[[J"),
            (jclass("java.lang.Object")().getClass(), "[Ljava/lang/Object;"),
        ]
        for element_type, name in cases:
            with self.subTest(element_type=element_type):
                self.assertEqual(jarray(element_type).__name__, name)

    def test_jarray_arguments(self):
        with self.assertRaisesRegex(TypeError, "int object does not specify a Java type"):
            jarray(5)
        with self.assertRaises(ValueError):
            jarray("Q")
        with self.assertRaises(TypeError):
            jarray()
        with self.assertRaises(TypeError):
            jarray("I", "J")
        with self.assertRaises(TypeError):
            jarray(element_type="I")
        with self.assertRaises(jclass("java.lang.NoClassDefFoundError")):
            jarray("Lno/such/Klass;")
        for cls in [int, Sized]:  # jni_sig gives None for a class that stands for no Java type
            with self.assertRaisesRegex(TypeError, "^%s does not specify a Java type$" % cls.__name__):
                jarray(cls)

    def test_jarray_docstring(self):
        self.assertEqual(jarray.__doc__, "\n".join([
            "Returns a Python class for a Java array type. The element type may be specified as any of:",
            "",
            "    * The primitive types :any:`jboolean`, :any:`jbyte`, etc.",
            "    * A Java class returned by :any:`jclass`, or by `jarray` itself.",
            "    * A `java.lang.Class` instance",
            "    * A JNI type signature",
            "    "]))

    def test_types(self):
        self.assertEqual(t.JavaArray.__module__, "java.tarnwick")
        self.assertEqual(t.JavaArray.__name__, "JavaArray")
        self.assertEqual(t.JavaArray.__bases__, (object,))
        self.assertEqual(t.ArrayClass.__module__, "java.tarnwick")
        self.assertEqual(t.ArrayClass.__bases__, (t.JavaClass,))
        self.assertIsNone(t.JavaArray.__hash__)
        self.assertNotIn("__delitem__", vars(t.JavaArray))
        self.assertIn("jarray", t.__all__)


class ConstructionTest(unittest.TestCase):
    def test_lengths(self):
        for sig, zero in ZERO.items():
            for length in [0, 1, 3]:
                with self.subTest(sig=sig, length=length):
                    a = jarray(sig)(length)
                    self.assertIsInstance(a, t.JavaArray)
                    self.assertIsInstance(a, jclass("java.lang.Object"))
                    self.assertEqual(len(a), length)
                    self.assertEqual(a._tarnwick_len, length)
                    self.assertIsNone(a._tarnwick_real_obj)
                    self.assertIsInstance(a._tarnwick_this, t.GlobalRef)
                    self.assertEqual([a[i] for i in range(length)], [zero] * length)

    def test_values(self):
        for sig, values in VALUES.items():
            for make in [list, tuple, iter_with_len]:
                with self.subTest(sig=sig, make=make.__name__):
                    a = jarray(sig)(make(values))
                    self.assertEqual(len(a), len(values))
                    for got, expected in zip(list(a), values):
                        self.assertIs(type(got), type(expected))
                        self.assertEqual(got, expected)

    def test_keyword_and_argument_count(self):
        self.assertEqual(len(jarray("I")(length_or_value=4)), 4)
        self.assertEqual(list(jarray("I")(length_or_value=[1, 2])), [1, 2])
        with self.assertRaises(TypeError):
            jarray("I")()
        with self.assertRaises(TypeError):
            jarray("I")(1, 2)
        with self.assertRaises(TypeError):
            jarray("I")(3, length_or_value=3)
        with self.assertRaises(TypeError):
            jarray("I")(lengthx=3)

    def test_bool_is_a_length(self):
        a = jarray("I")(True)
        self.assertEqual(len(a), 1)
        self.assertEqual(a[0], 0)
        with self.assertRaisesRegex(TypeError, "^Cannot convert bool object to int$"):
            jarray("I")([True])

    def test_bad_lengths(self):
        with self.assertRaisesRegex(OverflowError, "value too large to convert to int32_t"):
            jarray("I")(2 ** 31)
        for sig in ["I", "B", "Ljava/lang/String;"]:
            with self.subTest(sig=sig):
                with self.assertRaises(jclass("java.lang.NegativeArraySizeException")) as caught:
                    jarray(sig)(-1)
                self.assertIsInstance(caught.exception, Exception)
        self.assertEqual(len(jarray("I")(2)), 2)  # the VM is fine afterwards
        with self.assertRaises(TypeError):
            jarray("I")(object())
        with self.assertRaises(TypeError):
            jarray("I")(None)

    def test_value_shorter_than_its_len(self):
        for sig in ["I", "B", "Ljava/lang/String;"]:
            with self.subTest(sig=sig):
                with self.assertRaisesRegex(ValueError, "yielded 2 items, fewer than its length 5"):
                    jarray(sig)(Sized(["a", "b"] if sig.startswith("L") else [1, 2], 5))

    def test_value_longer_than_its_len(self):
        AIOOBE = jclass("java.lang.ArrayIndexOutOfBoundsException")
        for sig, items in [("I", [1, 2, 3]), ("Ljava/lang/String;", ["a", "b", "c"])]:
            with self.subTest(sig=sig):
                with self.assertRaises(AIOOBE):
                    jarray(sig)(Sized(items, 2))

    def test_element_errors(self):
        cases = [
            ("B", [255], OverflowError, "value too large to convert to int8_t"),
            ("S", [2 ** 15], OverflowError, "value too large to convert to int16_t"),
            ("I", [2 ** 31], OverflowError, "value too large to convert to int32_t"),
            ("J", [2 ** 63], OverflowError, ""),
            ("F", [1e39], OverflowError, "value too large to convert to float"),
            ("C", ["\U0001F600"], TypeError, "Cannot convert non-BMP character to char"),
            ("I", ["1"], TypeError, "Cannot convert str object to int"),
            ("B", "ab", TypeError, "Cannot convert str object to byte"),
            ("Ljava/lang/String;", [5], TypeError, "Cannot convert int object to java.lang.String"),
        ]
        for sig, value, error, text in cases:
            with self.subTest(sig=sig, value=value):
                with self.assertRaisesRegex(error, text):
                    jarray(sig)(value)

    def test_float_precision(self):
        self.assertEqual(jarray("F")([0.1])[0], 0.10000000149011612)
        nan = jarray("F")([float("nan")])[0]
        self.assertTrue(math.isnan(nan))

    def test_arrays_of_arrays(self):
        a = jarray("[I")([[1, 2], [3]])
        self.assertEqual(len(a), 2)
        self.assertIs(type(a[0]), jarray("I"))
        self.assertEqual(list(a[0]), [1, 2])
        self.assertEqual(list(a[1]), [3])
        inner = jarray("I")([7])
        b = jarray("[I")([inner, None])
        self.assertEqual(b[0], inner)
        self.assertIsNone(b[1])
        self.assertEqual(ArrayMethods().describeGrid(a), "[[1, 2], [3]]")
        with self.assertRaises(TypeError):
            jarray("[I")([5])

    def test_arrays_of_strings(self):
        a = jarray("Ljava/lang/String;")(["a", None, "\u00e9\U0001F600"])
        self.assertEqual(list(a), ["a", None, "\u00e9\U0001F600"])
        self.assertEqual(ArrayMethods().join(jarray("Ljava/lang/String;")(["x", "y"])), "x,y")


class Sized(object):
    """An iterable whose len() is given apart from its items."""

    def __init__(self, items, length):
        self.items = items
        self.length = length

    def __len__(self):
        return self.length

    def __iter__(self):
        return iter(self.items)


def iter_with_len(values):
    return Sized(values, len(values))


class ByteConstructionTest(unittest.TestCase):
    def test_single_copy_sources(self):
        raw = b"\x00\x7f\x80\xff"
        expected = [0, 127, -128, -1]
        sources = [raw, bytearray(raw), memoryview(raw), array.array("B", raw), memoryview(raw).cast("c")]
        for source in sources:
            with self.subTest(source=type(source).__name__):
                self.assertEqual(list(jarray("B")(source)), expected)

    def test_element_by_element_sources(self):
        self.assertEqual(list(jarray("B")(array.array("b", [-1, 5]))), [-1, 5])
        self.assertEqual(list(jarray("B")([0, 127, -128, -1])), [0, 127, -128, -1])
        self.assertEqual(list(jarray("B")(array.array("h", [1, -2]))), [1, -2])

    def test_strided_buffer(self):
        view = memoryview(bytes(range(10)))[::2]
        self.assertEqual(list(jarray("B")(view)), [0, 2, 4, 6, 8])
        self.assertEqual(list(jarray("B")(memoryview(bytes(range(10)))[::-3])), [9, 6, 3, 0])

    def test_buffer_shorter_than_len(self):
        with self.assertRaisesRegex(ValueError, "yielded 2 items, fewer than its length 5"):
            jarray("B")(Liar(b"\x01\x02"))

    def test_buffer_longer_than_len(self):
        with self.assertRaises(jclass("java.lang.ArrayIndexOutOfBoundsException")):
            jarray("B")(Short(b"\x01\x02\x03"))

    def test_large_round_trip(self):
        data = bytes(range(256)) * 4096
        a = jarray("B")(data)
        self.assertEqual(len(a), len(data))
        self.assertEqual(bytes(a), data)
        self.assertEqual(a[255], -1)


class ElementAccessTest(unittest.TestCase):
    def setUp(self):
        self.a = jarray("I")([10, 20, 30])

    def test_read_write(self):
        self.a[1] = 21
        self.a[True] = 22
        self.assertEqual(self.a[1], 22)
        self.assertEqual(self.a[False], 10)
        self.a[2] = java.jint(5)
        self.assertEqual(list(self.a), [10, 22, 5])

    def test_key_errors(self):
        cases = [(-1, IndexError, "^-1$"), (3, IndexError, "^3$"), (2 ** 70, IndexError, "^%d$" % 2 ** 70),
                 (-2 ** 70, IndexError, ""),
                 (slice(0, 1), TypeError, "^jarray does not support slice syntax$"),
                 (slice(None), TypeError, "^jarray does not support slice syntax$"),
                 ("0", TypeError, "^str object is not a valid index$"),
                 (1.0, TypeError, "^float object is not a valid index$"),
                 (None, TypeError, "^NoneType object is not a valid index$")]
        for key, error, text in cases:
            with self.subTest(key=key, op="get"):
                with self.assertRaisesRegex(error, text):
                    self.a[key]
            with self.subTest(key=key, op="set"):
                with self.assertRaisesRegex(error, text):
                    self.a[key] = 1
        self.assertEqual(list(self.a), [10, 20, 30])

    def test_empty(self):
        for a in [jarray("I")(0), jarray("I")([]), jarray("Ljava/lang/String;")(())]:
            with self.assertRaisesRegex(IndexError, "^0$"):
                a[0]

    def test_failed_write_leaves_element(self):
        with self.assertRaises(OverflowError):
            self.a[0] = 2 ** 31
        with self.assertRaises(TypeError):
            self.a[0] = "x"
        with self.assertRaises(TypeError):
            self.a[0] = True
        self.assertEqual(self.a[0], 10)

    def test_delete(self):
        with self.assertRaises(AttributeError):
            del self.a[0]
        self.assertEqual(len(self.a), 3)

    def test_writes_of_every_kind(self):
        for sig, values in VALUES.items():
            with self.subTest(sig=sig):
                a = jarray(sig)(len(values))
                for i, v in enumerate(values):
                    a[i] = v
                self.assertEqual(list(a), values)

    def test_primitive_wrappers(self):
        b = jarray("B")(1)
        b[0] = java.jbyte(-3)
        self.assertEqual(b[0], -3)
        c = jarray("C")(1)
        c[0] = java.jchar("q")
        self.assertEqual(c[0], "q")

    def test_object_view_of_string_array(self):
        strings = ArrayMethods().stringsAsObjects()
        self.assertIs(type(strings), jarray("Ljava/lang/String;"))
        view = jarray("Ljava/lang/Object;")(instance=strings._tarnwick_this)  # what cast does
        self.assertIs(view._tarnwick_real_obj, strings)
        self.assertIs(type(view), jarray("Ljava/lang/Object;"))
        self.assertEqual(list(view), ["x", "y"])
        with self.assertRaisesRegex(TypeError, "Cannot convert int object to java.lang.String"):
            view[0] = 5
        view[0] = "z"
        self.assertEqual(strings[0], "z")

    def test_object_array_holds_anything(self):
        objects = jarray("Ljava/lang/Object;")(["a"])
        objects[0] = 5
        self.assertEqual(objects[0], 5)
        objects[0] = jarray("I")([1])
        self.assertEqual(list(objects[0]), [1])


class SequenceTest(unittest.TestCase):
    def test_iteration(self):
        a = jarray("I")([1, 2, 3])
        self.assertEqual(list(a), [1, 2, 3])
        self.assertEqual(tuple(a), (1, 2, 3))
        x, y, z = a
        self.assertEqual((x, y, z), (1, 2, 3))
        self.assertEqual(list(reversed(a)), [3, 2, 1])
        self.assertEqual([v for v in a], [1, 2, 3])
        self.assertEqual(list(enumerate(a)), [(0, 1), (1, 2), (2, 3)])
        target = [0] * 5
        target[1:4] = a
        self.assertEqual(target, [0, 1, 2, 3, 0])
        self.assertEqual(sum(a), 6)
        self.assertEqual(sorted(jarray("Ljava/lang/String;")(["b", "a"])), ["a", "b"])

    def test_contains(self):
        a = jarray("I")([1, 2, 3])
        self.assertIn(2, a)
        self.assertIn(2.0, a)
        self.assertNotIn(4, a)
        self.assertNotIn("2", a)
        s = jarray("Ljava/lang/String;")(["a", None])
        self.assertIn(None, s)
        self.assertIn("a", s)

    def test_truth(self):
        self.assertFalse(jarray("I")(0))
        self.assertFalse(jarray("Ljava/lang/String;")([]))
        self.assertTrue(jarray("I")(1))
        self.assertTrue(jarray("Ljava/lang/String;")([None]))
        self.assertTrue(jarray("Z")([False]))

    def test_hash(self):
        for a in [jarray("I")([1]), jarray("I")(0), jarray("Ljava/lang/String;")(["a"])]:
            with self.assertRaises(TypeError):
                hash(a)
            with self.assertRaises(TypeError):
                {a}
            with self.assertRaises(TypeError):
                {a: 1}

    def test_equality(self):
        a = jarray("I")([1, 2])
        for other in [[1, 2], (1, 2), [1.0, 2.0], jarray("I")([1, 2]), jarray("J")([1, 2]), a]:
            with self.subTest(other=other):
                self.assertTrue(a == other)
                self.assertFalse(a != other)
                self.assertTrue(other == a)
        for other in [[1, 2, 3], [2, 1], [1], [], 5, None, "ab", object(), jarray("I")([1, 3])]:
            with self.subTest(other=other):
                self.assertFalse(a == other)
                self.assertTrue(a != other)
                self.assertFalse(other == a)
        self.assertEqual(jarray("C")("ab"), "ab")
        self.assertEqual(jarray("I")(0), [])
        self.assertEqual(a.__eq__(5), NotImplemented)
        self.assertEqual(a.__eq__([object(), 2]), False)

    def test_equality_compares_every_pair(self):
        seen = []

        class Probe(object):
            def __init__(self, v):
                self.v = v

            def __eq__(self, other):
                seen.append(self.v)
                return self.v == other

        a = jarray("I")([1, 2, 3])
        self.assertFalse(a == [Probe(0), Probe(2), Probe(3)])
        self.assertEqual(seen, [0, 2, 3])

    def test_equality_length_mismatch_reads_nothing(self):
        class NoIter(object):
            def __len__(self):
                return 7

            def __iter__(self):
                raise AssertionError("iterated")

        self.assertFalse(jarray("I")([1]) == NoIter())

    def test_concatenation(self):
        a = jarray("I")([1, 2])
        self.assertEqual(a + [3], [1, 2, 3])
        self.assertIs(type(a + [3]), list)
        self.assertEqual([0] + a, [0, 1, 2])
        self.assertEqual((0,) + a, [0, 1, 2])
        self.assertEqual(a + a, [1, 2, 1, 2])
        self.assertEqual(a + (x for x in [9]), [1, 2, 9])
        self.assertEqual("xy" + jarray("C")("ab"), ["x", "y", "a", "b"])
        with self.assertRaises(TypeError):
            a + 5
        with self.assertRaises(TypeError):
            5 + a
        b = a
        b += [3]
        self.assertEqual(b, [1, 2, 3])
        self.assertIs(type(b), list)
        self.assertEqual(list(a), [1, 2])

    def test_text(self):
        cases = [
            (jarray("I")([1, 2, 3]), "jarray('I')([1, 2, 3])"),
            (jarray("I")([]), "jarray('I')([])"),
            (jarray("Ljava/lang/String;")(["it's", None]), "jarray('Ljava/lang/String;')(['it's', None])"),
            (jarray("C")("ab"), "jarray('C')(['a', 'b'])"),
            (jarray("Z")([True, False]), "jarray('Z')([True, False])"),
            (jarray("[I")([[1, 2], [3]]), "jarray('[I')([[1, 2], [3]])"),
            (jarray("D")([0.5]), "jarray('D')([0.5])"),
            (jarray("B")(b"\xff"), "jarray('B')([-1])"),
        ]
        for a, text in cases:
            with self.subTest(text=text):
                self.assertEqual(repr(a), text)
                self.assertEqual(str(a), text)


class BytesTest(unittest.TestCase):
    def setUp(self):
        self.b = jarray("B")([1, -1])

    def test_export(self):
        self.assertEqual(bytes(self.b), b"\x01\xff")
        self.assertEqual(self.b.__bytes__(1), b"\xff")
        self.assertEqual(self.b.__bytes__(0, 1), b"\x01")
        self.assertEqual(self.b.__bytes__(1, 0), b"")
        self.assertEqual(self.b.__bytes__(2), b"")
        self.assertEqual(self.b.__bytes__(offset=1, length=1), b"\xff")
        self.assertEqual(self.b.__bytes__(None, None), b"\x01\xff")
        self.assertEqual(bytes(jarray("B")(0)), b"")
        self.assertEqual(list(self.b), [1, -1])  # unchanged

    def test_range_errors(self):
        cases = [((-1,), IndexError), ((3,), IndexError), ((0, 3), IndexError), ((1, 2), IndexError),
                 ((2, 1), IndexError), ((0, -1), ValueError), ((1, -2), ValueError), ((2 ** 70,), IndexError),
                 ((0, 2 ** 70), IndexError), ((-2 ** 70, 1), IndexError), ((0, -2 ** 70), ValueError),
                 ((0.5,), TypeError), ((0, 1.0), TypeError), (("0",), TypeError)]
        for args, error in cases:
            with self.subTest(args=args):
                with self.assertRaises(error):
                    self.b.__bytes__(*args)

    def test_other_element_types(self):
        cases = [("I", "int[]"), ("Ljava/lang/String;", "java.lang.String[]"), ("[B", "byte[][]"),
                 ("Z", "boolean[]")]
        for sig, name in cases:
            with self.subTest(sig=sig):
                text = "^" + re.escape("Cannot call __bytes__ on %s, only on byte[]" % name) + "$"
                with self.assertRaisesRegex(TypeError, text):
                    bytes(jarray(sig)(1))

    def test_argument_count(self):
        with self.assertRaises(TypeError):
            self.b.__bytes__(0, 1, 2)
        with self.assertRaises(TypeError):
            self.b.__bytes__(size=1)


class JavaSideTest(unittest.TestCase):
    def test_results_of_every_kind(self):
        A = ArrayMethods()
        cases = [
            (A.flags, "[Z", [True, False, True]),
            (A.signedBytes, "[B", [0, 127, -128, -1]),
            (A.chars, "[C", ["a", "\u00e9", "\ud800"]),
            (A.shorts, "[S", [-32768, 32767]),
            (A.longs, "[J", [-2 ** 63, 2 ** 63 - 1]),
            (A.floats, "[F", [0.10000000149011612, -1.5]),
            (A.doubles, "[D", [0.1, -1.5]),
            (A.words, "[Ljava/lang/String;", ["it's", None, "b"]),
            (A.empty, "[I", []),
        ]
        for method, sig, values in cases:
            with self.subTest(sig=sig):
                a = method()
                self.assertIs(type(a), jarray(sig[1:]))
                self.assertEqual(len(a), len(values))
                self.assertEqual(list(a), values)
        self.assertIsNone(A.nothing())
        self.assertFalse(A.empty())
        self.assertEqual(bytes(A.signedBytes()), b"\x00\x7f\x80\xff")

    def test_nested_and_mixed(self):
        A = ArrayMethods()
        grid = A.grid()
        self.assertIs(type(grid), jarray("[I"))
        self.assertEqual(list(grid[0]), [1, 2])
        self.assertIsNone(grid[2])
        self.assertEqual(repr(grid), "jarray('[I')([[1, 2], [3], None])")
        mixed = A.mixed()
        self.assertEqual(list(mixed)[:3], ["s", 7, None])
        self.assertIs(type(mixed[3]), jarray("I"))

    def test_arguments(self):
        A = ArrayMethods()
        self.assertEqual(A.sum(jarray("I")([1, 2, 3])), 6)
        self.assertEqual(A.sum([4, 5]), 9)
        self.assertEqual(A.length(jarray("D")(4)), 4)
        self.assertEqual(A.describeBytes(jarray("B")(b"\x01\xff")), "[1, -1]")
        self.assertEqual(A.describeBytes(b"\x02\xfe"), "[2, -2]")
        self.assertEqual(A.describeChars(jarray("C")("h\u00e9")), "h\u00e9")

    def test_java_changes_are_seen(self):
        A = ArrayMethods()
        a = jarray("I")([1, 2])
        A.increment(a)
        self.assertEqual(list(a), [2, 3])
        shared = A.shared
        before = shared[0]
        A.bumpShared()
        self.assertEqual(shared[0], before + 1)

    def test_wrapping_identity(self):
        A = ArrayMethods()
        a = jarray("I")([1, 2])
        self.assertIs(A.echo(a), a)
        self.assertTrue(A.same(a, a))
        r = A.range(5)
        self.assertEqual(len(r), 5)
        self.assertEqual(r._tarnwick_len, 5)
        self.assertEqual(list(r), [0, 1, 2, 3, 4])

    def test_threads(self):
        shared = jarray("I")(64)
        errors = []

        def work(k):
            try:
                own = jarray("Ljava/lang/String;")(["t%d" % k] * 50)
                for i in range(200):
                    shared[k] = i
                    assert shared[k] == i
                    assert own[i % 50] == "t%d" % k
                    assert list(ArrayMethods().range(3)) == [0, 1, 2]
            except BaseException as e:  # reported by the main thread
                errors.append(e)

        threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        self.assertEqual(errors, [])
        self.assertEqual(list(shared)[:8], [199] * 8)

    def test_wrap_existing_reference(self):
        a = jarray("I")([4, 5])
        b = jarray("I")(instance=a._tarnwick_this)
        self.assertIs(b, a)
        with self.assertRaises(TypeError):
            jarray("J")(instance=a._tarnwick_this)


if __name__ == "__main__":
    unittest.main()
