package com.veldra.python;

/**
 * The single argument of the constructor of a generated static proxy class
 * that Python calls: it tells that constructor the Python object already
 * exists and must not be created from Java.
 */
public final class PyCtorMarker {
    public PyCtorMarker() {
    }
}
