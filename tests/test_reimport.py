"""Functions of the module kept across a re-import still work: they read the
globals of the module they came from, which stays alive for them."""

import json
import unittest

import harness

# Keeps functions of the first module object, drops that module from
# sys.modules and from the package, collects, imports the module again, then
# calls each kept function; prints one JSON result per call.
CHILD = """
import gc, json, sys
import java, java.config, java.tarnwick
first = java.tarnwick
kept = {name: getattr(first, name) for name in ("jni_sig", "native_str", "tarnwick_init", "detach", "GlobalRef")}
del sys.modules["java.tarnwick"], java.tarnwick, first
gc.collect()
gc.collect()
import java.tarnwick
results = {
    "reimported": "java.tarnwick" in sys.modules,
    "jni_sig": kept["jni_sig"]("[Ljava.lang.Object;"),
    "jni_sig of a primitive": kept["jni_sig"](java.jlong),
    "native_str": kept["native_str"](b"abc"),
    "tarnwick_init": repr(kept["tarnwick_init"]()),
    "vm_running": java.config.vm_running,
    "hash of a null holder": hash(kept["GlobalRef"]()),
    "detach": repr(kept["detach"]()),
}
print("RESULTS " + json.dumps(results, sort_keys=True))
"""


class ReimportTest(unittest.TestCase):
    def test_functions_kept_across_a_reimport(self):
        r = harness.run_python(CHILD, unset=["TARNWICK_PROCESS_TYPE"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = [line for line in harness.child_lines(r.stdout) if line.startswith("RESULTS ")]
        self.assertEqual(len(lines), 1, r.stdout + r.stderr)
        self.assertEqual(json.loads(lines[0][len("RESULTS "):]), {
            "reimported": True,
            "jni_sig": "[Ljava/lang/Object;",
            "jni_sig of a primitive": "J",
            "native_str": "abc",
            "tarnwick_init": "None",
            "vm_running": True,
            "hash of a null holder": 0,
            "detach": "None",
        })


if __name__ == "__main__":
    unittest.main()
