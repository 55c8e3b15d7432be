"""Global and weak holders when the VM cannot make the reference: the
pending Java exception, else MemoryError, is raised and no null holder
stands in for a live object; a weak reference whose object was collected
still copies to a null holder. An exception in flight while a holder is
released survives the release and its report."""

import contextlib
import ctypes
import unittest

import java.tarnwick as t

import harness
from capi_ext import JavaTestCase, child_lines

# Indexes in the JNI function table (fixed by the JNI binary interface), and
# its length up to GetModule, its last entry in JDK 17.
NEW_GLOBAL_REF, NEW_WEAK_GLOBAL_REF, TABLE_LENGTH = 21, 226, 234
JNI_NEW_REF = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)


@contextlib.contextmanager
def failing_once(env_address, index, before_failing=None):
    """In the block, the next call of the JNI function at `index` through the
    environment at `env_address` returns NULL, after `before_failing()`;
    later calls reach the VM's own function."""
    functions = ctypes.c_void_p.from_address(env_address)  # JNIEnv's first field: its function table
    original = functions.value
    table = (ctypes.c_void_p * TABLE_LENGTH)()
    ctypes.memmove(table, original, ctypes.sizeof(table))
    real = JNI_NEW_REF(table[index])
    calls = []

    @JNI_NEW_REF
    def fail_once(env, obj):
        calls.append(obj)
        if len(calls) > 1:
            return real(env, obj)
        if before_failing:
            before_failing()
        return None

    table[index] = ctypes.cast(fail_once, ctypes.c_void_p).value
    functions.value = ctypes.addressof(table)
    try:
        yield calls
    finally:
        functions.value = original


class NullReferenceTest(JavaTestCase, unittest.TestCase):
    def setUp(self):
        self.counter = self.j.new("fixtures.Counter", "()V")
        self.env_address = self.x.env_fields(self.env)[1]

    def makers(self):
        x, env = self.x, self.env
        return [
            ("global_ref", NEW_GLOBAL_REF, "NewGlobalRef", lambda obj: x.global_ref(obj)),
            ("GlobalRef.create", NEW_GLOBAL_REF, "NewGlobalRef", lambda obj: x.create("GlobalRef", env, obj)),
            ("weak_ref", NEW_WEAK_GLOBAL_REF, "NewWeakGlobalRef", lambda obj: x.weak_ref(obj)),
            ("WeakRef.create", NEW_WEAK_GLOBAL_REF, "NewWeakGlobalRef", lambda obj: x.create("WeakRef", env, obj)),
        ]

    def test_out_of_memory_raises_memory_error(self):
        for label, index, function, make in self.makers():
            with self.subTest(label):
                with failing_once(self.env_address, index) as calls:
                    with self.assertRaises(MemoryError) as cm:
                        make(self.counter)
                self.assertEqual(len(calls), 1)
                self.assertEqual(str(cm.exception), function + " failed: the Java VM is out of memory for references")
                self.assert_nothing_pending()

    def test_out_of_memory_with_a_pending_java_exception_raises_it(self):
        def throw():
            self.x.throw_new(self.env, "java/lang/OutOfMemoryError", "no room for references")

        for label, index, _, make in self.makers():
            with self.subTest(label):
                with failing_once(self.env_address, index, throw) as calls:
                    with self.assertRaises(Exception) as cm:
                        make(self.counter)
                self.assertGreaterEqual(len(calls), 1)
                self.assert_java_exception(cm.exception, "java.lang.OutOfMemoryError", "no room for references")
                self.assert_nothing_pending()

    def test_after_a_failure_references_are_made_again(self):
        for label, index, _, make in self.makers():
            with self.subTest(label):
                with failing_once(self.env_address, index):
                    with self.assertRaises(MemoryError):
                        make(self.counter)
                    made = make(self.counter)
                self.assertTrue(made)
                self.assertEqual(made, self.counter)

    def test_weak_reference_to_a_collected_object_copies_to_a_null_holder(self):
        self.j.static("fixtures.Tracker", "reset", "()V")
        local = self.j.static("fixtures.Tracker", "fresh", "()Ljava/lang/Object;")
        weak = self.x.weak_ref(local)
        del local
        self.assertEqual(self.j.static("fixtures.Tracker", "alive", "()I"), 0)
        cases = [
            ("global_ref", t.GlobalRef, lambda: self.x.global_ref(weak)),
            ("GlobalRef.create", t.GlobalRef, lambda: self.x.create("GlobalRef", self.env, weak)),
            ("WeakRef.create", t.WeakRef, lambda: self.x.create("WeakRef", self.env, weak)),
        ]
        for label, kind, make in cases:
            with self.subTest(label):
                made = make()
                self.assertIs(type(made), kind)
                self.assertFalse(made)
        self.assert_nothing_pending()


class ReleaseDuringExceptionTest(unittest.TestCase):
    def test_exception_in_flight_survives_a_reported_release(self):
        # The list display holds the only reference to a local holder of
        # another thread on the value stack when fail() raises: the holder is
        # released, and refused, while KeyError is set.
        r = harness.run_python("""
            import threading
            from capi_ext import java
            box = []
            th = threading.Thread(target=lambda: box.append(java().new("fixtures.Counter", "()V")))
            th.start()
            th.join()
            java()

            def fail():
                raise KeyError("in flight")

            try:
                [box.pop(), fail()]
            except KeyError as e:
                print("caught", repr(e.args), flush=True)
            print("box", len(box))
            """)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(child_lines(r.stdout), ["caught ('in flight',)", "box 0"])
        self.assertIn("java.tarnwick.LocalRef.__dealloc__", r.stderr)
        self.assertIn("LocalRef released outside the thread and environment that made it", r.stderr)
        self.assertNotIn("KeyError", r.stderr)


if __name__ == "__main__":
    unittest.main()
