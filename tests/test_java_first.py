"""A Java program that starts Python in its own process: the interpreter
embedded in the VM, the module bound to that VM, Python calling Java and
Java calling back into Python."""

import os
import subprocess
import sys
import sysconfig
import unittest

import harness

CODE = """
from java.tarnwick import jclass, dynamic_proxy
from java.util import ArrayList, Collections, Comparator

print("python: " + jclass("java.lang.String").valueOf(42) + " " + str(jclass("java.lang.Integer").parseInt("-7")))
print("python: started", jclass("com.veldra.python.Python").startCount)

class Descending(dynamic_proxy(Comparator)):
    def compare(self, a, b):
        return (a < b) - (a > b)

values = ArrayList()
for v in [3, -1, 10, 2]:
    values.add(v)
Collections.sort(values, Descending())
print("python: sorted", list(values.toArray()))
"""

# Pool threads of the Java program leave Python thread-local data whose
# finalizer calls Java, then end.
THREAD_ENDS = """
import threading, time
from java.tarnwick import jclass, dynamic_proxy
from java.lang import Runnable, System
from java.util.concurrent import Executors

local = threading.local()
done = []

class Res(object):
    def __del__(self):
        done.append(System.getProperty("java.vm.name") is not None)

class Job(dynamic_proxy(Runnable)):
    def run(self):
        local.res = Res()

pool = Executors.newFixedThreadPool(2)
for future in [pool.submit(Job()) for _ in range(2)]:
    future.get()
pool.shutdown()
deadline = time.time() + 20
while len(done) < 2 and time.time() < deadline:
    time.sleep(0.01)
print("python: finalizers", done)
"""


def shared_library():
    """The interpreter's shared library, or None when it has only a static one."""
    get = sysconfig.get_config_var
    path = os.path.join(get("LIBDIR") or "", get("INSTSONAME") or get("LDLIBRARY") or "")
    return path if ".so" in os.path.basename(path) and os.path.exists(path) else None


class JavaFirstTest(unittest.TestCase):
    def run_java(self, code):
        library = shared_library()
        if not library:
            self.skipTest("%s has no shared library to embed" % sys.executable)
        program = harness._find_on_path(os.path.join("javafirst", "javafirst.jar"))
        platform = harness._find_on_path(os.path.join("java", "jars", "platform.jar"))
        if not program or not platform:
            self.skipTest("the Java-first program is not built")
        java = os.path.join(os.environ["JAVA_HOME"], "bin", "java")
        options = os.environ.get("TARNWICK_JVM_OPTIONS", "").split()
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        command = [java] + options + [
            "-Djavafirst.libpython=" + library, "-Djava.library.path=" + os.path.dirname(program),
            "-cp", os.pathsep.join([program, platform]), "javafirst.JavaFirst", code]
        r = subprocess.run(command, env=env, timeout=120, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           universal_newlines=True)
        harness.check_jni_use(r, env)
        return r

    def test_python_started_by_java_uses_java_and_is_called_back(self):
        r = self.run_java(CODE)
        output = r.stdout + r.stderr
        self.assertEqual(r.returncode, 0, output)
        self.assertNotIn("WARNING in native method", output)
        self.assertEqual(harness.child_lines(r.stdout), [
            "python: 42 -7",
            "python: started 1",
            "python: sorted [10, 3, 2, -1]",
            "java: python finished",
        ])

    def test_java_threads_that_called_python_end(self):
        r = self.run_java(THREAD_ENDS)
        output = r.stdout + r.stderr
        self.assertEqual(r.returncode, 0, output)
        self.assertEqual(harness.child_lines(r.stdout), ["python: finalizers [True, True]", "java: python finished"],
                         output)

    def test_python_exception_fails_the_program(self):
        r = self.run_java("from java.tarnwick import jclass\njclass('java.lang.Integer').parseInt('x')\n")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("NumberFormatException", r.stderr)
        self.assertEqual(harness.child_lines(r.stdout), ["java: python failed"])


if __name__ == "__main__":
    unittest.main()
