package com.veldra.python;

/**
 * Last interface of every Java class generated ahead of time for a Python
 * class. The generated class declares the {@link PyProxy} methods itself.
 */
public interface StaticProxy extends PyProxy {
}
