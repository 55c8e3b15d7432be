"""VM options and the class path reach the VM in the platform's encoding (as
os.fsencode gives them), so that any text, characters beyond U+FFFF
included, arrives unchanged: the VM reports the class path and option
values it was given, and opens a jar named in an option. Each case starts
its own VM.

The class path itself is only compared as text: the JDK's own class path
loader cannot open entries whose names hold characters beyond U+FFFF, even
when its launcher passes them; the boot class path option is opened by the
VM from the bytes given."""

import json
import os
import shutil
import tempfile
import unittest

import harness

# `folder` holds a copy of the fixtures jar; it is the class path's only
# extra entry and is appended to the boot class path. `entry` and `option`
# say whether the class path entry and the options are given as str or bytes.
CHILD = """
import json, os, sys
if sys.getfilesystemencoding().lower().replace("-", "") != "utf8":
    print("SKIP file-system encoding is " + sys.getfilesystemencoding())
    sys.exit(0)
import java.config as config, java.tarnwick as t
folder, text = {folder!r}, {text!r}
jar = os.path.join(folder, "fixtures.jar")
as_given = lambda s, form: os.fsencode(s) if form == "bytes" else s
config.classpath[:] = [as_given(jar, {entry!r})]
config.options += [as_given(o, {option!r}) for o in ["-Dtwk.text=" + text, "-Xbootclasspath/a:" + jar]]
class_path = config.expand_classpath()
t.tarnwick_init()
import capi_ext
j = capi_ext.java()
def prop(name):
    value = j.static("java.lang.System", "getProperty", "(Ljava/lang/String;)Ljava/lang/String;", j.string(name))
    return j.text(value)
try:
    counter = j.cls("fixtures.Counter")
    found = j.virtual(counter, "java.lang.Class", "getClassLoader", "()Ljava/lang/ClassLoader;") == None
except Exception as e:
    found = str(e)
print("RESULT " + json.dumps({{"class_path": prop("java.class.path") == class_path, "text": prop("twk.text"),
                             "found by the boot loader": found}}))
"""

NAMES = ["plain", "caf\u00e9", "\u2603 snow", "\U0001F600", "mixed \U0001F600\u00e9\U00010348"]


@unittest.skipUnless(harness.fixtures_jar(), "the fixtures jar is not built")
class VMOptionEncodingTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="twk_cp_")
        self.addCleanup(shutil.rmtree, self.root)

    def run_case(self, name, entry="str", option="str"):
        folder = os.path.join(self.root, name)
        if not os.path.isdir(folder):
            os.mkdir(folder)
            shutil.copy(harness.fixtures_jar(), os.path.join(folder, "fixtures.jar"))
        code = CHILD.format(folder=folder, text=name, entry=entry, option=option)
        r = harness.run_python(code, env={"LC_ALL": "C.UTF-8"}, unset=["CLASSPATH", "TARNWICK_PROCESS_TYPE"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = harness.child_lines(r.stdout)
        if lines and lines[0].startswith("SKIP "):
            self.skipTest(lines[0][len("SKIP "):])
        results = [json.loads(line[len("RESULT "):]) for line in lines if line.startswith("RESULT ")]
        self.assertEqual(results, [{"class_path": True, "text": name, "found by the boot loader": True}],
                         r.stdout + r.stderr)

    def test_class_path_and_options_of_any_text(self):
        for name in NAMES:
            with self.subTest(name=name):
                self.run_case(name)

    def test_bytes_entries_and_options_pass_unchanged(self):
        for entry, option in [("bytes", "str"), ("str", "bytes"), ("bytes", "bytes")]:
            with self.subTest(entry=entry, option=option):
                self.run_case("\U0001F600 \u00e9", entry, option)


if __name__ == "__main__":
    unittest.main()
