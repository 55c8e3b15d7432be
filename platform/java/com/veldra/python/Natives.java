package com.veldra.python;

import java.io.File;
import java.lang.invoke.MethodHandles;
import java.lang.reflect.Constructor;
import java.lang.reflect.InvocationHandler;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.net.URL;
import java.util.concurrent.ConcurrentHashMap;

/**
 * The native layer that lets Java call Python: libtarnwick_platform.so,
 * taken from the system property {@code com.veldra.python.native} when it
 * is set, else from the folder of the jar these classes come from.
 * Without it the classes still load; calls into Python then fail.
 */
final class Natives {
    static final String PROPERTY = "com.veldra.python.native";
    static final String LIBRARY = "libtarnwick_platform.so";

    /** Thrown by the native layer when the Python class does not define the method. */
    static final class Undefined extends Error {
        private static final long serialVersionUID = 1L;

        Undefined() {
            super("method not defined in Python", null, false, false);
        }
    }

    static final Undefined UNDEFINED = new Undefined();

    private static final Throwable LOAD_ERROR = load();

    private Natives() {
    }

    private static Throwable load() {
        try {
            String path = System.getProperty(PROPERTY);
            if (path == null) {
                URL location = Natives.class.getProtectionDomain().getCodeSource().getLocation();
                path = new File(new File(location.toURI()).getParentFile(), LIBRARY).getPath();
            }
            System.load(path);
            return null;
        } catch (Throwable e) {
            return e;
        }
    }

    static boolean loaded() {
        return LOAD_ERROR == null;
    }

    static IllegalStateException notLoaded() {
        return new IllegalStateException("the Python native layer is not loaded: " + LOAD_ERROR, LOAD_ERROR);
    }

    /** Gives back the references of the first n handle addresses; nothing without the native layer. */
    static void release(long[] addrs, int n) {
        if (loaded()) {
            releaseNative(addrs, n);
        }
    }

    private static native void releaseNative(long[] addrs, int n);

    /**
     * Calls the Python method of the object behind a dynamic proxy (through
     * its handler) or a static proxy (handler null), and returns its result
     * converted for the method's return type, boxed for a primitive type.
     *
     * @throws Undefined when the Python class does not define the method
     */
    static Object invoke(PyInvocationHandler handler, Object self, CallInfo info, Object[] args) {
        if (!loaded()) {
            throw notLoaded();
        }
        switch (info.kind) {
            case 'Z':
                return invokeLong(handler, self, info, args) != 0;
            case 'B':
                return (byte) invokeLong(handler, self, info, args);
            case 'C':
                return (char) invokeLong(handler, self, info, args);
            case 'S':
                return (short) invokeLong(handler, self, info, args);
            case 'I':
                return (int) invokeLong(handler, self, info, args);
            case 'J':
                return invokeLong(handler, self, info, args);
            case 'F':
                return (float) invokeDouble(handler, self, info, args);
            case 'D':
                return invokeDouble(handler, self, info, args);
            default:
                return invokeObject(handler, self, info, args);
        }
    }

    /** Makes the Python object of a static proxy object made by Java and runs its __init__. */
    static void construct(Object self, CallInfo info, Object[] args) {
        if (!loaded()) {
            throw notLoaded();
        }
        constructNative(self, info, args);
    }

    private static native void constructNative(Object self, CallInfo info, Object[] args);

    // Results of the primitive kinds come back unboxed, range-checked for the
    // kind, and are narrowed and boxed here.
    private static native Object invokeObject(PyInvocationHandler handler, Object self, CallInfo info, Object[] args);

    private static native long invokeLong(PyInvocationHandler handler, Object self, CallInfo info, Object[] args);

    private static native double invokeDouble(PyInvocationHandler handler, Object self, CallInfo info,
                                              Object[] args);

    // ---- Default methods -------------------------------------------------------

    private static final Method INVOKE_DEFAULT = findInvokeDefault();

    private static Method findInvokeDefault() {
        try {
            return InvocationHandler.class.getMethod("invokeDefault", Object.class, Method.class, Object[].class);
        } catch (NoSuchMethodException e) {
            return null;  // before Java 16
        }
    }

    /** Runs the Java body of a default interface method on a proxy object. */
    static Object invokeDefault(Object proxy, Method method, Object[] args) throws Throwable {
        try {
            if (INVOKE_DEFAULT != null) {
                return INVOKE_DEFAULT.invoke(null, proxy, method, args);
            }
            Class<?> declaring = method.getDeclaringClass();
            Constructor<MethodHandles.Lookup> c =
                MethodHandles.Lookup.class.getDeclaredConstructor(Class.class, int.class);
            c.setAccessible(true);
            return c.newInstance(declaring, MethodHandles.Lookup.PRIVATE)
                .unreflectSpecial(method, declaring).bindTo(proxy)
                .invokeWithArguments(args == null ? new Object[0] : args);
        } catch (InvocationTargetException e) {
            throw e.getCause();
        }
    }

    // ---- What the native layer needs of a Java method, found once ---------------

    static final class CallInfo {
        private static final ConcurrentHashMap<Method, CallInfo> BY_METHOD = new ConcurrentHashMap<>();

        final Method method;  // null for a static proxy method
        final String name;
        final String returnSig;
        final char kind;  // first letter of returnSig, "L" for arrays too
        final Class<?>[] exceptionTypes;
        // Interned Python strings for name and returnSig, set by the native layer.
        long pyName;
        long pySig;

        CallInfo(String name, String returnSig, Class<?>[] exceptionTypes, Method method) {
            this.method = method;
            this.name = name;
            this.returnSig = returnSig;
            char first = returnSig.charAt(0);
            this.kind = first == '[' ? 'L' : first;
            this.exceptionTypes = exceptionTypes;
        }

        static CallInfo of(Method m) {
            CallInfo info = BY_METHOD.get(m);
            if (info == null) {
                info = new CallInfo(m.getName(), Reflector.signature(m.getReturnType()), m.getExceptionTypes(), m);
                CallInfo earlier = BY_METHOD.putIfAbsent(m, info);
                if (earlier != null) {
                    info = earlier;
                }
            }
            return info;
        }
    }
}
