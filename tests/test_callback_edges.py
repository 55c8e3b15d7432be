"""Calls from Java into Python at the edges of the process: threads still
calling back while the main program ends leave the exit status Python's,
and on a thread with a small stack a short callback runs while recursion
through Java ends in RecursionError. Each case runs in child processes with
a timeout, since the faults end the process."""

import ast
import unittest
from concurrent.futures import ThreadPoolExecutor

import harness
from harness import child_lines
from test_process_safety import PROXY

# A thread calls Python back over and over, each call giving the
# interpreter lock up and taking it back, while the main program ends:
# during finalisation the interpreter ends such a thread when it takes the
# lock back. sys.stdout is replaced by one whose flush in the finalisation
# gives the lock up too, as a slow stream does.
EXIT = """
import os, sys, threading, time
import harness

t = harness.start_vm()
Callbacks = t.jclass("fixtures.Callbacks")
Reentry = t.jclass("fixtures.Reentry")
Runnable = t.jclass("java.lang.Runnable")
Function = t.jclass("java.util.function.Function")
entered = threading.Event()
zero = os.open("/dev/zero", os.O_RDONLY)


def wait():
    entered.set()
    {wait}


class Job(t.dynamic_proxy(Runnable)):
    def run(self):
        wait()


class Inner(t.dynamic_proxy(Function)):
    def apply(self, x):
        wait()
        return x


class Nested(t.dynamic_proxy(Runnable)):
    def run(self):
        Reentry.call(Inner(), 0)


def python_thread():
    while True:
        Reentry.call(Inner(), 0)


class SlowFlush(object):
    closed = False

    def write(self, text):
        return len(text)

    def flush(self, finalizing=sys.is_finalizing, sleep=time.sleep):
        if finalizing():
            sleep(0.1)


{start}
entered.wait()
print("exiting")
sys.stdout.flush()
sys.stdout = SlowFlush()
{end}
"""

SLEEP, READ = "time.sleep(0.001)", "os.read(zero, 1)"
DAEMON, NON_DAEMON = "Callbacks.spin(Job(), True)", "Callbacks.spin(Job(), False)"
NORMAL_END = ""

# label, what the callback does, how the calls start, how the main program ends, exit status
EXIT_CASES = [
    ("daemon Java thread, callback sleeps", SLEEP, DAEMON, NORMAL_END, 0),
    ("non-daemon Java thread, callback sleeps", SLEEP, NON_DAEMON, NORMAL_END, 0),
    ("Java thread, callback reads a file", READ, DAEMON, NORMAL_END, 0),
    ("Java thread calls Python calls Java calls Python", SLEEP, "Callbacks.spin(Nested(), True)", NORMAL_END, 0),
    ("Python thread calls Java calls Python", SLEEP,
     "threading.Thread(target=python_thread, daemon=True).start()", NORMAL_END, 0),
    ("main program raises", SLEEP, DAEMON, "raise ValueError('the main program fails')", 1),
    ("main program exits with a status", SLEEP, NON_DAEMON, "sys.exit(3)", 3),
]

# Children per case: the abort came in every run, the crash in most.
RUNS = 4


class ExitDuringCallbackTest(unittest.TestCase):
    def test_process_ends_with_pythons_exit_status(self):
        with ThreadPoolExecutor(RUNS) as pool:
            for label, wait, start, end, status in EXIT_CASES:
                with self.subTest(label):
                    code = EXIT.format(wait=wait, start=start, end=end)
                    for r in pool.map(lambda _: harness.run_python(code, timeout=120), range(RUNS)):
                        output = r.stdout + r.stderr
                        self.assertEqual((r.returncode, child_lines(r.stdout)), (status, ["exiting"]), output)
                        for text in ("FATAL", "Fatal Python error", "terminate called"):
                            self.assertNotIn(text, r.stderr)
                        if status == 1:
                            self.assertEqual(r.stderr.splitlines()[-1], "ValueError: the main program fails", output)


# The first call from Java of the process comes on the thread under test: a
# short callback, then recursion through Java.
SHORT = """
class Short(t.dynamic_proxy(Function)):
    def apply(self, x):
        return x + 1


def calls():
    return [outcome(lambda: Reentry.call(Short(), 1)), outcome(lambda: Reentry.call(Again(), 0))]
"""

# The main thread's stack limit applies to a new program only.
UNDER_STACK_LIMIT = """
import os, resource, sys
resource.setrlimit(resource.RLIMIT_STACK, (256 * 1024, resource.getrlimit(resource.RLIMIT_STACK)[1]))
os.execv(sys.executable, [sys.executable, "-c", %r])
"""


class SmallStackTest(unittest.TestCase):
    def test_first_calls_on_a_small_stack(self):
        def child(where, setup=""):
            return setup + PROXY + SHORT + "print(run_on(%r, calls))\n" % where

        # label, child, whether the short callback must run (a 128 KiB
        # thread may have less than the least reserve left for it)
        cases = [
            ("Java thread, 160 KiB stack", child(str(160 * 1024)), True),
            ("Python thread, 256 KiB stack", child("threading", "import threading\nthreading.stack_size(262144)\n"),
             True),
            ("Python thread, 128 KiB stack", child("threading", "import threading\nthreading.stack_size(131072)\n"),
             False),
            ("main thread, 256 KiB stack limit", UNDER_STACK_LIMIT % child("main"), True),
        ]
        for label, code, must_run in cases:
            with self.subTest(label):
                r = harness.run_python(code, timeout=120)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                result = child_lines(r.stdout)[-1]
                self.assertTrue(result.startswith("ok "), result)
                short, recursion = ast.literal_eval(result[len("ok "):])
                refused = "RecursionError maximum recursion depth exceeded (stack nearly used up)"
                self.assertIn(short, ["ok 2"] if must_run else ["ok 2", refused])
                self.assertTrue(recursion.startswith("RecursionError"), recursion)


if __name__ == "__main__":
    unittest.main()
