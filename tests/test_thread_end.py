"""Java threads that called Python, at their end: what their Python thread
state holds (thread-local data, context variables, weakref finalizers) is
freed while they are still Java threads, so finalizers that call Java, and
Java that calls Python back, work; the threads end detached and leave no
thread state behind. Virtual threads get fresh Python thread-local data per
callback. Each case runs in child processes with a timeout, since the
faults end the process."""

import glob
import os
import re
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor

import harness
from harness import child_lines

# What a callback leaves in its thread state, each piece with a finalizer
# that calls Java, where Java calls Python back.
PRELUDE = """
import sys, threading, time, weakref
import harness

t = harness.start_vm()
Callbacks = t.jclass("fixtures.Callbacks")
System = t.jclass("java.lang.System")
Runnable = t.jclass("java.lang.Runnable")
Comparator = t.jclass("java.util.Comparator")
TimeUnit = t.jclass("java.util.concurrent.TimeUnit")
local = threading.local()
done = []
try:
    import contextvars
    held = contextvars.ContextVar("held")
except ImportError:
    contextvars = None


class Back(t.dynamic_proxy(Comparator)):
    def compare(self, a, b):
        return a - b


def java_calls(kind):
    done.append((kind, Callbacks.compare(Back(), 3, 1), System.nanoTime() != 0))


class Res(object):
    def __init__(self, kind):
        self.kind = kind

    def __del__(self):
        java_calls(self.kind)


class Holder(object):
    pass


def leave_data():
    local.res = Res("local")
    local.holder = Holder()
    weakref.finalize(local.holder, java_calls, "finalize")
    if contextvars:
        held.set(Res("context"))


class Job(t.dynamic_proxy(Runnable)):
    def run(self):
        leave_data()


def wait_for(n):
    deadline = time.time() + 20
    while len(done) < n and time.time() < deadline:
        time.sleep(0.01)
    return sorted(done)
"""

KINDS = ["finalize", "local"] + (["context"] if sys.version_info >= (3, 7) else [])


def finalized(threads):
    """What the child prints once the finalizers of `threads` threads ran."""
    return repr(sorted((kind, 2, True) for kind in KINDS for _ in range(threads)))


# label, how the threads run the jobs and end, the threads
ENDINGS = [
    ("a Java thread ends on its own", "Callbacks.runOnNewThread(Job())", 1),
    ("Java threads end one after another", "Callbacks.runOnThreads(Job(), 6, 2)", 6),
    ("a pool is shut down", """
pool = t.jclass("java.util.concurrent.Executors").newSingleThreadExecutor()
pool.submit(Job()).get()
pool.shutdown()
""", 1),
    ("a cached pool's idle threads end after their keep-alive", """
SynchronousQueue = t.jclass("java.util.concurrent.SynchronousQueue")
pool = t.jclass("java.util.concurrent.ThreadPoolExecutor")(0, 4, 50, TimeUnit.MILLISECONDS, SynchronousQueue())
pool.submit(Job()).get()
""", 1),
]


def run_children(code, runs, timeout=120):
    with ThreadPoolExecutor(4) as pool:
        return list(pool.map(lambda _: harness.run_python(code, timeout=timeout), range(runs)))


def assert_no_crash(test, r):
    for text in ("A fatal error has been detected", "FATAL ERROR", "Fatal Python error", "terminate called"):
        test.assertNotIn(text, r.stdout + r.stderr)


