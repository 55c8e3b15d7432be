"""Tests of the platform layer: the Python package `java` without the
compiled module, and the counterpart Java classes run on their own.

Run with the built package folder on PYTHONPATH; without it the package
sources next to this folder are used. The Java check needs a JDK and the
built platform.jar (TWK_PLATFORM_JAR, or java/jars/ of the package).
"""

import builtins
import math
import os
import pickle
import shutil
import subprocess
import sys
import tempfile
import traceback
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

try:
    import java.config
except ImportError:
    sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))
    import java.config

import java
import java.primitive
from java._vendor import six

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(java.__file__)))

PRIMITIVES = [
    # class, sig, name
    (java.jboolean, "Z", "boolean"),
    (java.jbyte, "B", "byte"),
    (java.jchar, "C", "char"),
    (java.jshort, "S", "short"),
    (java.jint, "I", "int"),
    (java.jlong, "J", "long"),
    (java.jfloat, "F", "float"),
    (java.jdouble, "D", "double"),
    (java.jvoid, "V", "void"),
]


class PrimitiveTablesTest(unittest.TestCase):
    def test_tables_map_both_directions(self):
        for cls, sig, name in PRIMITIVES:
            with self.subTest(name=name):
                self.assertEqual((cls.sig, cls.name), (sig, name))
                self.assertIs(java.primitives_by_name[name], cls)
                self.assertIs(java.primitives_by_sig[sig], cls)
                self.assertEqual(java.primitives_by_sig[java.primitives_by_name[name].sig].name,
                                 name)

    def test_tables_hold_exactly_the_primitive_types(self):
        self.assertEqual(sorted(java.primitives_by_name),
                         sorted(name for _, _, name in PRIMITIVES))
        self.assertEqual(sorted(java.primitives_by_sig),
                         sorted(sig for _, sig, _ in PRIMITIVES))

    def test_class_hierarchy(self):
        cases = [
            # class, IntPrimitive, FloatPrimitive, NumericPrimitive
            (java.jboolean, False, False, False),
            (java.jchar, False, False, False),
            (java.jvoid, False, False, False),
            (java.jbyte, True, False, True),
            (java.jshort, True, False, True),
            (java.jint, True, False, True),
            (java.jlong, True, False, True),
            (java.jfloat, False, True, True),
            (java.jdouble, False, True, True),
        ]
        for cls, is_int, is_float, is_numeric in cases:
            with self.subTest(cls=cls.__name__):
                self.assertTrue(issubclass(cls, java.Primitive))
                self.assertEqual(issubclass(cls, java.IntPrimitive), is_int)
                self.assertEqual(issubclass(cls, java.FloatPrimitive), is_float)
                self.assertEqual(issubclass(cls, java.NumericPrimitive), is_numeric)

    def test_package_reexports_the_submodule_classes(self):
        for name in java.__all__:
            with self.subTest(name=name):
                self.assertIs(getattr(java, name), getattr(java.primitive, name))

    def test_abstract_bases_have_no_type_and_no_instances(self):
        for cls in (java.Primitive, java.NumericPrimitive, java.IntPrimitive,
                    java.FloatPrimitive):
            with self.subTest(cls=cls.__name__):
                self.assertIsNone(cls.sig)
                self.assertIsNone(cls.name)
                with self.assertRaises(TypeError):
                    cls(1)


