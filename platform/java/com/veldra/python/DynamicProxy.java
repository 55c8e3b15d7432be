package com.veldra.python;

/**
 * First interface of every run-time proxy class made for a Python class;
 * its class loader defines those proxy classes.
 */
public interface DynamicProxy extends PyProxy {
    /** The Python class the proxy object was made for. */
    PyObject _tarnwickGetType();
}
