"""Paths whose live JNI local references grow with the input (nesting,
argument counts, element counts) stay within the room they ensured: a child
runs them under -Xcheck:jni, each on a Python thread of its own and then on
the main thread, and the VM must report no frame beyond its capacity
(harness.run_python raises JNIMisuse when it does)."""

import unittest

import harness
from harness import child_lines

CHILD = """
import threading
import harness
t = harness.start_vm()
from java.tarnwick import jclass, jarray, dynamic_proxy

Arrays = jclass("java.util.Arrays")
Optional = jclass("java.util.Optional")
String = jclass("java.lang.String")
Supplier = jclass("java.util.function.Supplier")
Wide = jclass("fixtures.Wide")
ObjectArray = jarray("Ljava/lang/Object;")
DEPTH = 200
nest, depth = harness.nested_list, harness.nesting_depth


def copied_back():
    l = nest(DEPTH)
    Arrays.deepHashCode(l)
    return type(l[0]).__name__, depth(l[0]) + 1


class Nested(dynamic_proxy(Supplier)):
    def get(self):
        return nest(DEPTH)


words = ["w%d" % i for i in range(40)]
cases = [
    ("nested list to an array", lambda: depth(ObjectArray(nest(DEPTH)))),
    ("nested list argument", lambda: Arrays.deepToString(nest(DEPTH)).count("[")),
    ("copy-back of a nested list argument", copied_back),
    ("repr of a nested array", lambda: repr(ObjectArray(nest(DEPTH))).count("[")),
    ("nested list from a proxy", lambda: depth(Optional.empty().orElseGet(Nested()))),
    ("forty object arguments", lambda: Wide.join(*words) == "".join(words)),
    ("long varargs", lambda: String.format("%s" * 300, *range(300)) == "".join(map(str, range(300)))),
]


def run(where, name, case):
    print(where, name, "->", case(), flush=True)


# The VM raises a frame's capacity once it has reported it exceeded, so each
# case runs first in a thread of its own, attached afresh.
for name, case in cases:
    thread = threading.Thread(target=run, args=("thread", name, case))
    thread.start()
    thread.join()
for name, case in cases:
    run("main", name, case)
"""


class LocalCapacityTest(unittest.TestCase):
    def test_growing_paths_stay_within_the_ensured_capacity(self):
        r = harness.run_python(CHILD, env={"TARNWICK_JVM_OPTIONS": "-Xcheck:jni"}, timeout=180)
        output = r.stdout + r.stderr
        self.assertEqual(r.returncode, 0, output)
        expected = []
        for where in ["thread", "main"]:
            expected += [
                where + " nested list to an array -> 201",
                where + " nested list argument -> 201",
                where + " copy-back of a nested list argument -> ('[Ljava/lang/Object;', 201)",
                where + " repr of a nested array -> 201",
                where + " nested list from a proxy -> 201",
                where + " forty object arguments -> True",
                where + " long varargs -> True",
            ]
        self.assertEqual(child_lines(r.stdout), expected, output)


if __name__ == "__main__":
    unittest.main()
