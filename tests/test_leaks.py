"""Nothing the module makes outlives its holder: Java collects objects held
only through dropped holders, local references go on every path, and a long
run of calls and array accesses, failing ones included, keeps memory flat on
both sides."""

import os
import textwrap
import gc
import unittest

import harness
from capi_ext import JavaTestCase, child_lines

FRESH = "()Ljava/lang/Object;"


class CollectionTest(JavaTestCase, unittest.TestCase):
    def alive(self):
        return self.j.static("fixtures.Tracker", "alive", "()I")

    def paths(self):
        """(name, function) pairs: each gets tracked objects through one path
        and drops every holder it made."""
        j, x, env = self.j, self.x, self.env

        def fresh():
            return j.static("fixtures.Tracker", "fresh", FRESH)

        def virtual_and_nonvirtual():
            obj = fresh()
            j.virtual(obj, "java.lang.Object", "hashCode", "()I")
            j.nonvirtual(obj, "java.lang.Object", "toString", "()Ljava/lang/String;")
            j.static("fixtures.Values", "echoL", "(Ljava/lang/Object;)Ljava/lang/Object;", obj)

        def arrays():
            array = j.static("fixtures.Tracker", "freshArray", "(I)[Ljava/lang/Object;", 3)
            elements = [x.get_element(env, "L", array, i) for i in range(3)]
            copy = x.new_array(env, "L", 3, j.cls("java.lang.Object"))
            for i, element in enumerate(elements):
                x.set_element(env, "L", copy, i, element)

        def holders():
            local = fresh()
            made = [x.global_ref(local), x.weak_ref(local), x.adopt(env, local), x.adopt(env, local, True),
                    x.local_adopt(env, local)] + [x.create(name, env, local)
                                                  for name in ("GlobalRef", "LocalRef", "WeakRef")]
            x.return_ref(local, env)
            hash(local)
            for holder in made:
                hash(holder)
                self.assertTrue(holder == local)

        def failures():
            for i in range(3):
                try:
                    j.static("fixtures.Tracker", "throwFresh", "(Ljava/lang/String;)V", j.string("gone %d" % i))
                except Exception:
                    pass

        def strings():
            for i in range(3):
                j.text(j.static("fixtures.Tracker", "freshString", "(I)Ljava/lang/String;", i))

        return [("call results", fresh), ("calls with a receiver", virtual_and_nonvirtual),
                ("array elements", arrays), ("holders of every kind", holders), ("thrown exceptions", failures),
                ("string results", strings)]

    def test_objects_of_dropped_holders_are_collected(self):
        for name, path in self.paths():
            with self.subTest(name):
                self.j.static("fixtures.Tracker", "reset", "()V")
                path()
                self.assertEqual(self.alive(), 0)

    def test_a_kept_holder_keeps_its_object(self):
        # The probe itself: an object still held is reported alive.
        self.j.static("fixtures.Tracker", "reset", "()V")
        kept = self.j.keep(self.j.static("fixtures.Tracker", "fresh", FRESH))
        self.assertEqual(self.alive(), 1)
        del kept
        self.assertEqual(self.alive(), 0)

    def test_java_weak_reference_clears_once_the_holder_is_gone(self):
        for make in [lambda local: local, self.x.global_ref,
                     lambda local: self.x.create("LocalRef", self.env, local)]:
            with self.subTest(make=make):
                holder = make(self.j.new("fixtures.Counter", "()V"))
                weak = self.x.make_java_weak(self.env, holder)
                self.assertFalse(self.x.java_weak_cleared(self.env, weak, 2))
                del holder
                self.assertTrue(self.x.java_weak_cleared(self.env, weak))

    def test_raised_java_exception_lives_as_long_as_its_python_object(self):
        self.j.static("fixtures.Tracker", "reset", "()V")
        try:
            self.j.static("fixtures.Tracker", "throwFresh", "(Ljava/lang/String;)V", self.j.string("kept?"))
        except Exception as e:
            error = e
        self.assertIn("kept?", str(error))
        self.assertEqual(self.alive(), 1)  # the Python object is the Java exception's wrapper
        del error
        gc.collect()
        self.assertEqual(self.alive(), 0)


