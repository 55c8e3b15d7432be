"""The process stays Python's once the VM runs: recursion through Java ends
in RecursionError on every thread, plain Python recursion keeps its depth,
a forked child refuses Java at once instead of hanging, and SIGINT and
SIGTERM reach Python. Each case runs in a child with a timeout, since the
faults end or hang the process."""

import json
import unittest

import harness
from harness import child_lines

PROXY = """
import sys, threading
import harness

t = harness.start_vm()
Function = t.jclass("java.util.function.Function")
Reentry = t.jclass("fixtures.Reentry")


class Again(t.dynamic_proxy(Function)):
    # Java calls apply, which calls Java, which calls apply ...
    def apply(self, x):
        return Reentry.call(self, x + 1)


def endless(n):
    # Python recursion through C code: every level is a call of map's C code.
    return sum(map(endless, [n + 1]))


def outcome(f):
    try:
        return "ok %s" % (f(),)
    except RecursionError as e:
        return "RecursionError %s" % e


class OnJava(t.dynamic_proxy(Function)):
    def __init__(self, f):
        super(OnJava, self).__init__()
        self.f = f

    def apply(self, x):
        return outcome(self.f)


def run_on(where, f):
    if where == "main":
        return outcome(f)
    if where == "threading":
        box = []
        th = threading.Thread(target=lambda: box.append(outcome(f)))
        th.start()
        th.join()
        return box[0]
    # a Java thread with this stack size (0: the VM's default)
    return Reentry.callOnThread(OnJava(f), 0, int(where))[len("ok "):]
"""

THREADS = [("main", "main"), ("threading.Thread", "threading"), ("Java thread, default stack", "0"),
           ("Java thread, 1 MB stack", "1048576"), ("Java thread, 512 KB stack", "524288")]


