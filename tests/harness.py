"""Shared test support: one Java VM per test process, subprocesses for
cases that need a process without a VM or a fresh start-up (their output
checked for JNI misuse under -Xcheck:jni), and the measures of memory."""

import os
import re
import resource
import shutil
import subprocess
import sys
import textwrap

_started = False

if "JAVA_HOME" not in os.environ and shutil.which("javac"):
    os.environ["JAVA_HOME"] = os.path.dirname(os.path.dirname(os.path.realpath(shutil.which("javac"))))


def _find_on_path(name):
    for entry in sys.path:
        candidate = os.path.join(entry or os.curdir, name)
        if os.path.exists(candidate):
            return os.path.abspath(candidate)
    return None


def fixtures_jar():
    """The jar of the tests' Java fixture classes, or None when it is not built."""
    return _find_on_path("fixtures.jar")


def android_jar():
    """The jar of the Android stand-in classes, or None when it is not built."""
    return _find_on_path("android.jar")


def assets_zip():
    """The zip of the test assets that the Android stand-in serves."""
    return _find_on_path("assets.zip")


# Debian's packages of real Java libraries that the tests use as a user would.
LIBRARY_JARS = {
    "guava": "/usr/share/java/guava.jar",
    "h2": "/usr/share/java/h2.jar",
    "jackson-databind": "/usr/share/java/jackson-databind.jar",
    "jackson-core": "/usr/share/java/jackson-core.jar",
    "jackson-annotations": "/usr/share/java/jackson-annotations.jar",
    "caffeine": "/usr/share/java/caffeine.jar",
}


def start_vm():
    """Starts and binds the process's VM once, with the fixtures, the
    Android stand-in and the installed LIBRARY_JARS on the class path."""
    global _started
    import java.config
    import java.tarnwick as t
    if not _started:
        libraries = [jar for jar in sorted(LIBRARY_JARS.values()) if os.path.exists(jar)]
        for jar in [fixtures_jar(), android_jar()] + libraries:
            if jar and jar not in java.config.classpath:
                java.config.classpath.append(jar)
        t.tarnwick_init()
        _started = True
    return t


def start_without_model():
    """Starts a VM and binds it without the module's own classes on the class
    path, so that the object model never bootstraps: Java exceptions are
    raised as their fallback text from then on. For a child process only."""
    global _started
    import java.config
    import _twk_capi_test as x
    libjvm = os.path.join(os.environ["JAVA_HOME"], "lib", "server", "libjvm.so")
    x.start_unbound_vm(libjvm, java.config.options + ["-Djava.class.path=" + fixtures_jar()])
    try:
        x.bind_unbound()
    except Exception as e:
        if "com/veldra/python/Reflector" not in str(e):
            raise
    else:
        raise AssertionError("the object model bootstrapped")
    _started = True


def capi():
    """The test-only extension that calls the module's C-level tables."""
    start_vm()
    import _twk_capi_test
    return _twk_capi_test


# What the VM prints under -Xcheck:jni when native code misuses JNI.
JNI_MISUSE = ("WARNING in native method", "FATAL ERROR in native method", "exceeds capacity")


class JNIMisuse(AssertionError):
    """A child process under -Xcheck:jni reported JNI misuse."""


def run_python(code, env=None, timeout=120, unset=()):
    """Runs `code` in a new interpreter with this process's environment
    (plus `env`, minus `unset`); returns the CompletedProcess with text output.
    When the child runs under -Xcheck:jni, the VM writes its own output (JNI
    warnings, signal-handler notices) to a log instead of the child's
    stdout, kept as `vm_output`, and JNI misuse it reports raises JNIMisuse
    (a child that provokes misuse on purpose runs without -Xcheck:jni)."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    for key in unset:
        full_env.pop(key, None)
    full_env.update(env or {})
    # Imported here: children import this module too, and tempfile's imports
    # reach the import hook, which a child's odd class path can make raise.
    import tempfile
    with tempfile.TemporaryDirectory(prefix="twk_vm_") as logs:
        checked = _under_jni_check(full_env)
        if checked:
            full_env["TARNWICK_JVM_OPTIONS"] += _VM_LOG_OPTIONS % os.path.join(logs, "vm%p.log")
        r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env, timeout=timeout,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
        r.vm_output = _vm_output(logs) if checked else ""
    check_jni_use(r, full_env)
    return r


# The VM's own output goes to a log file of each VM ("%p": its process ID),
# so that its notices never break into the lines a child prints.
_VM_LOG_OPTIONS = " -XX:+UnlockDiagnosticVMOptions -XX:-DisplayVMOutput -XX:+LogVMOutput -XX:LogFile=%s"


def _under_jni_check(env):
    return "-Xcheck:jni" in env.get("TARNWICK_JVM_OPTIONS", "").split()


def _vm_output(logs):
    """The text the VMs that wrote logs into the folder `logs` printed."""
    import html
    texts = []
    for name in sorted(os.listdir(logs)):
        with open(os.path.join(logs, name), encoding="utf-8", errors="replace") as f:
            log = f.read()
        tty = log.partition("<tty>")[2].partition("</tty>")[0]
        texts.append(html.unescape(re.sub(r"<[^>]*>", "", tty)))
    return "".join(texts)


def check_jni_use(r, env):
    """Raises JNIMisuse when the child `r`, run with `env`, was under
    -Xcheck:jni and its output shows JNI misuse."""
    if not _under_jni_check(env):
        return
    output = r.stdout + r.stderr + getattr(r, "vm_output", "")
    if any(text in output for text in JNI_MISUSE):
        raise JNIMisuse("the child process reported JNI misuse:\n" + output)


def assert_no_local_reference_left(test, code, timeout=300):
    """Runs `code`, which prints "done" last, under -Xcheck:jni: the VM
    reports a thread whose live local references exceed its capacity (16 on
    an attached thread), so any path that leaves one behind, repeated, fails."""
    r = run_python(code, env={"TARNWICK_JVM_OPTIONS": "-Xcheck:jni"}, timeout=timeout)
    output = r.stdout + r.stderr
    test.assertEqual(r.returncode, 0, output)
    test.assertEqual(child_lines(r.stdout)[-1:], ["done"], output)


def run_without_model(test, module, names):
    """Runs the cases of the classes `names` of the test module `module` in
    a child started by start_without_model. A class that is not a TestCase
    is a set of cases for that child only."""
    r = run_python("""
        import sys, unittest
        import harness
        harness.start_without_model()
        from capi_ext import JavaTestCase
        import %s as cases

        suite = unittest.TestSuite()
        for name in %r:
            cls = getattr(cases, name)
            if not issubclass(cls, unittest.TestCase):
                cls = type(name, (cls, JavaTestCase, unittest.TestCase), {})
            suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(cls))
        result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(suite)
        sys.exit(0 if result.wasSuccessful() and not result.skipped else 1)
        """ % (module, list(names)), timeout=300)
    test.assertEqual(r.returncode, 0, r.stdout + r.stderr)


def nested_list(n):
    """A list nested n levels deep around an empty one: [[[]]] for 2."""
    l = []
    for _ in range(n):
        l = [l]
    return l


def nesting_depth(a):
    """The levels of a sequence nested as nested_list nests, the empty one counted."""
    d = 1
    while len(a):
        a, d = a[0], d + 1
    return d


def rss():
    """Bytes of this process resident in memory."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()


