package com.veldra.python;

/**
 * A Python exception on its way through Java: made by the native layer when
 * Python code called from Java raises, and taken back to the very Python
 * exception object when it reaches Python again.
 */
public final class PyException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    /** Owning handle on the Python exception object; null when there is none. */
    private final transient PyObject pyException;

    PyException(String message, PyObject pyException, Throwable cause) {
        super(message, cause);
        this.pyException = pyException;
    }

    /** The handle on the Python exception object, or null. */
    public PyObject getPyException() {
        return pyException;
    }
}
