"""The small shared services reachable from Python: native_str, crash and
crash_jni."""

import traceback
import unittest

import java.tarnwick as t

import harness

# A child that may abort: no core file, and any VM crash log in a scratch folder.
CRASH_PRELUDE = """
import os, resource, sys, tempfile
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
os.chdir(tempfile.mkdtemp())
import java.tarnwick as t
"""


class NativeStrTest(unittest.TestCase):
    def test_bytes_are_decoded_and_str_comes_back_as_it_is(self):
        class MyStr(str):
            pass

        class MyBytes(bytes):
            pass

        for value in ["", "abc", "caf\u00e9 \U0001F600", "\ud800", MyStr("sub")]:
            with self.subTest(value=value):
                self.assertIs(t.native_str(value), value)
        for value, expected in [(b"", ""), (b"abc", "abc"), (b"caf\xc3\xa9", "caf\u00e9"),
                                (b"\xf0\x9f\x98\x80", "\U0001F600"), (MyBytes(b"sub"), "sub")]:
            with self.subTest(value=value):
                result = t.native_str(value)
                self.assertIs(type(result), str)
                self.assertEqual(result, expected)

    def test_invalid_utf8_fails_strictly(self):
        for value in [b"\xff", b"abc\xc3", b"\xed\xa0\x80"]:
            with self.subTest(value=value):
                with self.assertRaises(UnicodeDecodeError):
                    t.native_str(value)

    def test_other_values_raise_type_error(self):
        for value in [3, None, bytearray(b"abc"), memoryview(b"abc"), ["a"]]:
            with self.subTest(value=type(value).__name__):
                with self.assertRaises(TypeError) as cm:
                    t.native_str(value)
                self.assertEqual(str(cm.exception), "expected str or bytes, got " + type(value).__name__)

    def test_other_values_raise_type_error_with_assertions_disabled(self):
        r = harness.run_python("""
            import sys, java.tarnwick as t
            assert sys.flags.optimize == 1
            for value in [3, bytearray(b"abc")]:
                try:
                    t.native_str(value)
                except TypeError as e:
                    print(e)
        """, env={"PYTHONOPTIMIZE": "1"})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(harness.child_lines(r.stdout),
                         ["expected str or bytes, got int", "expected str or bytes, got bytearray"])

    def test_failure_carries_a_traceback_entry(self):
        try:
            t.native_str(3)
        except TypeError as e:
            names = [frame.name for frame in traceback.extract_tb(e.__traceback__)]
        self.assertIn("java.tarnwick.native_str", names)


class CrashTest(unittest.TestCase):
    def run_child(self, code, **kwargs):
        return harness.run_python(CRASH_PRELUDE + code, **kwargs)

    def test_crash_ends_the_process_abnormally(self):
        r = self.run_child("""
print("before", flush=True)
t.crash()
print("after", flush=True)
""")
        self.assertLess(r.returncode, 0, r.stderr)
        self.assertEqual(harness.child_lines(r.stdout), ["before"])

    def test_wrong_arguments_do_not_crash(self):
        r = self.run_child("""
for f, args, kwargs in [(t.crash, (1,), {}), (t.crash_jni, (1,), {}), (t.crash, (), {"x": 1})]:
    try:
        f(*args, **kwargs)
    except TypeError:
        print("TypeError")
""")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(harness.child_lines(r.stdout), ["TypeError"] * 3)

    def test_crash_jni_without_a_vm_raises_and_the_process_goes_on(self):
        r = self.run_child("""
import traceback
for attempt in range(2):
    try:
        t.crash_jni()
    except Exception as e:
        names = [frame.name for frame in traceback.extract_tb(e.__traceback__)]
        print(type(e).__name__, e, "java.tarnwick.crash_jni" in names)
print("alive")
""")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(harness.child_lines(r.stdout), ["Exception JVM not set True"] * 2 + ["alive"])

    def test_crash_jni_with_a_vm_ends_the_process(self):
        r = self.run_child("""
t.tarnwick_init()
print("started", flush=True)
t.crash_jni()
print("after", flush=True)
""", unset=["TARNWICK_PROCESS_TYPE"])
        self.assertLess(r.returncode, 0, r.stderr)
        self.assertEqual(harness.child_lines(r.stdout), ["started"])

    def test_crash_jni_from_a_thread_never_attached(self):
        r = self.run_child("""
import threading
t.tarnwick_init()
print("started", flush=True)
th = threading.Thread(target=t.crash_jni)
th.start()
th.join()
print("after", flush=True)
""", unset=["TARNWICK_PROCESS_TYPE"])
        self.assertLess(r.returncode, 0, r.stderr)
        self.assertEqual(harness.child_lines(r.stdout), ["started"])


if __name__ == "__main__":
    unittest.main()
