"""Wrappers that pin a Python value to one Java primitive type.

A wrapper is passed where Python's own types are ambiguous: ``jshort(5)``
selects a ``short`` overload, ``jchar("x")`` a ``char`` one.  Each class
carries its JNI letter in ``sig`` and its Java name in ``name``; each
instance holds the checked ``value``.
"""

import math
import operator

__all__ = [
    "Primitive", "NumericPrimitive", "IntPrimitive", "FloatPrimitive",
    "jboolean", "jbyte", "jchar", "jshort", "jint", "jlong",
    "jfloat", "jdouble", "jvoid",
    "primitives_by_name", "primitives_by_sig",
]

# Largest finite float32, as a double.
FLOAT32_MAX = 3.4028234663852886e38


class Primitive(object):
    """Base of every primitive wrapper; the abstract bases have no type."""

    __slots__ = ("value",)
    sig = None
    name = None

    def __init__(self, value):
        if self.sig is None:
            raise TypeError("{} is abstract and cannot be instantiated"
                            .format(type(self).__name__))
        # Set once, past the __setattr__ that keeps wrappers immutable.
        _set_value(self, self._check(value))

    @classmethod
    def _check(cls, value):
        raise NotImplementedError

    def __repr__(self):
        return "{}({!r})".format(type(self).__name__, self.value)

    def __eq__(self, other):
        if type(other) is not type(self):
            return NotImplemented
        return self.value == other.value

    def __ne__(self, other):
        result = self.__eq__(other)
        return result if result is NotImplemented else not result

    def __hash__(self):
        return hash((type(self), self.value))

    def __setattr__(self, name, value):
        # Set once by __init__; a wrapper never changes afterwards.
        if hasattr(self, "value") or name != "value":
            raise AttributeError("{} object is immutable"
                                 .format(type(self).__name__))
        object.__setattr__(self, name, value)

    def __delattr__(self, name):
        raise AttributeError("{} object is immutable"
                             .format(type(self).__name__))

    def __reduce__(self):
        return (type(self), (self.value,))


class jboolean(Primitive):
    __slots__ = ()
    sig = "Z"
    name = "boolean"

    @classmethod
    def _check(cls, value):
        if not isinstance(value, bool):
            raise TypeError("jboolean takes a bool, not {}"
                            .format(type(value).__name__))
        return value


class jchar(Primitive):
    __slots__ = ()
    sig = "C"
    name = "char"

    @classmethod
    def _check(cls, value):
        if not isinstance(value, str):
            raise TypeError("jchar takes a str, not {}"
                            .format(type(value).__name__))
        if len(value) != 1:
            raise ValueError("jchar takes a single character, not {} "
                             "characters".format(len(value)))
        if ord(value) > 0xFFFF:
            raise ValueError("jchar cannot hold the non-BMP character {!r}"
                             .format(value))
        return value


class jvoid(Primitive):
    """The type of a method that returns nothing; it has no values."""

    __slots__ = ()
    sig = "V"
    name = "void"

    def __init__(self, *args, **kwargs):
        raise TypeError("jvoid has no values and cannot be instantiated")


class NumericPrimitive(Primitive):
    __slots__ = ()


class IntPrimitive(NumericPrimitive):
    __slots__ = ()
    bits = None
    low = high = None

    def __init__(self, value):
        # The common case in short: an int in range for a concrete type.
        low = self.low
        if low is not None and type(value) is int and low <= value <= self.high:
            _set_value(self, value)
        else:
            Primitive.__init__(self, value)

    @classmethod
    def _check(cls, value):
        if type(value) is int and cls.low <= value <= cls.high:
            return value
        if isinstance(value, bool):
            raise TypeError("{} takes an int, not bool".format(cls.__name__))
        try:
            value = operator.index(value)
        except TypeError:
            raise TypeError("{} takes an int, not {}"
                            .format(cls.__name__, type(value).__name__))
        limit = 1 << (cls.bits - 1)
        if not -limit <= value < limit:
            raise OverflowError("{} is out of range for {} ({} to {})"
                                .format(value, cls.name, -limit, limit - 1))
        return value


class jbyte(IntPrimitive):
    __slots__ = ()
    sig = "B"
    name = "byte"
    bits = 8
    low, high = -(1 << 7), (1 << 7) - 1


class jshort(IntPrimitive):
    __slots__ = ()
    sig = "S"
    name = "short"
    bits = 16
    low, high = -(1 << 15), (1 << 15) - 1


class jint(IntPrimitive):
    __slots__ = ()
    sig = "I"
    name = "int"
    bits = 32
    low, high = -(1 << 31), (1 << 31) - 1


class jlong(IntPrimitive):
    __slots__ = ()
    sig = "J"
    name = "long"
    bits = 64
    low, high = -(1 << 63), (1 << 63) - 1


class FloatPrimitive(NumericPrimitive):
    __slots__ = ()

    @classmethod
    def _check(cls, value):
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise TypeError("{} takes a float or an int, not {}"
                            .format(cls.__name__, type(value).__name__))
        # float() raises OverflowError for an int beyond the double range.
        return float(value)


class jfloat(FloatPrimitive):
    __slots__ = ()
    sig = "F"
    name = "float"

    @classmethod
    def _check(cls, value):
        value = super(jfloat, cls)._check(value)
        # The value is kept at double precision; only its range is checked.
        if math.isfinite(value) and abs(value) > FLOAT32_MAX:
            raise OverflowError("{!r} is out of range for float"
                                .format(value))
        return value


class jdouble(FloatPrimitive):
    __slots__ = ()
    sig = "D"
    name = "double"


_set_value = Primitive.value.__set__

# Ordered as the JNI letters are usually listed; void last.
primitives_by_name = {}
primitives_by_sig = {}
for _cls in (jboolean, jbyte, jchar, jshort, jint, jlong, jfloat, jdouble,
             jvoid):
    primitives_by_name[_cls.name] = _cls
    primitives_by_sig[_cls.sig] = _cls
del _cls
