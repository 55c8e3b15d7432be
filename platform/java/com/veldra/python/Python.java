package com.veldra.python;

/**
 * Java-side start-up. The bridge finds every later class through the class
 * loader of this class, so it must be loaded by the application class
 * loader together with the classes Python code is to reach.
 */
public final class Python {
    /** The platform given to the latest {@link #start} call, or null. */
    public static volatile Platform platform;

    /** How many times {@link #start} has been called. */
    public static volatile int startCount;

    private Python() {
    }

    /** The only method of this name, so a call from Python has one overload. */
    public static synchronized void start(Platform platform) {
        if (platform == null) {
            throw new NullPointerException("platform");
        }
        Python.platform = platform;
        startCount++;
    }
}
