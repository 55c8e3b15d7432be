package com.veldra.python;

/** The platform of a process that Python started on a desktop system. */
public class GenericPlatform implements Platform {
    public GenericPlatform() {
    }
}
