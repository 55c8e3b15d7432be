package com.veldra.python;

/**
 * What a generated static proxy class uses to reach its Python object.
 *
 * The class keeps one {@link Signature} per Java method and constructor in
 * a static field, made by {@link #method} or {@link #constructor}. A method
 * body returns {@link #invoke} of its arguments, cast to its return type
 * (primitive results come boxed); a constructor that Java code calls, after
 * its {@code super(...)} call, passes its arguments to {@link #construct},
 * which creates the Python object and runs its {@code __init__}. The
 * constructor taking a {@link PyCtorMarker} does neither: Python calls it
 * for an object it has already made.
 */
public final class StaticProxySupport {
    private StaticProxySupport() {
    }

    /** What the native layer needs of one generated method or constructor. */
    public static final class Signature {
        final Natives.CallInfo info;

        private Signature(Natives.CallInfo info) {
            this.info = info;
        }
    }

    /**
     * @param name the Python method to call
     * @param returnType the Java return type, {@code void.class} for none
     * @param exceptionTypes the checked exceptions the method declares
     */
    public static Signature method(String name, Class<?> returnType, Class<?>... exceptionTypes) {
        if (name == null || returnType == null) {
            throw new NullPointerException(name == null ? "name" : "returnType");
        }
        return new Signature(
            new Natives.CallInfo(name, Reflector.signature(returnType), exceptionTypes.clone(), null));
    }

    /** A constructor: its Python side is {@code __init__}. */
    public static Signature constructor(Class<?>... exceptionTypes) {
        return method("__init__", void.class, exceptionTypes);
    }

    /**
     * Calls the Python method of self's Python object; the result converted
     * for the method's return type, boxed for a primitive type.
     *
     * @throws AbstractMethodError when the Python class does not define the method
     */
    public static Object invoke(StaticProxy self, Signature method, Object... args) {
        check(self, method);
        try {
            return Natives.invoke(null, self, method.info, args);
        } catch (Natives.Undefined e) {
            throw new AbstractMethodError(
                self.getClass().getName() + "." + method.info.name + " is not implemented by its Python class");
        }
    }

    /**
     * Creates the Python object of a Java object that Java code has just
     * made, and calls its {@code __init__} with the arguments.
     */
    public static void construct(StaticProxy self, Signature constructor, Object... args) {
        check(self, constructor);
        Natives.construct(self, constructor.info, args);
    }

    private static void check(StaticProxy self, Signature signature) {
        if (self == null || signature == null) {
            throw new NullPointerException(self == null ? "self" : "signature");
        }
    }
}
