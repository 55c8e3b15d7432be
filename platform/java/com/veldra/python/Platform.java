package com.veldra.python;

/** What the Java side is started with: the setting the process runs in. */
public interface Platform {
}