class RecursionTest(unittest.TestCase):
    def run_child(self, code):
        r = harness.run_python(PROXY + code, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return child_lines(r.stdout)

    def test_recursion_through_java_ends_in_recursion_error(self):
        for label, where in THREADS:
            with self.subTest(label):
                lines = self.run_child("print(run_on(%r, lambda: Reentry.call(Again(), 0)))\n" % where)
                self.assertTrue(lines and lines[-1].startswith("RecursionError"), lines)
                # The main thread and Python's threads have room for the whole limit.
                if where in ("main", "threading"):
                    self.assertNotIn("stack", lines[-1])

    def test_raised_limit_still_ends_in_recursion_error(self):
        # Far more levels than any stack holds: the stack check stops it.
        for label, where in THREADS[:3]:
            with self.subTest(label):
                lines = self.run_child("sys.setrecursionlimit(1000000)\n"
                                       "print(run_on(%r, lambda: Reentry.call(Again(), 0)))\n" % where)
                self.assertTrue(lines and lines[-1].startswith("RecursionError"), lines)

    def test_python_recursion_on_a_java_thread_ends_in_recursion_error(self):
        for label, where in THREADS[2:4]:
            with self.subTest(label):
                lines = self.run_child("print(run_on(%r, lambda: endless(0)))\n" % where)
                # Python's own limit, not the check of a call from Java
                self.assertTrue(lines and lines[-1].startswith("RecursionError maximum recursion depth"), lines)
                self.assertNotIn("stack", lines[-1])

    def test_plain_recursion_keeps_its_depth(self):
        # Recursion through map, up to 5000 levels, goes as deep with the VM
        # as without it. 3.6 to 3.11 reach all 5000 in the first thread's
        # 8 MB stack; later lines may stop earlier, at their own C recursion
        # limit.
        deep = """
import sys
reached = 0
def deep(n):
    global reached
    reached = n
    return sum(map(deep, [n + 1])) if n < 5000 else 0
sys.setrecursionlimit(20000)
try:
    deep(1)
except RecursionError:
    pass
print(reached)
"""

        def depth(code):
            r = harness.run_python(code, timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            return child_lines(r.stdout)[-1:]

        without_vm = depth(deep)
        java_call = "t.jclass('java.lang.Integer').parseInt('1')\n"
        cases = [
            ("after a Java call", "import harness\nt = harness.start_vm()\n" + java_call + deep),
            ("VM started on another thread", "import harness, threading\n"
                                             "th = threading.Thread(target=harness.start_vm)\n"
                                             "th.start()\nth.join()\nt = harness.start_vm()\n" + java_call + deep),
        ]
        for label, code in cases:
            with self.subTest(label):
                self.assertEqual(depth(code), without_vm)


class VmOptionsTest(unittest.TestCase):
    def test_stack_size_and_signal_options(self):
        # The first thread's stack limit as the thread stack size, unless
        # one is given; Python keeps the signals.
        code = """
import json, resource
import harness
import java.config
java.config.options[:] = [o for o in java.config.options if not o.startswith("-Xss")] + %r
t = harness.start_vm()
bean = t.jclass("java.lang.management.ManagementFactory").getRuntimeMXBean()
args = bean.getInputArguments()
print(json.dumps([args.get(i) for i in range(args.size()) if args.get(i) in ("-Xrs",) or args.get(i).startswith("-Xss")]))
print(resource.getrlimit(resource.RLIMIT_STACK)[0] // 1024)
"""
        for given, stack in [([], None), (["-Xss2m"], ["-Xss2m"]), (["-XX:ThreadStackSize=2048"], [])]:
            with self.subTest(given):
                r = harness.run_python(code % (given,), timeout=60)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                options, limit = child_lines(r.stdout)[-2:]
                if stack is None:  # unlimited or over 1 GB: 1 GB; 1 MB or less: the VM's default
                    kb = int(limit)
                    kb = 1 << 20 if kb < 0 else min(kb, 1 << 20)
                    stack = ["-Xss%dk" % kb] if kb > 1024 else []
                self.assertEqual(json.loads(options), stack + ["-Xrs"])


FORK = """
import json, os, sys
import harness

t = harness.start_vm()
Integer = t.jclass("java.lang.Integer")
sb = t.jclass("java.lang.StringBuilder")("x")


def attempts():
    uses = [
        ("static call", lambda: Integer.parseInt("5")),
        ("method call", lambda: sb.append(1)),
        ("field", lambda: Integer.MAX_VALUE),
        ("new class", lambda: t.jclass("java.util.ArrayList")),
        ("array", lambda: t.jarray("I")([1, 2])),
        ("start-up", t.tarnwick_init),
    ]
    out = {}
    for label, use in uses:
        try:
            use()
            out[label] = "ok"
        except RuntimeError as e:
            out[label] = str(e)
    try:
        import java.util
        out["import"] = "imported"
    except ImportError:
        out["import"] = "ImportError"
    return out
"""


class ForkTest(unittest.TestCase):
    def test_forked_child_refuses_java_and_parent_goes_on(self):
        r = harness.run_python(FORK + """
pid = os.fork()
if pid == 0:
    print("CHILD " + json.dumps(attempts()))
    sys.stdout.flush()
    sys.exit(0)  # a normal exit, with the module's references released
_, status = os.waitpid(pid, 0)
print("STATUS %d" % status)
print("PARENT %s %s" % (Integer.parseInt("7"), sb.append(2)))
""", timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = child_lines(r.stdout)
        self.assertIn("STATUS 0", lines)
        self.assertIn("PARENT 7 x2", lines)
        child = [json.loads(line[len("CHILD "):]) for line in lines if line.startswith("CHILD ")]
        self.assertEqual(len(child), 1, r.stdout + r.stderr)
        self.assertEqual(child[0].pop("import"), "ImportError")
        for label, result in sorted(child[0].items()):
            with self.subTest(label):
                self.assertIn("fork()", result)

    def test_multiprocessing_start_methods(self):
        # fork: the worker refuses Java; spawn and forkserver: fresh
        # interpreters that start their own VM.
        worker = """
import harness

def use_java(text):
    t = harness.start_vm()
    try:
        return t.jclass("java.lang.Integer").parseInt(text)
    except RuntimeError as e:
        return "refused" if "fork()" in str(e) else str(e)
"""
        for method, expected in [("fork", ["refused", "refused"]), ("spawn", [3, 4]), ("forkserver", [3, 4])]:
            with self.subTest(method):
                r = harness.run_python(FORK + """
import multiprocessing, tempfile
folder = tempfile.mkdtemp()
with open(os.path.join(folder, "java_worker.py"), "w") as f:
    f.write(%r)
sys.path.insert(0, folder)
os.environ["PYTHONPATH"] = folder + os.pathsep + os.environ["PYTHONPATH"]
import java_worker
pool = multiprocessing.get_context(%r).Pool(1)
print("RESULT " + json.dumps(pool.map(java_worker.use_java, ["3", "4"])))
pool.close()
pool.join()
print("PARENT %%s" %% Integer.parseInt("7"))
""" % (worker, method), timeout=120)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                lines = child_lines(r.stdout)
                self.assertIn("RESULT " + json.dumps(expected), lines, r.stdout + r.stderr)
                self.assertIn("PARENT 7", lines)


SIGNALS = """
import atexit, os, signal, sys, threading, time
import harness

t = harness.start_vm()
Sleeper = t.jclass("fixtures.Sleeper")
atexit.register(print, "ATEXIT")


def later(signum):
    threading.Timer(0.5, os.kill, (os.getpid(), signum)).start()
"""


class SignalTest(unittest.TestCase):
    def test_signals_reach_python(self):
        cases = [
            ("SIGINT in Python", SIGNALS + """
try:
    try:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(30)
    finally:
        print("FINALLY")
except KeyboardInterrupt:
    print("KeyboardInterrupt")
""", ["FINALLY", "KeyboardInterrupt", "ATEXIT"]),
            ("SIGINT during a Java call", SIGNALS + """
later(signal.SIGINT)
try:
    try:
        Sleeper.sleep(3000)
        print("RETURNED")
    finally:
        print("FINALLY")
except KeyboardInterrupt:
    print("KeyboardInterrupt")
""", ["FINALLY", "KeyboardInterrupt", "ATEXIT"]),
            ("SIGTERM with a Python handler", SIGNALS + """
signal.signal(signal.SIGTERM, lambda n, f: print("HANDLER"))
later(signal.SIGTERM)
Sleeper.sleep(3000)
print("RETURNED")
""", ["HANDLER", "RETURNED", "ATEXIT"]),
            ("SIGTERM handler set before the VM starts", """
import atexit, os, signal
signal.signal(signal.SIGTERM, lambda n, f: print("HANDLER"))
atexit.register(print, "ATEXIT")
import harness
harness.start_vm().jclass("java.lang.Integer").parseInt("1")
os.kill(os.getpid(), signal.SIGTERM)
""", ["HANDLER", "ATEXIT"]),
        ]
        for label, code, expected in cases:
            with self.subTest(label):
                r = harness.run_python(code, timeout=60)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(child_lines(r.stdout), expected, r.stdout + r.stderr)

    def test_sigint_from_outside_to_a_child_in_a_java_call(self):
        # The child, started by a plain Python process, waits in Java; that
        # process sends the signal once the child is inside the call.
        inner = SIGNALS + """
try:
    try:
        print("READY")
        sys.stdout.flush()
        Sleeper.sleep(5000)
        print("RETURNED")
    finally:
        print("FINALLY")
except KeyboardInterrupt:
    print("KeyboardInterrupt")
"""
        r = harness.run_python("""
import os, signal, subprocess, sys, time
child = subprocess.Popen([sys.executable, "-c", %r], stdout=subprocess.PIPE, universal_newlines=True)
assert child.stdout.readline() == "READY\\n"
time.sleep(0.5)
child.send_signal(signal.SIGINT)
out = child.stdout.read()
print(out, end="")
print("EXIT %%d" %% child.wait())
""" % inner, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(child_lines(r.stdout), ["FINALLY", "KeyboardInterrupt", "ATEXIT", "EXIT 0"],
                         r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
