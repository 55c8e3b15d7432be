"""A thread that comes back from Java while the interpreter finalises is
parked: the process exits normally, the thread neither runs on in Python nor
dies by unwinding through the module, and the finalising thread itself still
calls Java."""

import json
import unittest

import harness

# A daemon thread sleeps in Java while the main thread ends. sys.stdout is
# replaced so that its flush, which runs once finalisation has begun, waits
# with the lock released until the sleeper is back, then reports (from the
# finalising thread, through a Java call of its own) whether the thread is
# still there and whether its Java call had finished.
CHILD = """
import atexit, ctypes, json, os, sys, threading, time
from capi_ext import java

HOLD_LOCK_AT_EXIT = {hold}
box = {{}}
native_id = getattr(threading, "get_native_id", None) or ctypes.CDLL(None).gettid


def sleeper():
    j = java()
    box["tid"] = native_id()
    j.static("fixtures.Sleeper", "sleep", "(J)V", 1000)
    os.write(1, b"RAN ON\\n")


class SlowFlush(object):
    closed = False

    def write(self, text):
        return len(text)

    def flush(self, finalizing=sys.is_finalizing, sleep=time.sleep, write=os.write, exists=os.path.exists,
              dumps=json.dumps, j=java()):
        if not finalizing() or box.get("reported"):
            return
        box["reported"] = True
        sleep(2)
        alive = exists("/proc/self/task/%d" % box["tid"])
        finished = j.static("fixtures.Sleeper", "finished", "()I")
        write(1, ("REPORT " + dumps({{"alive": alive, "finished": finished}}) + "\\n").encode())


j = java()
threading.Thread(target=sleeper, daemon=True).start()
while not j.static("fixtures.Sleeper", "entered", "()I"):
    time.sleep(0.001)
if HOLD_LOCK_AT_EXIT:
    # Holds the lock, with no Python code running, until after the sleeper is
    # back: it waits for the lock when finalisation begins.
    atexit.register(ctypes.PyDLL(None).usleep, 2500000)
sys.stdout = SlowFlush()
"""


class FinalisationTest(unittest.TestCase):
    def test_thread_back_from_java_while_finalising_is_parked(self):
        cases = [
            ("returns after finalisation began", False),
            ("waits for the lock when finalisation begins", True),
        ]
        for label, hold in cases:
            with self.subTest(label):
                r = harness.run_python(CHILD.format(hold=hold), timeout=60)
                self.assertNotIn("terminate called", r.stderr)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                lines = harness.child_lines(r.stdout)
                self.assertNotIn("RAN ON", lines)
                reports = [json.loads(line[len("REPORT "):]) for line in lines if line.startswith("REPORT ")]
                self.assertEqual(reports, [{"alive": True, "finished": 1}], r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
