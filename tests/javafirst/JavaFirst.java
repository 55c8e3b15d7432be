package javafirst;

import com.veldra.python.GenericPlatform;
import com.veldra.python.Python;

/**
 * A Java program that starts Python in its own process, binds the bridge to
 * its VM and runs the Python code given as its one argument.
 *
 * Run with -Djavafirst.libpython=&lt;path of the interpreter's shared library&gt;
 * and platform.jar on the class path; exits 0 when the code ran without an
 * uncaught Python exception.
 */
public final class JavaFirst {
    static {
        System.loadLibrary("twk_javafirst");
    }

    private JavaFirst() {
    }

    /** Starts the interpreter, imports java.tarnwick and binds it to this VM. */
    private static native void startPython();

    /** Runs code as a module body; false when it raised, after printing the traceback. */
    private static native boolean runPython(String code);

    public static void main(String[] args) {
        if (args.length != 1) {
            System.err.println("usage: JavaFirst <python code>");
            System.exit(2);
        }
        Python.start(new GenericPlatform());
        startPython();
        boolean ok = runPython(args[0]);
        System.out.println("java: python " + (ok ? "finished" : "failed"));
        System.exit(ok ? 0 : 1);
    }
}
