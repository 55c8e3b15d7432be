package com.veldra.python;

/**
 * A Java object that a Python object implements. It keeps the Python
 * object's instance dictionary, so every Python wrapper of it shares one.
 */
public interface PyProxy {
    /** The dictionary stored by {@link #_tarnwickSetDict}, or null before that. */
    PyObject _tarnwickGetDict();

    void _tarnwickSetDict(PyObject dict);
}
