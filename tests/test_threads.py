"""Many Python threads using the object model at once: calls, construction,
wrapping of one shared Java object, class lookups of classes not made yet,
and Java exceptions. Runs in a fresh child with a timeout, so that a crash
or a deadlock fails the test instead of the run."""

import unittest

import harness
from harness import child_lines

CHILD = """
import sys
import threading
import traceback

import harness

t = harness.start_vm()
jclass = t.jclass

THREADS = 16
ROUNDS = 60
# Classes made for the first time while the threads run, many with deep
# hierarchies of interfaces.
NAMES = [
    "java.util.TreeMap", "java.util.LinkedList", "java.util.ArrayDeque", "java.util.BitSet", "java.util.Optional",
    "java.util.StringJoiner", "java.util.UUID", "java.util.zip.CRC32", "java.util.regex.Pattern",
    "java.math.BigInteger", "java.math.BigDecimal", "java.time.Duration", "java.time.LocalDate",
    "java.util.concurrent.atomic.AtomicLong", "java.util.concurrent.ConcurrentSkipListMap",
    "java.util.concurrent.LinkedBlockingQueue", "java.util.PriorityQueue", "java.util.Hashtable",
    "java.util.Vector", "java.util.Stack", "java.util.IdentityHashMap", "java.util.WeakHashMap",
    "java.util.LinkedHashSet", "java.util.TreeSet", "java.util.Random", "java.lang.StringBuffer",
    "java.net.URI", "java.io.ByteArrayOutputStream", "java.io.StringReader", "java.util.Map$Entry",
    "fixtures.Knot", "fixtures.Tangle", "fixtures.KnotImpl", "fixtures.Square", "fixtures.Outer$Inner",
]

barrier = threading.Barrier(THREADS)
classes = [dict() for _ in range(THREADS)]
shared = [[] for _ in range(THREADS)]
errors = []


def work(n):
    try:
        SB = jclass("java.lang.StringBuilder")
        Counter = jclass("fixtures.Counter")
        Echo = jclass("fixtures.Echo")
        Thrower = jclass("fixtures.Thrower")
        Lambdas = jclass("fixtures.Lambdas")
        Collections = jclass("java.util.Collections")
        CNFE = jclass("java.lang.ClassNotFoundException")
        barrier.wait()
        for r in range(ROUNDS):
            for i in range(len(NAMES)):
                name = NAMES[(n + r + i) % len(NAMES)]
                cls = jclass(name)
                assert classes[n].setdefault(name, cls) is cls, name
            sb = SB("t%d" % n)
            sb.append(r).append("-").append(1.5)
            assert str(sb) == "t%d%d-1.5" % (n, r), str(sb)
            counter = Counter(n)
            assert counter.increment() == n + 1
            assert Echo.j(n * r) == n * r
            assert Echo.string("h\u00e9llo %d" % n) == "h\u00e9llo %d" % n
            assert Echo.ints([n, r]) == "[%d, %d]" % (n, r)
            assert jclass("fixtures.Overloads").pick(n) == "long"
            assert Lambdas.supplier("s%d" % n).get() == "s%d" % n
            # One Java object, wrapped by every thread.
            shared[n].append(Collections.emptyList())
            try:
                Thrower.missing("t%d" % n)
            except CNFE as e:
                assert str(e).startswith("t%d\\n" % n), str(e)
            else:
                raise AssertionError("no exception")
            square = jclass("fixtures.Square")(n)
            assert square.describe() == "Square of area %s" % float(n * n), square.describe()
    except BaseException:
        errors.append(traceback.format_exc())


threads = [threading.Thread(target=work, args=(n,)) for n in range(THREADS)]
for th in threads:
    th.start()
for th in threads:
    th.join()
print("errors", len(errors))
for e in errors[:3]:
    print(e, file=sys.stderr)
print("one class per name", all(len({id(c[name]) for c in classes}) == 1 for name in NAMES))
print("names resolved", all(len(c) == len(NAMES) for c in classes))
first = shared[0][0]
print("one wrapper", all(w is first for ws in shared for w in ws), sum(map(len, shared)))
"""


class ManyThreadsTest(unittest.TestCase):
    def test_sixteen_threads_at_once(self):
        r = harness.run_python(CHILD, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(child_lines(r.stdout), [
            "errors 0",
            "one class per name True",
            "names resolved True",
            "one wrapper True 960",
        ], r.stderr)


if __name__ == "__main__":
    unittest.main()
