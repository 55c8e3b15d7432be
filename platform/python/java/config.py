"""Settings read when Python creates the Java VM.

Change them before the VM starts; ``vm_running`` is set by the bridge once
a VM is bound, after which the settings have no effect.
"""

import os

__all__ = ["options", "classpath", "vm_running", "expand_classpath"]

# Extra VM options, each a str or bytes, e.g. "-Xmx512m".
options = os.environ.get("TARNWICK_JVM_OPTIONS", "").split()

# Extra class path entries, after the jars bundled with the package.
classpath = [entry for entry in os.environ.get("CLASSPATH", "").split(os.pathsep)
             if entry]

vm_running = False

JARS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "jars")


def expand_classpath():
    """The class path for the VM: the bundled jars (sorted), then ``classpath``."""
    try:
        names = sorted(os.listdir(JARS_DIR))
    except OSError:
        names = []
    entries = [os.path.join(JARS_DIR, name) for name in names
               if name.endswith(".jar")
               and os.path.isfile(os.path.join(JARS_DIR, name))]
    entries.extend(os.fsdecode(entry) for entry in classpath)
    return os.pathsep.join(entries)