class ThreadEndTest(unittest.TestCase):
    def test_finalizers_of_an_ending_thread_call_java(self):
        for label, ending, threads in ENDINGS:
            with self.subTest(label):
                code = PRELUDE + ending + "\nprint(wait_for(%d))\n" % (len(KINDS) * threads)
                for r in run_children(code, 2):
                    output = r.stdout + r.stderr
                    self.assertEqual((r.returncode, child_lines(r.stdout)), (0, [finalized(threads)]), output)
                    assert_no_crash(self, r)

    def test_program_ends_while_threads_end(self):
        # A pool's threads end with the data their jobs left, while the
        # interpreter finalises: shut down, or idle past a keep-alive that
        # runs out about when the program ends.
        start = """
SynchronousQueue = t.jclass("java.util.concurrent.SynchronousQueue")
Executor = t.jclass("java.util.concurrent.ThreadPoolExecutor")
pool = Executor(0, 8, {keep_alive}, TimeUnit.MILLISECONDS, SynchronousQueue())
together = threading.Barrier(8)


class Gathered(t.dynamic_proxy(Runnable)):
    def run(self):
        leave_data()
        together.wait(20)


for future in [pool.submit(Gathered()) for _ in range(8)]:
    future.get()
{end}
print("exiting")
"""
        cases = [
            ("pool shut down as the program ends", start.format(keep_alive=60000, end="pool.shutdown()")),
            ("keep-alive runs out as the program ends", start.format(keep_alive=5, end="")),
            ("keep-alive runs out in the finalisation", start.format(keep_alive=40, end="")),
        ]
        for label, ending in cases:
            with self.subTest(label):
                for r in run_children(PRELUDE + ending, 8, timeout=60):
                    output = r.stdout + r.stderr
                    self.assertEqual((r.returncode, child_lines(r.stdout)), (0, ["exiting"]), output)
                    assert_no_crash(self, r)

    def test_many_short_lived_threads_leave_nothing(self):
        # Rounds of Java threads that each call Python once, then Python
        # threads that call Java that calls Python: after each round the
        # live Python thread states and the VM's threads are as many as
        # after the first.
        code = PRELUDE + """
import ctypes

api = ctypes.pythonapi
api.PyInterpreterState_Head.restype = ctypes.c_void_p
api.PyInterpreterState_ThreadHead.argtypes = [ctypes.c_void_p]
api.PyInterpreterState_ThreadHead.restype = ctypes.c_void_p
api.PyThreadState_Next.argtypes = [ctypes.c_void_p]
api.PyThreadState_Next.restype = ctypes.c_void_p
threads_bean = t.jclass("java.lang.management.ManagementFactory").getThreadMXBean()
calls = []


def thread_states():
    n, ts = 0, api.PyInterpreterState_ThreadHead(api.PyInterpreterState_Head())
    while ts:
        n, ts = n + 1, api.PyThreadState_Next(ts)
    return n


def java_threads(least):
    # An ended thread leaves the VM's count just after its join returns.
    deadline = time.time() + 10
    while threads_bean.getThreadCount() > least and time.time() < deadline:
        time.sleep(0.01)
    return threads_bean.getThreadCount()


class Once(t.dynamic_proxy(Runnable)):
    def run(self):
        calls.append(1)
        local.res = Res("local")


def python_thread():
    calls.append(Callbacks.compare(Back(), 2, 1))


def round_(java_count, python_count):
    Callbacks.runOnThreads(Once(), java_count, 8)
    for _ in range(python_count // 8):
        started = [threading.Thread(target=python_thread) for _ in range(8)]
        for th in started:
            th.start()
        for th in started:
            th.join()


before = threads_bean.getThreadCount()
round_(200, 16)
first = (thread_states(), java_threads(before))
rounds = []
for _ in range(5):
    round_(3000, 200)
    rounds.append((thread_states(), java_threads(first[1])))
print(len(calls), len(done))
print((first, rounds))
"""
        r = harness.run_python(code, timeout=600)
        output = r.stdout + r.stderr
        self.assertEqual(r.returncode, 0, output)
        assert_no_crash(self, r)
        counts, measures = child_lines(r.stdout)[-2:]
        self.assertEqual(counts, "%d %d" % (216 + 5 * 3200, 200 + 5 * 3000), output)
        first, rounds = eval(measures)
        self.assertEqual(rounds, [first] * 5, output)


# A JDK with virtual threads: the one the tests run on, else one beside it
# under /usr/lib/jvm.
def feature_version(home):
    try:
        with open(os.path.join(home, "release")) as f:
            m = re.search(r'^JAVA_VERSION="(?:1\.)?(\d+)', f.read(), re.M)
    except OSError:
        return 0
    return int(m.group(1)) if m else 0


def jdk_with_virtual_threads():
    homes = [os.environ.get("JAVA_HOME", "")] + sorted(glob.glob("/usr/lib/jvm/*"))
    for home in homes:
        if home and feature_version(home) >= 21 and os.path.exists(os.path.join(home, "lib", "server", "libjvm.so")):
            return home
    return None


VIRTUAL_JDK = jdk_with_virtual_threads()

# Jobs A, B and C, each on its own virtual thread in turn: what each one's
# callback finds in Python's thread-local data, that found by the nested
# callback of its Java call, and the finalizers of the data each left.
VIRTUAL = PRELUDE + """
Thread = t.jclass("java.lang.Thread")
seen = []


class Nested(t.dynamic_proxy(Comparator)):
    def compare(self, a, b):
        seen.append(("nested", getattr(local, "owner", None)))
        return 0


class Named(t.dynamic_proxy(Runnable)):
    def __init__(self, name):
        super(Named, self).__init__()
        self.name = name

    def run(self):
        seen.append(("own", getattr(local, "owner", None)))
        local.owner = self.name
        Callbacks.compare(Nested(), 0, 0)
        leave_data()


for name in "ABC":
    Thread.ofVirtual().start(Named(name)).join()
print(seen)
print(wait_for(3 * %d))
""" % len(KINDS)

if VIRTUAL_JDK:
    class VirtualThreadTest(unittest.TestCase):
        def test_each_virtual_thread_sees_its_own_thread_local_data(self):
            r = harness.run_python(VIRTUAL, env={"JAVA_HOME": VIRTUAL_JDK}, timeout=120)
            output = r.stdout + r.stderr
            self.assertEqual(r.returncode, 0, output)
            assert_no_crash(self, r)
            expected = [pair for name in "ABC" for pair in [("own", None), ("nested", name)]]
            self.assertEqual(child_lines(r.stdout)[-2:], [repr(expected), finalized(3)], output)


if __name__ == "__main__":
    unittest.main()