def one_round(j, x, env, ints, strings, i):
    """One of everything the long run repeats; every failure is expected."""
    j.static("fixtures.Values", "echoI", "(I)I", i)
    j.static("fixtures.Values", "describe", "(ZBCSIJFDLjava/lang/Object;)Ljava/lang/String;", True, 1, "c", 2, 3, 4,
             0.5, 0.25, None)
    counter = j.new("fixtures.Counter", "(I)V", i)
    j.virtual(counter, "fixtures.Counter", "increment", "()I")
    j.nonvirtual(counter, "fixtures.Counter", "get", "()I")
    text = j.static("fixtures.Values", "text", "()Ljava/lang/String;")
    g = x.global_ref(counter)
    w = x.weak_ref(counter)
    hash(g)
    assert g == w and g != text
    x.find_class(env, "java.lang.String")
    try:
        j.static("fixtures.Thrower", "sI", "()I")
    except Exception:
        pass
    block = x.new_array(env, "B", 4096)
    x.set_byte_region(env, block, 0, 4, b"abcd")
    x.get_byte_elements(env, block)
    x.set_element(env, "I", ints, i % 8, i)
    x.get_element(env, "I", ints, i % 8)
    x.set_element(env, "L", strings, 0, text)
    x.get_element(env, "L", strings, 0)
    for failing in [lambda: x.get_element(env, "I", ints, 8), lambda: x.set_element(env, "B", block, 0, 999),
                    lambda: x.set_element(env, "I", ints, 0, "x"), lambda: x.new_array(env, "I", -1),
                    lambda: x.adopt(env, None, True), lambda: x.set_element(env, "L", strings, 0, counter)]:
        try:
            failing()
        except Exception:
            pass
    if i % 50 == 0:
        try:
            x.find_class(env, "fixtures.NoSuchClass")
        except Exception:
            pass
        try:
            x.get_method_id(env, j.cls("fixtures.Counter"), "nosuch", "()V")
        except Exception:
            pass


def _child_setup():
    """Start of a child's script: the Java helper and the two arrays one_round uses."""
    return textwrap.dedent("""\
        import sys
        sys.path.insert(0, %r)
        import harness, test_leaks
        from capi_ext import java
        j = java()
        x, env = j.x, j.env
        ints = j.keep(x.new_array(env, "I", 8))
        strings = j.keep(x.new_array(env, "L", 1, j.cls("java.lang.String")))
        """ % os.path.dirname(os.path.abspath(__file__)))


class LongRunTest(unittest.TestCase):
    """Runs in its own process with a fixed, pre-touched Java heap, so that
    the process size moves only with what is allocated outside the heap."""

    def test_memory_stays_flat(self):
        options = os.environ.get("TARNWICK_JVM_OPTIONS", "") + " -Xms64m -Xmx64m -XX:+AlwaysPreTouch"
        r = harness.run_python(_child_setup() + textwrap.dedent("""\
            for i in range(10000):  # until the JIT and the caches have settled
                test_leaks.one_round(j, x, env, ints, strings, i)
            heap, rss, blocks = x.java_heap_used(env), harness.rss(), sys.getallocatedblocks()
            for i in range(20000):
                test_leaks.one_round(j, x, env, ints, strings, i)
            print(x.java_heap_used(env) - heap, harness.rss() - rss, sys.getallocatedblocks() - blocks)
            print(x.exception_pending(env))
            """), env={"TARNWICK_JVM_OPTIONS": options}, timeout=600)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        heap, rss_growth, blocks = map(int, child_lines(r.stdout)[0].split())
        # A leak of one 4 KiB array, one holder or one exception per round
        # would pass each bound many times over.
        self.assertLess(heap, 4 << 20, "Java heap grew by %d bytes" % heap)
        self.assertLess(rss_growth, 8 << 20, "RSS grew by %d bytes" % rss_growth)
        self.assertLess(blocks, 5000, "Python blocks grew by %d" % blocks)
        self.assertEqual(child_lines(r.stdout)[1:], ["False"])


class LocalReferenceTest(unittest.TestCase):
    def test_no_local_reference_is_left_on_any_path(self):
        harness.assert_no_local_reference_left(self, _child_setup() + textwrap.dedent("""\
            for i in range(300):
                test_leaks.one_round(j, x, env, ints, strings, i)
            for i in range(100):
                x.exception_occurred(env)
                x.get_object_class(env, ints)
                x.find_class(env, "java.lang.String", 1)
                x.throw_new(env, "java/lang/IllegalStateException", "x")
                try:
                    x.check_exception(env)
                except Exception:
                    pass
            print("done")
            """))


if __name__ == "__main__":
    unittest.main()