class PrimitiveValueTest(unittest.TestCase):
    class Index(object):
        def __index__(self):
            return 42

    def test_accepted_values(self):
        nan = float("nan")
        cases = [
            (java.jboolean, True, True),
            (java.jboolean, False, False),
            (java.jbyte, -128, -128),
            (java.jbyte, 127, 127),
            (java.jshort, -32768, -32768),
            (java.jshort, 32767, 32767),
            (java.jint, -2 ** 31, -2 ** 31),
            (java.jint, 2 ** 31 - 1, 2 ** 31 - 1),
            (java.jlong, -2 ** 63, -2 ** 63),
            (java.jlong, 2 ** 63 - 1, 2 ** 63 - 1),
            (java.jlong, self.Index(), 42),
            (java.jfloat, 1, 1.0),
            (java.jfloat, 0.1, 0.1),
            (java.jfloat, 3.4028234663852886e38, 3.4028234663852886e38),
            (java.jfloat, -3.4028234663852886e38, -3.4028234663852886e38),
            (java.jfloat, float("inf"), float("inf")),
            (java.jfloat, float("-inf"), float("-inf")),
            (java.jdouble, 1e308, 1e308),
            (java.jdouble, 2 ** 70, float(2 ** 70)),
            (java.jchar, "a", "a"),
            (java.jchar, "\uffff", "\uffff"),
            (java.jchar, "\ud800", "\ud800"),
        ]
        for cls, arg, expected in cases:
            with self.subTest(cls=cls.__name__, arg=arg):
                obj = cls(arg)
                self.assertEqual(obj.value, expected)
                self.assertIs(type(obj.value), type(expected))
                self.assertEqual(obj.sig, cls.sig)
        self.assertTrue(math.isnan(java.jfloat(nan).value))
        self.assertTrue(math.isnan(java.jdouble(nan).value))

    def test_rejected_values(self):
        cases = [
            (java.jboolean, 1, TypeError),
            (java.jboolean, None, TypeError),
            (java.jboolean, "true", TypeError),
            (java.jbyte, 128, OverflowError),
            (java.jbyte, -129, OverflowError),
            (java.jbyte, 300, OverflowError),
            (java.jshort, 32768, OverflowError),
            (java.jshort, -32769, OverflowError),
            (java.jint, 2 ** 31, OverflowError),
            (java.jint, -2 ** 31 - 1, OverflowError),
            (java.jlong, 2 ** 63, OverflowError),
            (java.jlong, -2 ** 63 - 1, OverflowError),
            (java.jint, True, TypeError),
            (java.jint, 1.0, TypeError),
            (java.jint, "1", TypeError),
            (java.jint, None, TypeError),
            (java.jfloat, 3.5e38, OverflowError),
            (java.jfloat, -3.5e38, OverflowError),
            (java.jfloat, 10 ** 39, OverflowError),
            (java.jfloat, True, TypeError),
            (java.jfloat, "1.0", TypeError),
            (java.jdouble, 10 ** 400, OverflowError),
            (java.jdouble, None, TypeError),
            (java.jchar, "", ValueError),
            (java.jchar, "ab", ValueError),
            (java.jchar, "\U0001F600", ValueError),
            (java.jchar, 65, TypeError),
            (java.jchar, b"a", TypeError),
        ]
        for cls, arg, error in cases:
            with self.subTest(cls=cls.__name__, arg=arg):
                with self.assertRaises(error):
                    cls(arg)

    def test_void_has_no_instances(self):
        for args in [(), (None,), (1,)]:
            with self.subTest(args=args):
                with self.assertRaises(TypeError):
                    java.jvoid(*args)

    def test_repr_round_trips(self):
        for obj in [java.jint(5), java.jlong(-7), java.jchar("a"), java.jchar("'"),
                    java.jboolean(False), java.jdouble(1.5), java.jfloat(2.0)]:
            with self.subTest(obj=obj):
                text = repr(obj)
                self.assertTrue(text.startswith(type(obj).__name__ + "("), text)
                self.assertEqual(eval(text, vars(java)), obj)
        self.assertEqual(repr(java.jint(5)), "jint(5)")
        self.assertEqual(repr(java.jchar("x")), "jchar('x')")

    def test_equality_and_hash_depend_on_type_and_value(self):
        self.assertEqual(java.jint(5), java.jint(5))
        self.assertEqual(hash(java.jint(5)), hash(java.jint(5)))
        self.assertNotEqual(java.jint(5), java.jint(6))
        self.assertNotEqual(java.jint(5), java.jlong(5))
        self.assertNotEqual(java.jint(5), 5)
        self.assertEqual(len({java.jint(1), java.jint(1), java.jshort(1)}), 2)

    def test_wrappers_are_immutable(self):
        obj = java.jint(5)
        for action in [lambda: setattr(obj, "value", 6),
                       lambda: setattr(obj, "other", 1),
                       lambda: delattr(obj, "value")]:
            with self.assertRaises(AttributeError):
                action()
        self.assertEqual(obj.value, 5)

    def test_pickle_round_trip(self):
        for obj in [java.jbyte(-3), java.jchar("z"), java.jfloat(0.5), java.jboolean(True)]:
            with self.subTest(obj=obj):
                copy = pickle.loads(pickle.dumps(obj))
                self.assertIs(type(copy), type(obj))
                self.assertEqual(copy, obj)


class ConfigTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.pkg = os.path.join(self.tmp, "pkg")
        os.mkdir(self.pkg)
        shutil.copy(java.config.__file__, self.pkg)

    def load(self, **env):
        """A fresh copy of java.config, loaded with the given environment
        (None removes a variable)."""
        import importlib.util
        saved = {key: os.environ.get(key) for key in env}
        try:
            for key, value in env.items():
                if value is None:
                    os.environ.pop(key, None)
                else:
                    os.environ[key] = value
            spec = importlib.util.spec_from_file_location(
                "config_under_test", os.path.join(self.pkg, "config.py"))
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            return module
        finally:
            for key, value in saved.items():
                if value is None:
                    os.environ.pop(key, None)
                else:
                    os.environ[key] = value

    def make_jars(self, names):
        jars = os.path.join(self.pkg, "jars")
        os.mkdir(jars)
        for name in names:
            path = os.path.join(jars, name)
            if name.endswith("/"):
                os.mkdir(path)
            else:
                open(path, "wb").close()
        return jars

    def test_initial_settings_come_from_the_environment(self):
        sep = os.pathsep
        cases = [
            # options variable, CLASSPATH, options, classpath
            (None, None, [], []),
            ("", "", [], []),
            ("-Xmx64m", "a", ["-Xmx64m"], ["a"]),
            ("  -Xmx64m \t -Dx=1 \n", sep.join(["a", "b"]), ["-Xmx64m", "-Dx=1"], ["a", "b"]),
            (None, sep.join(["", "a", "", "b", ""]), [], ["a", "b"]),
        ]
        for options_env, classpath_env, options, classpath in cases:
            with self.subTest(options=options_env, classpath=classpath_env):
                config = self.load(TARNWICK_JVM_OPTIONS=options_env, CLASSPATH=classpath_env)
                self.assertEqual(config.options, options)
                self.assertEqual(config.classpath, classpath)
                self.assertIs(config.vm_running, False)

    def test_expand_classpath_lists_sorted_jars_then_entries(self):
        jars = self.make_jars(["b.jar", "a.jar", "A.jar", "notes.txt", "folder.jar/", "c.jar.bak"])
        config = self.load(CLASSPATH=None, TARNWICK_JVM_OPTIONS=None)
        config.classpath.extend(["/x/y.jar", b"/bytes/entry", "rel/dir"])
        expected = [os.path.join(jars, name) for name in ["A.jar", "a.jar", "b.jar"]]
        expected += ["/x/y.jar", "/bytes/entry", "rel/dir"]
        result = config.expand_classpath()
        self.assertIsInstance(result, str)
        self.assertEqual(result.split(os.pathsep), expected)

    def test_expand_classpath_reads_the_settings_at_each_call(self):
        config = self.load(CLASSPATH="first", TARNWICK_JVM_OPTIONS=None)
        self.assertEqual(config.expand_classpath(), "first")
        config.classpath = ["second", "third"]
        self.assertEqual(config.expand_classpath(), os.pathsep.join(["second", "third"]))
        jars = self.make_jars(["late.jar"])
        self.assertEqual(config.expand_classpath().split(os.pathsep),
                         [os.path.join(jars, "late.jar"), "second", "third"])

    def test_expand_classpath_without_jars_or_entries_is_empty(self):
        config = self.load(CLASSPATH=None, TARNWICK_JVM_OPTIONS=None)
        self.assertEqual(config.expand_classpath(), "")
        self.make_jars([])
        self.assertEqual(config.expand_classpath(), "")

    def test_jars_folder_is_next_to_the_module(self):
        config = self.load(CLASSPATH=None, TARNWICK_JVM_OPTIONS=None)
        self.assertEqual(config.JARS_DIR, os.path.join(self.pkg, "jars"))
        self.assertEqual(java.config.JARS_DIR,
                         os.path.join(os.path.dirname(os.path.abspath(java.config.__file__)),
                                      "jars"))

    @unittest.skipUnless(os.path.isfile(os.path.join(java.config.JARS_DIR, "platform.jar")),
                         "package is not built")
    def test_built_package_puts_platform_jar_on_the_class_path(self):
        entries = java.config.expand_classpath().split(os.pathsep)
        self.assertIn(os.path.join(java.config.JARS_DIR, "platform.jar"), entries)


