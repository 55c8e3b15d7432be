"""Creating the VM from JAVA_HOME: library path, loading, options. Every case
runs tarnwick_init in a new process."""

import glob
import json
import os
import re
import shutil
import tempfile
import unittest

import java.tarnwick as t

import harness

REAL_HOME = os.environ.get("JAVA_HOME") or "/usr/lib/jvm/java-17-openjdk-amd64"
HAVE_JDK = os.path.exists(os.path.join(REAL_HOME, "lib", "server", "libjvm.so"))

# `setup` runs first; then the outcome of tarnwick_init is printed as JSON.
CHILD = """
import json, os, sys, traceback
import java.config, java.tarnwick as t
{setup}
try:
    result = t.tarnwick_init()
except BaseException as e:
    outcome = {{"type": type(e).__name__, "message": str(e), "args": [str(a) for a in e.args],
               "entries": [frame.name for frame in traceback.extract_tb(e.__traceback__)]}}
else:
    outcome = {{"type": None, "result": repr(result), "vm_running": java.config.vm_running}}
print("OUTCOME " + json.dumps(outcome))
"""

X86_64 = "t.platform.machine = lambda: 'x86_64'"


def start(setup="", java_home=None, env=None, unset=()):
    """The outcome of tarnwick_init in a child; JAVA_HOME is `java_home` (unset for None)."""
    child_env = dict(env or {})
    unset = ["TARNWICK_PROCESS_TYPE"] + list(unset)
    if java_home is None:
        unset.append("JAVA_HOME")
    else:
        child_env["JAVA_HOME"] = java_home
    r = harness.run_python(CHILD.format(setup=setup), env=child_env, unset=unset)
    for line in harness.child_lines(r.stdout):
        if line.startswith("OUTCOME "):
            return json.loads(line[len("OUTCOME "):])
    raise AssertionError("no outcome (rc %s)\n%s\n%s" % (r.returncode, r.stdout, r.stderr))