def heap():
    """Bytes of the Java heap in use after full collections."""
    t = start_vm()
    runtime = t.jclass("java.lang.Runtime").getRuntime()
    system = t.jclass("java.lang.System")
    for _ in range(3):
        system.gc()
    return runtime.totalMemory() - runtime.freeMemory()


def measure_phases(rounds, warmup, n):
    """In a child: `rounds(warmup)`, then two measured phases of `rounds(n)`,
    each settled by collections on both sides; prints, per phase, how much
    the Java heap, the RSS and Python's allocated blocks grew."""
    import gc
    import time

    def settle():
        for _ in range(5):
            gc.collect()
            heap()
            time.sleep(0.05)

    rounds(warmup)
    settle()
    # Two phases: a leak grows the process in both, while a step of the
    # warm-up that comes late (a peak of handles waiting for the cleaner)
    # shows in one at most.
    for _ in range(2):
        before = heap(), rss(), sys.getallocatedblocks()
        rounds(n)
        settle()
        after = heap(), rss(), sys.getallocatedblocks()
        print(*(a - b for a, b in zip(after, before)))


def assert_flat_phases(test, code, heap_bound=1 << 20, rss_bound=8 << 20, blocks_bound=5000):
    """Runs `code`, which ends in measure_phases, with a fixed, pre-touched
    Java heap, and fails `test` where both phases grew past a bound."""
    options = os.environ.get("TARNWICK_JVM_OPTIONS", "") + " -Xms64m -Xmx64m -XX:+AlwaysPreTouch"
    r = run_python(code, env={"TARNWICK_JVM_OPTIONS": options}, timeout=600)
    test.assertEqual(r.returncode, 0, r.stdout + r.stderr)
    # Handles are released by a Java cleaner thread, so one phase may end
    # with many still waiting; a leak grows every phase.
    phases = [list(map(int, line.split())) for line in child_lines(r.stdout)[-2:]]
    grown_heap, grown_rss, grown_blocks = (min(p[k] for p in phases) for k in range(3))
    test.assertLess(grown_heap, heap_bound, "Java heap grew by %d bytes in both phases" % grown_heap)
    test.assertLess(grown_rss, rss_bound, "RSS grew by %d bytes in both phases" % grown_rss)
    test.assertLess(grown_blocks, blocks_bound, "Python blocks grew by %d in both phases" % grown_blocks)


# What a VM under -Xcheck:jni may print on its own from time to time: its
# periodic signal-handler check.
_VM_NOISE = re.compile(r"^(Warning: SIG\w+ handler|Signal Handlers:|\s+SIG\w+: |\s+\*\*\* (Handler was modified!|Expected: )"
                       r"|Consider using jsig)")


# A notice's handler line, and its description, which the VM may write on
# either side of a line of the child's own: "   SIGSEGV: EXIT 0". JDKs
# write the handler as "[libjvm.so+0x...], sa_mask..." or as
# "javaSignalHandler in libjvm.so, mask=..." ("0x... in python3+123, mask=...").
_VM_HANDLER = re.compile(r"^\s+SIG\w+: ")
_VM_HANDLER_TEXT = re.compile(r"^(\[[^\]]*\]|SIG_DFL|SIG_IGN|\S+ in \S+), (sa_)?mask")


def child_lines(output):
    """The lines of a child process's output, without the VM's own notices."""
    lines = []
    for line in output.splitlines():
        handler = _VM_HANDLER.match(line)
        if handler:
            line = line[handler.end():]
        if line and not _VM_HANDLER_TEXT.match(line) and not _VM_NOISE.match(line):
            lines.append(line)
    return lines
