"""The import hook: from-imports of Java classes where Python has no such
name, relative imports, imports that Python serves left as they were, and
the switch."""

import builtins
import os
import shutil
import sys
import tempfile
import textwrap
import types
import unittest

import harness

t = harness.start_vm()
from java.tarnwick import jclass  # noqa: E402

# A Python package with the name of the fixtures' Java package importprobe:
# the Python names mix with the Java classes.
PACKAGE = {
    "importprobe/__init__.py": """
        py_value = 1
        Beta = "python"  # the Java class importprobe.Beta exists too
    """,
    "importprobe/rel.py": """
        from . import Alpha
        from .inner import Gamma, py_inner
        from .inner.deep import Gamma as deep_gamma
    """,
    "importprobe/inner/__init__.py": """
        py_inner = 2
        from . import Gamma as own_gamma  # the package's own __init__: level 1 is the package
    """,
    "importprobe/inner/deep.py": """
        from .. import Alpha, py_value
        from ..inner import Gamma
    """,
}


def setUpModule():
    global package_root
    package_root = tempfile.mkdtemp(prefix="twk_import_")
    for rel, text in PACKAGE.items():
        path = os.path.join(package_root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(textwrap.dedent(text))
    sys.path.insert(0, package_root)


def tearDownModule():
    sys.path.remove(package_root)
    for name in [n for n in sys.modules if n == "importprobe" or n.startswith("importprobe.")]:
        del sys.modules[name]
    shutil.rmtree(package_root, ignore_errors=True)
    t.set_import_enabled(True)


class HookCase(unittest.TestCase):
    def setUp(self):
        t.set_import_enabled(True)
        self.addCleanup(setattr, builtins, "__import__", t.import_override)

    def hook(self, name, fromlist=None, level=0, globals=None):
        return t.import_override(name, {} if globals is None else globals, None, fromlist, level)


class JavaImports(HookCase):
    def test_hook_is_on_once_the_vm_is_bound(self):
        self.assertIs(builtins.__import__, t.import_override)

    def test_from_import_of_java_classes(self):
        from java.util import ArrayList, HashMap
        self.assertIs(ArrayList, jclass("java.util.ArrayList"))
        self.assertIs(HashMap, jclass("java.util.HashMap"))
        items = ArrayList()
        items.add("x")
        self.assertEqual(1, items.size())

    def test_mixed_with_python_names_of_a_real_package(self):
        from importprobe import Alpha, Beta, py_value
        self.assertIs(Alpha, jclass("importprobe.Alpha"))
        self.assertEqual("python", Beta)  # a name Python has is taken from Python
        self.assertEqual(1, py_value)

        module = self.hook("importprobe", ("py_value", "Alpha"))
        self.assertEqual("<java import hook>", module.__name__)
        self.assertEqual(["Alpha", "py_value"], [n for n in vars(module) if not n.startswith("__")])
        self.assertNotIn("<java import hook>", sys.modules)
        # Only Python names: the Python module itself.
        self.assertIs(sys.modules["importprobe"], self.hook("importprobe", ("py_value", "Beta")))

    def test_relative_imports(self):
        import importprobe.rel as rel
        import importprobe.inner as inner
        import importprobe.inner.deep as deep
        Alpha, Gamma = jclass("importprobe.Alpha"), jclass("importprobe.inner.Gamma")
        cases = [
            (rel, "Alpha", Alpha),        # from . import Alpha
            (rel, "Gamma", Gamma),        # from .inner import Gamma, py_inner
            (rel, "py_inner", 2),
            (rel, "deep_gamma", Gamma),   # through a module of a subpackage
            (inner, "own_gamma", Gamma),  # in the package's own __init__
            (deep, "Alpha", Alpha),       # from .. import Alpha, py_value
            (deep, "py_value", 1),
            (deep, "Gamma", Gamma),       # from ..inner import Gamma
        ]
        for module, name, expected in cases:
            with self.subTest(module=module.__name__, name=name):
                self.assertEqual(expected, getattr(module, name))

    def test_missing_classes_are_skipped(self):
        ArrayList = jclass("java.util.ArrayList")
        module = self.hook("java.util", ("NoSuchA", "ArrayList", "NoSuchB", "ArrayList"))
        self.assertEqual({"ArrayList": ArrayList}, {n: v for n, v in vars(module).items() if not n.startswith("__")})
        with self.assertRaises(ImportError) as caught:
            exec("from java.util import ArrayList, NoSuchClass", {})
        self.assertIn("NoSuchClass", str(caught.exception))

    def test_no_java_lookup_without_names(self):
        # No from-list, or a star import (only the first name counts): Python's error stands.
        for fromlist in [None, (), ("*",), ("*", "ArrayList")]:
            with self.subTest(fromlist=fromlist):
                with self.assertRaises(ImportError) as caught:
                    self.hook("java.util", fromlist)
                self.assertEqual("java.util", caught.exception.name)

    def test_defaults(self):
        first, second = t.import_override.__defaults__, t.import_override.__defaults__
        self.assertEqual(({}, {}, None, 0), first)
        self.assertIs(first[0], second[0])
        self.assertIs(first[1], second[1])
        self.assertIsNot(first[0], first[1])
        self.assertIsNone(t.import_override.__kwdefaults__)
        self.assertIs(jclass("java.util.ArrayList"), t.import_override("java.util", fromlist=["ArrayList"]).ArrayList)
        with self.assertRaises(TypeError):
            t.import_override()
        with self.assertRaises(TypeError):
            t.import_override("os", {}, {}, None, 0, 0)


class PythonImportsUnchanged(HookCase):
    def test_what_python_serves_is_returned_as_it_is(self):
        cases = [
            ("os", None), ("os.path", None), ("os", ("path", "sep")), ("json", ("decoder",)),
            ("collections", ("abc", "OrderedDict")), ("os", ("*",)), ("importprobe", ("Beta",)),
        ]
        for name, fromlist in cases:
            with self.subTest(name=name, fromlist=fromlist):
                expected = t.import_original(name, {}, None, fromlist, 0)
                self.assertIs(expected, self.hook(name, fromlist))

    def test_failures_stay_the_same(self):
        # (name, fromlist): Python fails, and Java has nothing either.
        cases = [("twk_no_such_module", ("thing",)), ("twk_no_such_module", None),
                 ("os.twk_no_such_module", ("x",)), ("java.util.twk_nope", ("Nope",))]
        for name, fromlist in cases:
            with self.subTest(name=name, fromlist=fromlist):
                with self.assertRaises(ImportError) as plain:
                    t.import_original(name, {}, None, fromlist, 0)
                with self.assertRaises(ImportError) as hooked:
                    self.hook(name, fromlist)
                self.assertIs(type(plain.exception), type(hooked.exception))
                self.assertEqual(plain.exception.name, hooked.exception.name)
        # A module without the name: the module, and the statement's own error.
        self.assertIs(os, self.hook("os", ("twk_not_in_os",)))
        with self.assertRaises(ImportError):
            exec("from os import twk_not_in_os", {})

    def test_beyond_the_top_level_package(self):
        globals = {"__name__": "importprobe.rel", "__package__": "importprobe"}
        with self.assertRaises(ImportError if sys.version_info >= (3, 9) else ValueError) as plain:
            t.import_original("", globals, None, ("Alpha",), 3)
        with self.assertRaises(type(plain.exception)) as hooked:
            self.hook("", ("Alpha",), 3, globals)
        self.assertEqual(str(plain.exception), str(hooked.exception))

    def test_only_attribute_error_means_absent(self):
        class Strange(types.ModuleType):
            error = None

            def __getattr__(self, name):
                if name.startswith("__"):  # what Python's import asks
                    raise AttributeError(name)
                raise type(self).error

        module = Strange("java.util")
        saved = sys.modules.get("java.util")
        sys.modules["java.util"] = module
        self.addCleanup(lambda: sys.modules.pop("java.util") if saved is None else sys.modules.update({"java.util": saved}))
        # AttributeError: absent, so the Java class.
        Strange.error = AttributeError("no such name")
        self.assertIs(jclass("java.util.ArrayList"), self.hook("java.util", ("ArrayList",)).ArrayList)
        for error in [KeyboardInterrupt, MemoryError, RuntimeError, LookupError]:
            with self.subTest(error=error.__name__):
                Strange.error = error("from __getattr__")
                with self.assertRaises(error):
                    self.hook("java.util", ("ArrayList",))

    def test_names_must_be_strings_where_python_has_the_module(self):
        with self.assertRaisesRegex(TypeError, r"^hasattr\(\): attribute name must be string$"):
            self.hook("os", ("path", 5))


class Switch(HookCase):
    def test_off_and_on(self):
        t.set_import_enabled(False)
        self.assertIs(t.import_original, builtins.__import__)
        with self.assertRaises(ImportError):
            exec("from java.util import ArrayList", {})
        t.set_import_enabled(False)
        self.assertIs(t.import_original, builtins.__import__)
        t.set_import_enabled(1)
        self.assertIs(t.import_override, builtins.__import__)
        namespace = {}
        exec("from java.util import ArrayList", namespace)
        self.assertIs(jclass("java.util.ArrayList"), namespace["ArrayList"])

    def test_off_keeps_a_hook_installed_after_ours(self):
        def later_hook(*args, **kwargs):
            return t.import_override(*args, **kwargs)

        builtins.__import__ = later_hook
        t.set_import_enabled(False)
        self.assertIs(later_hook, builtins.__import__)
        t.set_import_enabled(True)
        self.assertIs(t.import_override, builtins.__import__)

    def test_arguments(self):
        class Untestable(object):
            def __bool__(self):
                raise ZeroDivisionError("truth")

        with self.assertRaises(ZeroDivisionError):
            t.set_import_enabled(Untestable())
        self.assertIs(t.import_override, builtins.__import__)
        for args, kwargs in [((), {}), ((True, True), {}), ((), {"enable": True})]:
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaises(TypeError):
                    t.set_import_enabled(*args, **kwargs)
        self.assertTrue(t.set_import_enabled.__doc__.startswith("Sets whether the import hook is enabled."))


class WithoutVM(unittest.TestCase):
    def test_optional_imports_fail_as_in_python(self):
        # The hook switched on by hand before any VM: Python's ImportError, never "JVM not set".
        result = harness.run_python("""
            import builtins
            import java.tarnwick as t
            assert builtins.__import__ is t.import_original
            t.set_import_enabled(True)
            assert builtins.__import__ is t.import_override
            try:
                from _twk_no_such_module import thing
            except ModuleNotFoundError as e:
                print("missing module:", e.name)
            try:
                from os import twk_not_in_os
            except ImportError as e:
                print("missing name:", type(e).__name__)
            try:
                from java.util import ArrayList
            except ModuleNotFoundError as e:
                print("no VM:", e.name)
            from os import path
            print("python:", path is __import__("os").path)
        """, timeout=60)
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertEqual(["missing module: _twk_no_such_module", "missing name: ImportError", "no VM: java.util",
                          "python: True"], harness.child_lines(result.stdout))


if __name__ == "__main__":
    unittest.main()
