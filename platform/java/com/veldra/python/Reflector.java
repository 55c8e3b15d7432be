package com.veldra.python;

import java.lang.reflect.Constructor;
import java.lang.reflect.Executable;
import java.lang.reflect.Field;
import java.lang.reflect.Member;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeSet;

/**
 * Member lookup for one class, by name.
 *
 * Only the public members the class itself declares are reported: the
 * Python side reaches inherited members through the classes of the Java
 * superclass and interfaces and merges their overloads after these.
 *
 * The overloads of one name are ordered by parameter signature (JNI
 * notation), then non-synthetic before synthetic, then by return signature.
 * A synthetic method (a bridge) is dropped when a non-synthetic method of
 * the same name takes the same parameters; one without such a twin (a
 * bridge that makes a public method of a non-public superclass visible) is
 * kept. Nested classes are the public member classes, by simple name.
 * Each kind of member is read from the class once, on first use.
 */
public final class Reflector {
    private static final Member[] NO_MEMBERS = new Member[0];

    private final Class<?> cls;
    private Map<String, Member[]> methods;
    private Member[] constructors;
    private Map<String, Field> fields;
    private Map<String, Class<?>> nestedClasses;

    private Reflector(Class<?> cls) {
        this.cls = cls;
    }

    public static Reflector newInstance(Class<?> cls) {
        if (cls == null) {
            throw new NullPointerException("cls");
        }
        return new Reflector(cls);
    }

    /**
     * The methods of that name, or the constructors for "&lt;init&gt;";
     * null when there are none.
     */
    public Member[] getMethods(String name) {
        Member[] found;
        if ("<init>".equals(name)) {
            found = constructors();
        } else {
            found = methods().get(name);
        }
        return found == null || found.length == 0 ? null : found.clone();
    }

    /** The public field of that name, or null. */
    public Field getField(String name) {
        return fields().get(name);
    }

    /** The public member class of that simple name, or null. */
    public Class<?> getNestedClass(String simpleName) {
        return nestedClasses().get(simpleName);
    }

    /** The names of all reported methods, fields and nested classes, sorted. */
    public String[] dir() {
        TreeSet<String> names = new TreeSet<>();
        names.addAll(methods().keySet());
        names.addAll(fields().keySet());
        names.addAll(nestedClasses().keySet());
        return names.toArray(new String[0]);
    }

    private synchronized Map<String, Member[]> methods() {
        if (methods == null) {
            Map<String, List<Method>> byName = new HashMap<>();
            for (Method m : cls.getDeclaredMethods()) {
                if (Modifier.isPublic(m.getModifiers())) {
                    byName.computeIfAbsent(m.getName(), k -> new ArrayList<>()).add(m);
                }
            }
            Map<String, Member[]> result = new HashMap<>();
            for (Map.Entry<String, List<Method>> e : byName.entrySet()) {
                result.put(e.getKey(), withoutBridgeTwins(e.getValue()));
            }
            methods = result;
        }
        return methods;
    }

    private synchronized Member[] constructors() {
        if (constructors == null) {
            List<Constructor<?>> found = new ArrayList<>();
            for (Constructor<?> c : cls.getDeclaredConstructors()) {
                if (Modifier.isPublic(c.getModifiers()) && !c.isSynthetic()) {
                    found.add(c);
                }
            }
            found.sort(Comparator.comparing(Reflector::parameterSignature));
            constructors = found.toArray(NO_MEMBERS);
        }
        return constructors;
    }

    private synchronized Map<String, Field> fields() {
        if (fields == null) {
            Map<String, Field> result = new HashMap<>();
            for (Field f : cls.getDeclaredFields()) {
                if (Modifier.isPublic(f.getModifiers()) && !f.isSynthetic()) {
                    result.put(f.getName(), f);
                }
            }
            fields = result;
        }
        return fields;
    }

    private synchronized Map<String, Class<?>> nestedClasses() {
        if (nestedClasses == null) {
            Map<String, Class<?>> result = new HashMap<>();
            for (Class<?> c : cls.getDeclaredClasses()) {
                if (Modifier.isPublic(c.getModifiers())) {
                    result.put(c.getSimpleName(), c);
                }
            }
            nestedClasses = result;
        }
        return nestedClasses;
    }

    private static final Comparator<Method> OVERLOAD_ORDER =
        Comparator.comparing((Method m) -> parameterSignature(m))
            .thenComparing(Method::isSynthetic)
            .thenComparing(m -> signature(m.getReturnType()));

    private static Member[] withoutBridgeTwins(List<Method> overloads) {
        overloads.sort(OVERLOAD_ORDER);
        List<Member> kept = new ArrayList<>(overloads.size());
        String lastPlain = null;
        for (Method m : overloads) {
            String params = parameterSignature(m);
            if (!m.isSynthetic()) {
                lastPlain = params;
            } else if (params.equals(lastPlain)) {
                continue;
            }
            kept.add(m);
        }
        return kept.toArray(NO_MEMBERS);
    }

    private static String parameterSignature(Executable e) {
        StringBuilder sb = new StringBuilder("(");
        for (Class<?> p : e.getParameterTypes()) {
            sb.append(signature(p));
        }
        return sb.append(')').toString();
    }

    /** The JNI signature of a type, e.g. "I", "[Ljava/lang/String;". */
    static String signature(Class<?> c) {
        if (c.isArray()) {
            return c.getName().replace('.', '/');
        }
        if (c.isPrimitive()) {
            if (c == void.class) return "V";
            if (c == boolean.class) return "Z";
            if (c == byte.class) return "B";
            if (c == char.class) return "C";
            if (c == short.class) return "S";
            if (c == int.class) return "I";
            if (c == long.class) return "J";
            if (c == float.class) return "F";
            return "D";
        }
        return "L" + c.getName().replace('.', '/') + ";";
    }
}
