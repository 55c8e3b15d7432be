"""The version-dependent names the bridge reads, for Python 3 only."""

import builtins as _builtins
import functools as _functools
import sys as _sys
import types as _types

PY2 = False
PY3 = True

string_types = (str,)
integer_types = (int,)
class_types = (type,)
text_type = str
binary_type = bytes

unichr = chr

# Names that moved between Python versions, reachable both as attributes
# and as the importable module "<this module>.moves".
moves = _types.ModuleType(__name__ + ".moves",
                          "Names that moved between Python versions.")
moves.builtins = _builtins
moves.zip = zip
moves.map = map
moves.filter = filter
moves.range = range
moves.input = input
moves.reduce = _functools.reduce
_sys.modules[moves.__name__] = moves


def reraise(tp, value, tb=None):
    """Raise ``value`` (or a new ``tp()`` when it is None) with traceback ``tb``."""
    try:
        if value is None:
            value = tp()
        if value.__traceback__ is not tb:
            raise value.with_traceback(tb)
        raise value
    finally:
        # Drop the frame's references so the traceback does not keep them.
        value = None
        tb = None


def with_metaclass(meta, *bases):
    """A base for a class statement that makes the class with ``meta``.

    The class statement calls the returned temporary class's metaclass,
    which calls ``meta(name, bases, namespace)`` with the given ``bases``
    in place of the temporary class.
    """

    class _Bridge(meta):
        def __new__(mcls, name, this_bases, namespace):
            return meta(name, bases, namespace)

        @classmethod
        def __prepare__(mcls, name, this_bases):
            return meta.__prepare__(name, bases)

    return type.__new__(_Bridge, "temporary_class", (), {})


def add_metaclass(meta):
    """Class decorator that re-creates the class with metaclass ``meta``."""

    def decorate(cls):
        namespace = dict(cls.__dict__)
        slots = namespace.get("__slots__")
        if slots is not None:
            if isinstance(slots, str):
                slots = [slots]
            for slot in slots:
                namespace.pop(slot)
        namespace.pop("__dict__", None)
        namespace.pop("__weakref__", None)
        namespace["__qualname__"] = cls.__qualname__
        return meta(cls.__name__, cls.__bases__, namespace)

    return decorate
