package com.veldra.python;

import java.lang.reflect.InvocationHandler;
import java.lang.reflect.Method;

/**
 * Invocation handler of one dynamic proxy object. It answers the
 * {@link DynamicProxy} methods and the identity-based {@link Object}
 * methods itself; every other interface method goes to the method of the
 * same name of the Python object, through the native layer. A default
 * method that the Python class does not define runs its Java body; an
 * abstract one throws {@link AbstractMethodError}.
 */
public class PyInvocationHandler implements InvocationHandler {
    private final PyObject type;
    private volatile PyObject dict;
    // Handle on a Python weak reference to a wrapper of the proxy object,
    // and that weak reference's address, valid while the handle is held
    // here; read and replaced by the native layer only.
    @SuppressWarnings("unused")
    private volatile PyObject self;
    @SuppressWarnings("unused")
    private volatile long selfAddr;

    /** @param type handle of the Python class the proxy object is made for */
    public PyInvocationHandler(PyObject type) {
        if (type == null) {
            throw new NullPointerException("type");
        }
        this.type = type;
    }

    @Override
    public Object invoke(Object proxy, Method method, Object[] args) throws Throwable {
        String name = method.getName();
        int argc = method.getParameterCount();
        switch (name) {
            case "_tarnwickGetType":
                if (argc == 0) {
                    return type;
                }
                break;
            case "_tarnwickGetDict":
                if (argc == 0) {
                    return dict;
                }
                break;
            case "_tarnwickSetDict":
                if (argc == 1 && method.getParameterTypes()[0] == PyObject.class) {
                    dict = (PyObject) args[0];
                    return null;
                }
                break;
            case "hashCode":
                if (argc == 0) {
                    return System.identityHashCode(proxy);
                }
                break;
            case "equals":
                if (argc == 1 && method.getParameterTypes()[0] == Object.class) {
                    return proxy == args[0];
                }
                break;
            case "toString":
                if (argc == 0) {
                    return proxy.getClass().getName() + "@"
                        + Integer.toHexString(System.identityHashCode(proxy));
                }
                break;
            default:
                break;
        }
        try {
            return Natives.invoke(this, proxy, Natives.CallInfo.of(method), args);
        } catch (Natives.Undefined e) {
            // not defined in Python
        }
        if (method.isDefault()) {
            return Natives.invokeDefault(proxy, method, args);
        }
        throw new AbstractMethodError(method + " is not implemented by its Python class");
    }
}
