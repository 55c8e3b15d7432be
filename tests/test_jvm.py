"""Binding the VM, attaching threads and Python-first start-up."""

import ctypes
import os
import threading
import unittest

import harness


def _set_jvm_function(t):
    sig = b"PyObject *(JavaVM *)"
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    address = get_pointer(t.__pyx_capi__["set_jvm"], sig)
    return ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_void_p)(address)


class WithoutVMTest(unittest.TestCase):
    """Each case runs in a new process that has imported the module only."""

    def check(self, code):
        r = harness.run_python("import java.tarnwick as t, threading\n" + code)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return "\n".join(harness.child_lines(r.stdout))

    def test_operations_that_need_java_say_so(self):
        out = self.check("""
for f in (t.TWKEnv, t.detach, t.crash_jni, lambda: hash(t.GlobalRef()), lambda: t.GlobalRef() == None):
    try:
        f()
        print("no error")
    except Exception as e:
        print(type(e).__name__, e)
""")
        self.assertEqual(out.splitlines(), ["Exception JVM not set"] * 5)

    def test_threads_may_end_before_any_vm_is_bound(self):
        out = self.check("""
results = []
def work(fail):
    results.append(1)
    if fail:
        raise ValueError("boom")
threads = [threading.Thread(target=work, args=(i % 2,)) for i in range(8)]
for th in threads: th.start()
for th in threads: th.join()
print(len(results))
""")
        self.assertEqual(out, "8")

    def test_import_does_not_start_java(self):
        out = self.check("""
import java.config
print(java.config.vm_running, t.TWKEnv(get=False) is not None)
""")
        self.assertEqual(out, "False True")


class StartUpTest(unittest.TestCase):
    """Python-first start-up, in fresh processes."""

    def run_start(self, code, env=None, unset=()):
        r = harness.run_python("import os, java.config, java.tarnwick as t\n" + code, env=env, unset=unset)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return harness.child_lines(r.stdout)

    def test_start_binds_the_vm_and_marks_the_process(self):
        out = self.run_start("""
import ctypes
libc = ctypes.CDLL(None)
libc.getenv.restype = ctypes.c_char_p
print(t.tarnwick_init(), java.config.vm_running)
print(os.environ["TARNWICK_PROCESS_TYPE"], libc.getenv(b"TARNWICK_PROCESS_TYPE").decode())
print(t.tarnwick_init())
""", unset=["TARNWICK_PROCESS_TYPE"])
        self.assertEqual(out, ["None True", "python python", "None"])

    def test_an_inherited_process_type_does_not_stop_a_new_process(self):
        for value in ["python", ""]:
            with self.subTest(value=value):
                out = self.run_start("t.tarnwick_init(); print(java.config.vm_running)",
                                     env={"TARNWICK_PROCESS_TYPE": value})
                self.assertEqual(out, ["True"])

    def test_failed_start_restores_the_process_type_and_can_be_retried(self):
        cases = [
            ({}, ["TARNWICK_PROCESS_TYPE"], "None"),
            ({"TARNWICK_PROCESS_TYPE": "parent"}, [], "'parent'"),
        ]
        for env, unset, shown in cases:
            with self.subTest(env=env):
                out = self.run_start("""
for attempt in range(2):
    try:
        t.tarnwick_init()
    except Exception as e:
        print(e, repr(os.environ.get("TARNWICK_PROCESS_TYPE")), java.config.vm_running)
""", env=env, unset=unset + ["JAVA_HOME"])
                self.assertEqual(out, ["JAVA_HOME is not set %s False" % shown] * 2)

    def test_concurrent_starts_create_one_vm(self):
        out = self.run_start("""
import threading
errors = []
barrier = threading.Barrier(8)
def start():
    barrier.wait()
    try:
        t.tarnwick_init()
    except Exception as e:
        errors.append(e)
threads = [threading.Thread(target=start) for _ in range(8)]
for th in threads: th.start()
for th in threads: th.join()
print(errors, java.config.vm_running)
""")
        self.assertEqual(out, ["[] True"])


class BoundVMTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.t = harness.start_vm()

    def test_set_jvm_is_refused_a_second_time(self):
        set_jvm = _set_jvm_function(self.t)
        with self.assertRaises(Exception) as cm:
            set_jvm(None)
        self.assertEqual(str(cm.exception), "set_jvm cannot be called more than once")

    def test_environments_on_many_threads(self):
        errors = []

        def work():
            try:
                self.t.TWKEnv()
                self.t.TWKEnv()
            except Exception as e:
                errors.append(e)

        threads = [threading.Thread(target=work) for _ in range(16)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        self.assertEqual(errors, [])

    def test_detach_of_a_thread_never_attached(self):
        result = []
        th = threading.Thread(target=lambda: result.append(self.t.detach()))
        th.start()
        th.join()
        self.assertEqual(result, [None])

    def test_hook_reads_the_original_at_call_time_and_detaches_directly(self):
        t = self.t
        calls = []
        original = t.Thread_bootstrap_inner_original
        saved_detach = t.detach

        def replacement(thread):
            calls.append(thread.name)
            return original(thread)

        t.Thread_bootstrap_inner_original = replacement
        t.detach = lambda: calls.append("module detach")
        try:
            th = threading.Thread(target=t.TWKEnv, name="hooked")
            th.start()
            th.join()
        finally:
            t.Thread_bootstrap_inner_original = original
            t.detach = saved_detach
        self.assertEqual(calls, ["hooked"])


if __name__ == "__main__":
    unittest.main()
