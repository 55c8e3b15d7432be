"""Python side of the Java bridge.

Importing this package is cheap: it defines the primitive wrappers and
their tables only.  The bridge itself is the submodule ``java.tarnwick``;
the VM settings live in ``java.config``.
"""

from .primitive import (
    Primitive, NumericPrimitive, IntPrimitive, FloatPrimitive,
    jboolean, jbyte, jchar, jshort, jint, jlong, jfloat, jdouble, jvoid,
    primitives_by_name, primitives_by_sig,
)

__all__ = [
    "Primitive", "NumericPrimitive", "IntPrimitive", "FloatPrimitive",
    "jboolean", "jbyte", "jchar", "jshort", "jint", "jlong",
    "jfloat", "jdouble", "jvoid",
    "primitives_by_name", "primitives_by_sig",
]
