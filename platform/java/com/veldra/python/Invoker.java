package com.veldra.python;

import java.lang.annotation.Annotation;
import java.lang.reflect.Constructor;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;

/**
 * Calls methods that look at the Java frame calling them (Class.forName,
 * Logger.getLogger, ServiceLoader.load ...). A call through JNI from a
 * thread with no Java frame has no caller; through here the caller is this
 * class, which the application class loader loads, as for application code.
 *
 * Each invokeX calls a method whose result type is X and gives the result
 * unboxed. The method's own exception is thrown as it is.
 */
public final class Invoker {
    private Invoker() {
    }

    /**
     * The method to call from here for m: when the VM treats m as
     * caller-sensitive (it honours the mark only on classes of the boot and
     * platform loaders) and no other class can override it (a call by
     * reflection is always virtual), a copy of m that this class may call
     * without access checks; null otherwise.
     */
    public static Method forCaller(Method m) {
        if (!isVmClass(m.getDeclaringClass()) || !isMarked(m) || !isFixed(m)) {
            return null;
        }
        for (Method copy : m.getDeclaringClass().getDeclaredMethods()) {
            if (copy.equals(m)) {
                try {
                    copy.setAccessible(true);
                    return copy;
                } catch (RuntimeException e) {
                    // Not open to this class: the call keeps the direct way.
                    return null;
                }
            }
        }
        return null;
    }

    private static boolean isMarked(Method m) {
        for (Annotation a : m.getDeclaredAnnotations()) {
            String name = a.annotationType().getName();
            if (name.equals("jdk.internal.reflect.CallerSensitive") || name.equals("sun.reflect.CallerSensitive")) {
                return true;
            }
        }
        return false;
    }

    private static boolean isFixed(Method m) {
        Class<?> c = m.getDeclaringClass();
        if (Modifier.isStatic(m.getModifiers())) {
            return true;
        }
        if (c.isInterface()) {
            return false;
        }
        if (Modifier.isFinal(m.getModifiers()) || Modifier.isFinal(c.getModifiers())) {
            return true;
        }
        // Without a public or protected constructor, no class outside the package extends it.
        for (Constructor<?> k : c.getDeclaredConstructors()) {
            if ((k.getModifiers() & (Modifier.PUBLIC | Modifier.PROTECTED)) != 0) {
                return false;
            }
        }
        return true;
    }

    private static boolean isVmClass(Class<?> c) {
        ClassLoader loader = c.getClassLoader();
        if (loader == null) {
            return true;
        }
        for (ClassLoader p = ClassLoader.getSystemClassLoader().getParent(); p != null; p = p.getParent()) {
            if (p == loader) {
                return true;
            }
        }
        return false;
    }

    private static Object call(Method m, Object target, Object[] args) throws Throwable {
        try {
            return m.invoke(target, args);
        } catch (InvocationTargetException e) {
            throw e.getCause();
        }
    }

    public static void invokeVoid(Method m, Object target, Object[] args) throws Throwable {
        call(m, target, args);
    }

    public static boolean invokeBoolean(Method m, Object target, Object[] args) throws Throwable {
        return (Boolean) call(m, target, args);
    }

    public static byte invokeByte(Method m, Object target, Object[] args) throws Throwable {
        return (Byte) call(m, target, args);
    }

    public static char invokeChar(Method m, Object target, Object[] args) throws Throwable {
        return (Character) call(m, target, args);
    }

    public static short invokeShort(Method m, Object target, Object[] args) throws Throwable {
        return (Short) call(m, target, args);
    }

    public static int invokeInt(Method m, Object target, Object[] args) throws Throwable {
        return (Integer) call(m, target, args);
    }

    public static long invokeLong(Method m, Object target, Object[] args) throws Throwable {
        return (Long) call(m, target, args);
    }

    public static float invokeFloat(Method m, Object target, Object[] args) throws Throwable {
        return (Float) call(m, target, args);
    }

    public static double invokeDouble(Method m, Object target, Object[] args) throws Throwable {
        return (Double) call(m, target, args);
    }

    public static Object invokeObject(Method m, Object target, Object[] args) throws Throwable {
        return call(m, target, args);
    }
}
