"""The module frame: import, published tables, function objects, argument errors."""

import ctypes
import os
import pickle
import shutil
import subprocess
import threading
import unittest

import java.tarnwick as t

import harness

_get_name = ctypes.pythonapi.PyCapsule_GetName
_get_name.restype = ctypes.c_char_p
_get_name.argtypes = [ctypes.py_object]
_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

SET_JVM_SIG = b"PyObject *(JavaVM *)"


class ModuleFrameTest(unittest.TestCase):
    def test_package_context_and_test_dict(self):
        self.assertEqual(t.__name__, "java.tarnwick")
        self.assertEqual(t.__package__, "java")
        self.assertEqual(t.__test__, {})

    def test_all_lists_the_public_api_in_order(self):
        self.assertEqual(t.__all__, ["tarnwick_init", "detach", "cast", "jclass", "dynamic_proxy", "static_proxy",
                                     "constructor", "method", "Override", "jarray", "set_import_enabled"])

    def test_capi_capsules_are_named_by_their_signature(self):
        capsule = t.__pyx_capi__["set_jvm"]
        self.assertEqual(_get_name(capsule), SET_JVM_SIG)
        self.assertTrue(_get_pointer(capsule, SET_JVM_SIG))

    def test_types_publish_their_method_tables(self):
        for name in ["JNIRef", "GlobalRef", "LocalRef", "WeakRef", "TWKEnv"]:
            with self.subTest(name):
                cls = getattr(t, name)
                self.assertEqual(cls.__module__, "java.tarnwick")
                self.assertEqual(cls.__name__, name)
                capsule = cls.__dict__["__pyx_vtable__"]
                self.assertIsNone(_get_name(capsule))
                self.assertTrue(_get_pointer(capsule, None))

    def test_holder_tables_share_inherited_slots(self):
        def slots(cls, n):
            table = _get_pointer(cls.__dict__["__pyx_vtable__"], None)
            return list((ctypes.c_void_p * n).from_address(table))

        base = slots(t.JNIRef, 3)
        glob, weak, local = slots(t.GlobalRef, 4), slots(t.WeakRef, 4), slots(t.LocalRef, 5)
        self.assertNotEqual(glob[0], base[0])
        self.assertEqual(glob[1:3], base[1:3])
        self.assertEqual([weak[0], weak[2]], [base[0], base[2]])
        self.assertNotEqual(weak[1], base[1])
        self.assertEqual(local[:3], base)
        self.assertNotEqual(local[3], local[4])

    def test_threading_patch(self):
        self.assertEqual(t.b_i, "_bootstrap_inner")
        self.assertIs(threading.Thread._bootstrap_inner, t.Thread_bootstrap_inner)
        self.assertIsNot(t.Thread_bootstrap_inner_original, t.Thread_bootstrap_inner)

    def test_import_issues_no_warning(self):
        r = harness.run_python("import java.tarnwick", env={"PYTHONWARNINGS": "error"})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")

    @unittest.skipUnless(shutil.which("nm"), "nm is not installed")
    def test_exports_only_the_initialiser_and_the_main_flag(self):
        out = subprocess.check_output(["nm", "-D", "--defined-only", t.__file__], universal_newlines=True)
        names = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
        self.assertEqual(names, ["PyInit_tarnwick", "__pyx_module_is_main_java__tarnwick"])


class FunctionObjectTest(unittest.TestCase):
    def test_module_functions_describe_themselves(self):
        f = t.detach
        self.assertEqual((f.__name__, f.__qualname__, f.__module__), ("detach", "detach", "java.tarnwick"))
        self.assertTrue(f.__doc__.startswith("Detaches the current thread from the Java VM."))
        self.assertIsNone(t.tarnwick_init.__doc__)

    def test_functions_bind_as_methods_in_a_class(self):
        class Holder(object):
            show = t.native_str

        h = Holder()
        with self.assertRaises(TypeError):
            h.show()  # bound: the instance is the argument
        self.assertIs(Holder.show, t.native_str)
        self.assertEqual(Holder.show(b"abc"), "abc")

    def test_functions_pickle_by_reference(self):
        self.assertIs(pickle.loads(pickle.dumps(t.detach)), t.detach)

    def test_argument_errors_use_the_interpreter_wording(self):
        cases = [
            (lambda: t.tarnwick_init(1), "tarnwick_init() takes no arguments (1 given)"),
            (lambda: t.detach(x=1), "detach() takes no keyword arguments"),
            (lambda: t.native_str(), "native_str() takes exactly one argument (0 given)"),
            (lambda: t.native_str("a", "b"), "native_str() takes exactly one argument (2 given)"),
            (lambda: t.TWKEnv(1, 2), "__init__() takes at most 1 positional argument (2 given)"),
            (lambda: t.TWKEnv(foo=1), "__init__() got an unexpected keyword argument 'foo'"),
            (lambda: t.TWKEnv(False, get=False), "__init__() got multiple values for keyword argument 'get'"),
            (lambda: t.Thread_bootstrap_inner(), "Thread_bootstrap_inner() takes exactly 1 positional argument "
                                                 "(0 given)"),
        ]
        for call, message in cases:
            with self.subTest(message):
                with self.assertRaises(TypeError) as cm:
                    call()
                self.assertEqual(str(cm.exception), message)

    def test_failures_carry_a_traceback_entry_for_the_function(self):
        r = harness.run_python("""
            import traceback, java.tarnwick as t
            try:
                t.detach()
            except Exception:
                traceback.print_exc()
            """)
        self.assertIn('java.tarnwick.detach', r.stderr)
        self.assertIn("Exception: JVM not set", r.stderr)


if __name__ == "__main__":
    unittest.main()
