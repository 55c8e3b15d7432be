"""Runs the unittest suite of one test folder as `python -m unittest
discover` does, then lists every skipped test with its reason and appends
"passed failed skipped" to a counts file.

    python run_suite.py COUNTS_FILE FOLDER

Exits with 0 only when every test passed.
"""

import os
import sys
import unittest


def test_id(test):
    """The id of the test a result entry is about (a subtest counts as its test)."""
    return getattr(test, "test_case", test).id()


def main(counts_file, folder):
    # The folder under test comes first on sys.path, not this script's own.
    del sys.path[0]
    folder = os.path.abspath(folder)
    suite = unittest.defaultTestLoader.discover(folder, top_level_dir=folder)
    result = unittest.TextTestRunner().run(suite)
    skipped = {}
    for test, reason in result.skipped:
        skipped.setdefault(test_id(test), reason)
    failed = {test_id(test): test for test, _ in result.failures + result.errors}
    failed.update((test_id(test), test) for test in result.unexpectedSuccesses)
    # A failed setUpClass or module fixture is reported on a holder that never ran.
    failed_runs = sum(1 for test in failed.values() if isinstance(test, unittest.TestCase))
    passed = result.testsRun - failed_runs - len(set(skipped) - set(failed))
    for name in sorted(skipped):
        print("skipped %s: %s" % (name, skipped[name]))
    with open(counts_file, "a") as f:
        f.write("%d %d %d\n" % (passed, len(failed), len(set(skipped) - set(failed))))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