class ImportTest(unittest.TestCase):
    def test_importing_the_package_loads_nothing_else(self):
        code = (
            "import sys, threading\n"
            "before = threading.active_count()\n"
            "import java, java.config, java._vendor.six\n"
            "loaded = sorted(m for m in sys.modules if m == 'java' or m.startswith('java.'))\n"
            "print(loaded)\n"
            "print(threading.active_count() - before)\n"
        )
        env = dict(os.environ)
        env["PYTHONPATH"] = PACKAGE_ROOT
        proc = subprocess.run([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        loaded, threads = proc.stdout.splitlines()
        self.assertEqual(eval(loaded), ["java", "java._vendor", "java._vendor.six",
                                        "java._vendor.six.moves", "java.config",
                                        "java.primitive"])
        self.assertEqual(threads, "0")


class SixTest(unittest.TestCase):
    def test_python3_names(self):
        self.assertIs(six.PY2, False)
        self.assertIs(six.PY3, True)
        self.assertEqual(six.string_types, (str,))
        self.assertEqual(six.integer_types, (int,))
        self.assertIs(six.text_type, str)
        self.assertIs(six.binary_type, bytes)
        self.assertEqual(six.unichr(0x41), "A")
        self.assertEqual(six.unichr(0xD800), "\ud800")
        self.assertEqual(six.unichr(0x1F600), "\U0001F600")

    def test_moves(self):
        self.assertIs(six.moves.builtins, builtins)
        self.assertIs(six.moves.zip, zip)
        from java._vendor.six.moves import builtins as moved
        self.assertIs(moved, builtins)

    def capture(self):
        def fail():
            raise KeyError("original")
        try:
            fail()
        except KeyError:
            return sys.exc_info()

    def test_reraise_keeps_the_given_traceback(self):
        tp, value, tb = self.capture()
        try:
            six.reraise(tp, value, tb)
        except KeyError as e:
            raised, raised_tb = e, e.__traceback__
        else:
            self.fail("reraise returned")
        self.assertIs(raised, value)
        frames = [frame.name for frame in traceback.extract_tb(raised_tb)]
        self.assertEqual(frames[-1], "fail")
        self.assertIn("test_reraise_keeps_the_given_traceback", frames)

    def test_reraise_with_a_type_only_makes_an_instance(self):
        with self.assertRaises(ValueError) as cm:
            six.reraise(ValueError, None)
        self.assertIs(type(cm.exception), ValueError)

    def test_with_metaclass_gives_the_metaclass_the_real_bases(self):
        calls = []

        class Meta(type):
            def __new__(mcls, name, bases, namespace):
                calls.append((name, bases, sorted(k for k in namespace if not k.startswith("__"))))
                return type.__new__(mcls, name, bases, namespace)

        class Mixin(object):
            def mixed(self):
                return "mixed"

        for bases in [(object,), (Mixin,), (Mixin, object)]:
            with self.subTest(bases=bases):
                del calls[:]

                class Made(six.with_metaclass(Meta, *bases)):
                    attr = 1

                    def method(self):
                        return "method"

                self.assertEqual(calls, [("Made", bases, ["attr", "method"])])
                self.assertIs(type(Made), Meta)
                self.assertEqual(Made.__bases__, bases)
                self.assertEqual(Made.__mro__[1:], bases if bases == (object,)
                                 else (Mixin, object))
                self.assertEqual(Made().method(), "method")
                self.assertEqual(hasattr(Made(), "mixed"), Mixin in bases)

    def test_with_metaclass_supports_zero_argument_super(self):
        class Base(object):
            def who(self):
                return "base"

        class Made(six.with_metaclass(type, Base)):
            def who(self):
                return "made+" + super().who()

        self.assertEqual(Made().who(), "made+base")

    def test_add_metaclass(self):
        class Meta(type):
            pass

        @six.add_metaclass(Meta)
        class Plain(object):
            attr = 1

        @six.add_metaclass(Meta)
        class Slotted(object):
            __slots__ = ("x",)

        self.assertIs(type(Plain), Meta)
        self.assertEqual(Plain.attr, 1)
        self.assertTrue(Plain.__qualname__.endswith("test_add_metaclass.<locals>.Plain"))
        self.assertIs(type(Slotted), Meta)
        obj = Slotted()
        obj.x = 3
        self.assertEqual(obj.x, 3)
        with self.assertRaises(AttributeError):
            obj.y = 1


def find_javac():
    home = os.environ.get("JAVA_HOME")
    if home and os.path.isfile(os.path.join(home, "bin", "javac")):
        return os.path.join(home, "bin", "javac"), os.path.join(home, "bin", "java")
    javac, java_bin = shutil.which("javac"), shutil.which("java")
    return (javac, java_bin) if javac and java_bin else (None, None)


PLATFORM_JAR = os.environ.get("TWK_PLATFORM_JAR") or os.path.join(java.config.JARS_DIR,
                                                                  "platform.jar")
JAVAC, JAVA = find_javac()


@unittest.skipUnless(JAVAC and os.path.isfile(PLATFORM_JAR), "needs a JDK and the built platform.jar")
class JavaClassesTest(unittest.TestCase):
    """The Java classes run without the bridge, through fixtures/PlatformProbe.java."""

    @classmethod
    def setUpClass(cls):
        tmp = tempfile.mkdtemp()
        try:
            source = os.path.join(HERE, "fixtures", "PlatformProbe.java")
            proc = subprocess.run([JAVAC, "-nowarn", "-d", tmp, "-cp", PLATFORM_JAR, source],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  universal_newlines=True, timeout=120)
            if proc.returncode != 0:
                raise AssertionError("javac failed:\n" + proc.stderr)
            # Without the native layer: calls into Python must fail cleanly.
            proc = subprocess.run([JAVA, "-Dcom.veldra.python.native=" + os.path.join(tmp, "missing.so"),
                                   "-cp", os.pathsep.join([tmp, PLATFORM_JAR]), "PlatformProbe"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  universal_newlines=True, timeout=120)
        finally:
            shutil.rmtree(tmp)
        if proc.returncode != 0:
            raise AssertionError("PlatformProbe failed:\n" + proc.stderr)
        cls.results = dict(line.split("=", 1) for line in proc.stdout.splitlines())

    def check(self, cases):
        for key, expected in cases:
            with self.subTest(key=key):
                self.assertEqual(self.results.get(key), expected)

    def test_every_class_loads_and_links_without_natives(self):
        self.check(("load." + name, "ok") for name in [
            "Python", "GenericPlatform", "Platform", "Reflector", "PyObject", "PyProxy",
            "DynamicProxy", "StaticProxy", "PyInvocationHandler", "PyCtorMarker"])

    def test_reflector_reports_public_declared_members_in_order(self):
        self.check([
            ("base.m", "Member(int,)void (long,)void (String,)void (int[],)void"),
            ("base.m.again", "Member(int,)void (long,)void (String,)void (int[],)void"),
            ("base.s", "Member()void"),
            ("base.f", "Member()void"),
            ("base.init", "Member() (int,)"),
            ("base.hidden", "null"),
            ("base.priv", "null"),
            ("base.missing", "null"),
            ("base.field.f", "Base.f"),
            ("base.field.pf", "null"),
            ("base.field.CONST", "true"),
            ("base.nested.Inner", "class PlatformProbe$Base$Inner"),
            ("base.nested.InnerIface", "interface PlatformProbe$Base$InnerIface"),
            ("base.nested.Secret", "null"),
            ("base.dir", "CONST,Inner,InnerIface,copy,f,m,s"),
            ("iface.dir", "CONST,a,b,c"),
            ("iface.init", "null"),
        ])

    def test_reflector_leaves_inherited_members_to_the_bases(self):
        self.check([
            ("sub.m", "null"),
            ("sub.init", "Member()"),
            ("sub.field.f", "null"),
            ("sub.nested.Inner", "null"),
            ("sub.dir", "copy"),
        ])

    def test_reflector_drops_bridges_with_a_plain_twin_only(self):
        self.check([
            ("sub.copy.declared", "2"),
            ("sub.copy", "Member()Sub"),
            ("visible.shown", "Member()void~synthetic"),
        ])

    def test_methods_the_bridge_needs_exactly_once(self):
        self.check([
            ("python.start", "Member(Platform,)void"),
            ("pyobject.getInstance", "Member(long,)PyObject"),
            ("reflector.newInstance", "Member(Class,)Reflector"),
            ("proxy.init", "Member(InvocationHandler,)"),
            ("proxy.getDict", "Member()PyObject"),
            ("proxy.setDict", "Member(PyObject,)void"),
            ("proxy.getType", "Member()PyObject"),
        ])

    def test_python_start_records_the_platform(self):
        self.check([
            ("python.count.before", "0"),
            ("python.count.after", "1"),
            ("python.platform.same", "true"),
        ])

    def test_pyobject_handle(self):
        self.check([
            ("handle.addr", str(0x1234)),
            ("handle.equal", "true"),
            ("handle.closed.addr", "0"),
            ("handle.zero.addr", "0"),
        ])

    def test_invocation_handler_answers_proxy_methods(self):
        self.check([
            ("proxy.type.same", "true"),
            ("proxy.dict.initial", "null"),
            ("proxy.dict.same", "true"),
            ("proxy.dict.reflective", "true"),
            ("proxy.hash", "true"),
            ("proxy.equals.self", "true"),
            ("proxy.equals.other", "false"),
            ("proxy.toString", "true"),
            ("proxy.run", "IllegalStateException"),
            ("handler.null", "NullPointerException"),
        ])


if __name__ == "__main__":
    unittest.main()