class FakeHomeTest(unittest.TestCase):
    """Homes without a usable VM library: the message shows the path chosen."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="twk_home_")
        self.addCleanup(shutil.rmtree, self.home)

    def put(self, relative, target=None):
        """A file at `relative` under the home: empty (no loadable library), or a link to `target`."""
        path = os.path.join(self.home, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if target:
            os.symlink(target, path)
        else:
            open(path, "wb").close()
        return path

    def assert_dlopen_of(self, outcome, path):
        self.assertEqual(outcome["type"], "Exception", outcome)
        self.assertTrue(outcome["message"].startswith("dlopen: " + path + ": b"), outcome["message"])
        self.assertRegex(outcome["message"], r": b(['\"]).+\1$")
        self.assertIn("java.tarnwick.start_jvm", outcome["entries"])

    def test_library_path_by_layout(self):
        h = self.home
        cases = [
            # files present, platform setup, expected path
            ([], X86_64, h + "/lib/amd64/server/libjvm.so"),
            ([], "t.platform.machine = lambda: 'X86_64'", h + "/lib/amd64/server/libjvm.so"),
            ([], "t.platform.machine = lambda: 'AMD64'", h + "/lib/amd64/server/libjvm.so"),
            ([], "t.platform.machine = lambda: 'i686'", h + "/lib/i386/server/libjvm.so"),
            ([], "t.platform.machine = lambda: 'x86'", h + "/lib/i386/server/libjvm.so"),
            ([], "t.platform.machine = lambda: 'armv7l'", h + "/lib/arm/server/libjvm.so"),
            (["jre/"], X86_64, h + "/jre/lib/amd64/server/libjvm.so"),
            # JDK 9 and later: no architecture folder.
            (["lib/server/libjvm.so"], X86_64, h + "/lib/server/libjvm.so"),
            (["jre/lib/server/libjvm.so"], X86_64, h + "/jre/lib/server/libjvm.so"),
            (["lib/server/libjvm.so"], "t.platform.machine = lambda: 'aarch64'", h + "/lib/server/libjvm.so"),
            # The architecture folder, when present, comes first.
            (["lib/amd64/server/libjvm.so", "lib/server/libjvm.so"], X86_64, h + "/lib/amd64/server/libjvm.so"),
            (["lib/server/libjvm.so"], "t.sys.platform = 'darwin'", h + "/lib/server/libjvm.dylib"),
            ([], "t.sys.platform = 'win32'", h + "/bin/server/jvm.dll"),
            ([], "t.sys.platform = 'cygwin'", h + "/bin/server/jvm.dll"),
            (["jre/"], "t.sys.platform = 'win32'", h + "/jre/bin/server/jvm.dll"),
        ]
        for files, setup, expected in cases:
            with self.subTest(files=files, setup=setup):
                shutil.rmtree(self.home)
                os.mkdir(self.home)
                for relative in files:
                    if relative.endswith("/"):
                        os.makedirs(os.path.join(self.home, relative))
                    else:
                        self.put(relative)
                self.assert_dlopen_of(start(setup, java_home=self.home), expected)

    def test_home_value_is_used_as_found(self):
        outcome = start(X86_64, java_home=self.home + "/")
        self.assert_dlopen_of(outcome, self.home + "//lib/amd64/server/libjvm.so")

    def test_unknown_machine_without_a_flat_layout(self):
        for machine in ["aarch64", "RISCV64"]:
            with self.subTest(machine=machine):
                outcome = start("t.platform.machine = lambda: %r" % machine, java_home=self.home)
                self.assertEqual((outcome["type"], outcome["args"]), ("KeyError", [machine.lower()]))
                self.assertIn("java.tarnwick.jvm_lib_path", outcome["entries"])

    def test_library_without_the_entry_point(self):
        # The module's own file loads fine but has no JNI_CreateJavaVM.
        self.put("lib/server/libjvm.so", target=os.path.realpath(t.__file__))
        outcome = start(X86_64, java_home=self.home)
        self.assertEqual(outcome["type"], "Exception", outcome)
        self.assertRegex(outcome["message"], r"^dlfcn: JNI_CreateJavaVM: b'.*JNI_CreateJavaVM.*'$")
        self.assertIn("java.tarnwick.start_jvm", outcome["entries"])

    def test_non_ascii_home(self):
        home = os.path.join(self.home, "h\u00e9")
        os.mkdir(home)
        self.assert_dlopen_of(start(X86_64, java_home=home), home + "/lib/amd64/server/libjvm.so")


class JavaHomeTest(unittest.TestCase):
    def test_missing_or_nonexistent_home(self):
        cases = [
            (None, "JAVA_HOME is not set"),
            ("/nonexistent/twk-home", "JAVA_HOME (/nonexistent/twk-home) does not exist"),
            ("", "JAVA_HOME () does not exist"),
        ]
        for home, message in cases:
            with self.subTest(home=home):
                outcome = start(java_home=home)
                self.assertEqual((outcome["type"], outcome["message"]), ("Exception", message))
                self.assertIn("java.tarnwick.jvm_lib_path", outcome["entries"])
                self.assertIn("java.tarnwick.start_jvm", outcome["entries"])


def jdk_feature(home):
    """The feature version in a JDK's release file (25 for "25.0.1"), or None."""
    try:
        with open(os.path.join(home, "release")) as f:
            match = re.search(r'^JAVA_VERSION="(?:1\.)?(\d+)', f.read(), re.M)
    except OSError:
        return None
    return int(match.group(1)) if match else None


def installed_jdks():
    """JAVA_HOME's JDK and every other one under /usr/lib/jvm, each once."""
    homes = [REAL_HOME] + sorted(glob.glob("/usr/lib/jvm/*"))
    found = {}
    for home in homes:
        if os.path.exists(os.path.join(home, "lib", "server", "libjvm.so")):
            found.setdefault(os.path.realpath(home), home)
    return list(found.values())


# A Java call of Python loads the native layer; then prints whether the VM
# got the option that enables native access.
NATIVE_ACCESS_CHILD = """
import java.config, java.tarnwick as t
java.config.options.extend(%r)
t.tarnwick_init()
class Job(t.dynamic_proxy(t.jclass("java.lang.Runnable"))):
    def run(self):
        print("ran")
t.jclass("java.lang.Thread")(Job()).run()
arguments = t.jclass("java.lang.management.ManagementFactory").getRuntimeMXBean().getInputArguments()
print("enabled", arguments.contains("--enable-native-access=ALL-UNNAMED"))
"""

