"""A long run of calls through the object model, conversions of every kind
and caught Java exceptions included, keeps the process size, the Java heap
and the number of Python objects flat once warmed up. Runs in a child with
a fixed, pre-touched Java heap."""

import os
import unittest

import harness
from harness import child_lines

CHILD = """
import gc
import sys

import java
import harness

t = harness.start_vm()
jclass = t.jclass
Echo, Point, Buffers = jclass("fixtures.Echo"), jclass("fixtures.Point"), jclass("fixtures.Buffers")
Overloads, Thrower, Lambdas = jclass("fixtures.Overloads"), jclass("fixtures.Thrower"), jclass("fixtures.Lambdas")
SB = jclass("java.lang.StringBuilder")
CNFE = jclass("java.lang.ClassNotFoundException")
ARRAY = list(range(256))
TEXT = "h\u00e9llo \u2603 " * 100


def one_round(i):
    Echo.z(True), Echo.b(-5), Echo.c("\u00e9"), Echo.s(300), Echo.i(i), Echo.j(2 ** 40), Echo.f(0.5), Echo.d(0.25)
    assert Echo.string(TEXT) == TEXT
    Echo.object(i), Echo.object(1.5), Echo.object(True), Echo.object(TEXT), Echo.object(java.jchar("x"))
    Echo.integer(i), Echo.ints(ARRAY), Echo.className([1, "a", None])
    p = Point(i, 2)
    assert Echo.point(p) is p
    assert p.plus(p).distance(p) == i + 2
    assert p == Point(i, 2) and hash(p) == 31 * i + 2 and str(p) and repr(p)
    sb = SB("x" * 1000)
    sb.append(i).append("y").append(0.5)
    str(sb)
    Overloads.pick(i), Overloads.pick("s"), Overloads.pick(None), Overloads.join(",", 1, "a", None)
    Overloads(i).made()
    data = bytearray(8)
    Buffers.markBytes(data)
    Buffers.markInts([1, 2, 3])
    Lambdas.supplier("s").get()
    jclass("java.util.ArrayList")
    try:
        Thrower.missing("gone %d" % i)
    except CNFE as e:
        str(e)
    try:
        Thrower(True)
    except CNFE:
        pass
    for bad in [lambda: Echo.i(2 ** 40), lambda: Echo.string(5), lambda: Echo.c("ab"), lambda: Echo.point(sb),
                lambda: Overloads.pick(1j), lambda: Echo.ints([1, "a"]), lambda: p.nope]:
        try:
            bad()
        except (TypeError, OverflowError, ValueError, AttributeError):
            pass


def measure(warmup, rounds):
    for i in range(warmup):
        one_round(i)
    gc.collect()
    harness.heap()  # the first full collections still free what the warm-up left
    before = harness.heap(), harness.rss(), sys.getallocatedblocks()
    for i in range(rounds):
        one_round(i)
    gc.collect()
    after = harness.heap(), harness.rss(), sys.getallocatedblocks()
    print(*(a - b for a, b in zip(after, before)))
"""


class FlatMemoryTest(unittest.TestCase):
    def test_memory_stays_flat(self):
        options = os.environ.get("TARNWICK_JVM_OPTIONS", "") + " -Xms64m -Xmx64m -XX:+AlwaysPreTouch"
        # The process grows in steps for the first few thousand rounds (the
        # JIT, the allocators), hence the long warm-up.
        r = harness.run_python(CHILD + "measure(10000, 10000)\n", env={"TARNWICK_JVM_OPTIONS": options},
                               timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        heap, rss, blocks = map(int, child_lines(r.stdout)[-1].split())
        # After a full collection the used heap of a settled run is the same
        # to the byte; one 16-byte object kept per round would pass the heap
        # bound, a holder or wrapper per round the other two.
        self.assertLess(heap, 128 << 10, "Java heap grew by %d bytes" % heap)
        self.assertLess(rss, 8 << 20, "RSS grew by %d bytes" % rss)
        self.assertLess(blocks, 2000, "Python blocks grew by %d" % blocks)


class LocalReferenceTest(unittest.TestCase):
    def test_no_local_reference_is_left_behind(self):
        harness.assert_no_local_reference_left(self, CHILD + "for i in range(100):\n    one_round(i)\nprint('done')\n")


if __name__ == "__main__":
    unittest.main()
