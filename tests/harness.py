"""Shared test support: one Java VM per test process, and subprocesses for
cases that need a process without a VM or a fresh start-up."""

import os
import re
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


# Debian's H2 (libh2-java), a library on the class path that only the
# application class loader sees.
H2_JAR = "/usr/share/java/h2.jar"


def start_vm():
    """Starts and binds the process's VM once, with the fixtures, the
    Android stand-in and H2 on the class path."""
    global _started
    import java.config
    import java.tarnwick as t
    if not _started:
        for jar in (fixtures_jar(), android_jar(), H2_JAR if os.path.exists(H2_JAR) else None):
            if jar and jar not in java.config.classpath:
                java.config.classpath.append(jar)
        t.tarnwick_init()
        _started = True
    return t


def capi():
    """The test-only extension that calls the module's C-level tables."""
    start_vm()
    import _twk_capi_test
    return _twk_capi_test


def run_python(code, env=None, timeout=120, unset=()):
    """Runs `code` in a new interpreter with this process's environment
    (plus `env`, minus `unset`); returns the CompletedProcess with text output."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    for key in unset:
        full_env.pop(key, None)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env, timeout=timeout,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)


# What a VM under -Xcheck:jni may print on its own from time to time: its
# periodic signal-handler check.
_VM_NOISE = re.compile(r"^(Warning: SIG\w+ handler|Signal Handlers:|\s+SIG\w+: |Consider using jsig)")


def child_lines(output):
    """The lines of a child process's output, without the VM's own notices."""
    return [line for line in output.splitlines() if not _VM_NOISE.match(line)]
