"""Java calls made with little stack left: the StackOverflowError they end
in reaches Python as an exception (the Java one where it can be converted,
else a RecursionError), never as a crash, on Python threads with small
stacks and on small Java threads that call Python, and the thread calls
Java again once its stack is back. Each case runs in a child with a
timeout, since the fault ends the process."""

import json
import unittest

import harness
from harness import child_lines

CHILD = """
import json, sys, threading
import harness

t = harness.start_vm()
Integer = t.jclass("java.lang.Integer")
StringBuilder = t.jclass("java.lang.StringBuilder")
Descent = t.jclass("fixtures.Descent")
Reentry = t.jclass("fixtures.Reentry")
Function = t.jclass("java.util.function.Function")
StackOverflowError = t.jclass("java.lang.StackOverflowError")
NumberFormatException = t.jclass("java.lang.NumberFormatException")
# Classes that no call has made yet, with a constructor without parameters.
UNMADE = ["java.util." + n for n in (
    "ArrayDeque BitSet GregorianCalendar IdentityHashMap LinkedHashSet Observable PriorityQueue "
    "Properties Stack TreeSet Vector WeakHashMap Hashtable TreeMap Random").split()]
UNMADE += ["java.util.concurrent." + n for n in (
    "ConcurrentLinkedQueue ConcurrentSkipListSet CopyOnWriteArrayList LinkedBlockingQueue "
    "ConcurrentLinkedDeque LinkedTransferQueue SynchronousQueue PriorityBlockingQueue "
    "LinkedBlockingDeque ConcurrentSkipListMap CopyOnWriteArraySet").split()]
made = []


def make_class():
    made.append(UNMADE.pop())
    t.jclass(made[-1])


CALLS = {
    "static call": lambda: Integer.parseInt("12"),
    "constructor and method": lambda: StringBuilder("x").append(1).toString(),
    "Java recursion": lambda: Descent.down(10 ** 6),
    "call that throws": lambda: Integer.parseInt("x"),
    "jclass": make_class,
}


def outcome(f):
    try:
        f()
        return "ok"
    except StackOverflowError as e:
        str(e)  # its text, with as little stack left
        return "StackOverflowError"
    except NumberFormatException:
        return "NumberFormatException"
    except RecursionError as e:
        return "RecursionError" if "stack" in str(e) else "RecursionError without 'stack': %s" % e
    except Exception as e:
        return "%s: %s" % (type(e).__name__, e)


def at_depth(n, f):
    # Python recursion through C code (map), which takes C stack on every version.
    return outcome(f) if n == 0 else list(map(lambda m: at_depth(m, f), [n - 1]))[0]


def report():
    # The first depth where a Java call fails, then each call around it,
    # stopping well before Python's own recursion would exhaust the stack.
    try:
        first, results = next((d, {"first": r}) for d in range(5000) for r in [at_depth(d, CALLS["static call"])]
                              if r != "ok")
    except RecursionError:
        # The interpreter's own limit on C recursion (3.12) came before the stack's end.
        return {"first": "interpreter limit"}
    for name, f in sorted(CALLS.items()):
        seen = sorted(set(at_depth(d, f) for d in range(max(0, first - 4), first + 8)))
        results[name] = {"around": seen, "after": outcome(CALLS["static call"] if name == "jclass" else f)}
    return results


class Report(t.dynamic_proxy(Function)):
    def apply(self, x):
        box.append(report())
        return "reported"


sys.setrecursionlimit(20000)  # the stack runs out first
box = []
stack = int(sys.argv[1]) * 1024
if sys.argv[2] == "java":
    # a Java thread of that stack size calling Python; "ok reported", else what it threw
    line = Reentry.callOnThread(Report(), 0, stack)
else:
    threading.stack_size(stack)
    th = threading.Thread(target=lambda: box.append(report()))
    th.start()
    th.join()
    line = "the thread ended without one"
if not box:
    sys.exit("no report: %s" % line)
results = box[0]
# What jclass could not make with too little stack is whole now.
results["classes made"] = [str(t.jclass(n)().getClass().getName()) == n for n in made]
print(json.dumps(results))
"""

CASES = [("Python thread, 112 KiB", 112, "python"), ("Python thread, 128 KiB", 128, "python"),
         ("Python thread, 192 KiB", 192, "python"), ("Python thread, 512 KiB", 512, "python"),
         ("Java thread, 160 KiB", 160, "java"), ("Java thread, 256 KiB", 256, "java"),
         ("Java thread, 1 MiB", 1024, "java")]


class StackOverflowTest(unittest.TestCase):
    def test_calls_with_little_stack_left_raise_and_the_thread_goes_on(self):
        for label, kib, thread in CASES:
            with self.subTest(label):
                r = harness.run_python("import sys; sys.argv[1:] = %r\n" % [str(kib), thread] + CHILD,
                                       timeout=120)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                lines = child_lines(r.stdout)
                results = json.loads(lines[-1])
                if results["first"] == "interpreter limit":
                    self.assertGreaterEqual(kib, 512, "only a large stack outlasts the interpreter's limit")
                    continue
                self.assertIn(results["first"], ("RecursionError", "StackOverflowError"))
                overflowed = {"RecursionError", "StackOverflowError"}
                expected = {  # what a call may end in around the first failure, and once the stack is back
                    "static call": (overflowed | {"ok"}, "ok"),
                    "constructor and method": (overflowed | {"ok"}, "ok"),
                    "jclass": (overflowed | {"ok"}, "ok"),
                    "call that throws": (overflowed | {"NumberFormatException"}, "NumberFormatException"),
                    # Java's own recursion: its error converts once the stack is back.
                    "Java recursion": (overflowed, "StackOverflowError"),
                }
                for name, (allowed, after) in expected.items():
                    around = set(results[name]["around"])
                    self.assertLessEqual(around, allowed, name)
                    self.assertTrue(around & overflowed, name)
                    self.assertEqual(results[name]["after"], after, name)
                self.assertTrue(results["classes made"] and all(results["classes made"]), results)

if __name__ == "__main__":
    unittest.main()