RESTRICTED_WARNING = "WARNING: A restricted method in java.lang.System has been called"


@unittest.skipUnless(HAVE_JDK, "needs a JDK with lib/server/libjvm.so")
class RealJDKTest(unittest.TestCase):
    def test_loading_the_native_layer_prints_no_warning(self):
        # JDK 24 and later warn of the System.load that loads the native
        # layer unless the options decide native access themselves.
        for home in installed_jdks():
            cases = [
                # options, JAVA_TOOL_OPTIONS, option added, warning printed
                ([], None, False, False),
                (["--enable-native-access=ALL-UNNAMED"], None, True, False),
            ]
            if (jdk_feature(home) or 0) >= 24:
                cases[0] = ([], None, True, False)
                cases += [
                    (["--illegal-native-access=warn"], None, False, True),
                    ([], "--illegal-native-access=warn", False, True),
                ]
            for options, tool_options, added, warned in cases:
                with self.subTest(home=home, options=options, tool_options=tool_options):
                    env = {"JAVA_HOME": home}
                    if tool_options:
                        env["JAVA_TOOL_OPTIONS"] = tool_options
                    r = harness.run_python(NATIVE_ACCESS_CHILD % (options,), env=env, unset=["TARNWICK_PROCESS_TYPE"])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(harness.child_lines(r.stdout), ["ran", "enabled %s" % added], r.stderr)
                    self.assertEqual(RESTRICTED_WARNING in r.stderr, warned, r.stderr)

    def test_vm_starts(self):
        cases = [
            ("", {}),
            ("", {"TARNWICK_JVM_OPTIONS": "-Xmx64m -Dtwk.a=1"}),
            ("java.config.options = []", {}),
            ("java.config.options = (o for o in [b'-Xmx64m', '-Dtwk.caf\\u00e9=1', '-Dtwk.x=\\U0001F600'])", {}),
        ]
        for setup, env in cases:
            with self.subTest(setup=setup, env=env):
                outcome = start(setup, java_home=REAL_HOME, env=env)
                self.assertEqual(outcome, {"type": None, "result": "None", "vm_running": True})

    def test_option_the_vm_refuses(self):
        outcome = start(java_home=REAL_HOME, env={"TARNWICK_JVM_OPTIONS": "-Xtarnwick-no-such-option"})
        self.assertEqual(outcome["type"], "Exception", outcome)
        match = re.match(r"^JNI_CreateJavaVM failed: (-?\d+)$", outcome["message"])
        self.assertTrue(match, outcome["message"])
        self.assertNotEqual(int(match.group(1)), 0)

    def test_options_that_cannot_be_passed(self):
        cases = [
            ("java.config.options = [5]", "TypeError", "expected str or bytes, got int"),
            ("java.config.options = ['-Xmx64m', None]", "TypeError", "expected str or bytes, got NoneType"),
            ("java.config.options = ['-Dtwk=a\\0b']", "ValueError", "embedded null character"),
            ("java.config.options = [b'-Dtwk=a\\0b']", "ValueError", "embedded null byte"),
            ("java.config.options = ['-Dtwk=\\ud800']", "UnicodeEncodeError", None),
            ("java.config.options = None", "TypeError", None),
            ("del java.config.options", "AttributeError", None),
            ("java.config.expand_classpath = lambda: 5", "TypeError", None),
            ("java.config.expand_classpath = lambda: 'a\\0b'", "ValueError", "embedded null character"),
        ]
        for setup, error, message in cases:
            with self.subTest(setup=setup):
                outcome = start(setup, java_home=REAL_HOME)
                self.assertEqual(outcome["type"], error, outcome)
                if message is not None:
                    self.assertEqual(outcome["message"], message)
                self.assertIn("java.tarnwick.start_jvm", outcome["entries"])

    def test_options_are_checked_with_assertions_disabled(self):
        outcome = start("java.config.options = [5]", java_home=REAL_HOME, env={"PYTHONOPTIMIZE": "1"})
        self.assertEqual((outcome["type"], outcome["message"]), ("TypeError", "expected str or bytes, got int"))


if __name__ == "__main__":
    unittest.main()
