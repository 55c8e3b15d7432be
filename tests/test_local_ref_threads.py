"""A local reference belongs to the thread (and environment) that made it:
on any other thread its hash, comparisons and copies to global or weak
references are refused with a Python exception, before any JNI call sees
it, while its own thread keeps using it."""

import threading
import unittest

import java.tarnwick as t

from capi_ext import JavaTestCase

REFUSED = "LocalRef used outside the thread and environment that made it"


class ForeignLocalRefTest(JavaTestCase, unittest.TestCase):
    def setUp(self):
        self.local = self.j.new("fixtures.Counter", "()V")
        self.hashed = self.j.new("fixtures.Counter", "()V")
        self.hashed_value = hash(self.hashed)  # cached in the holder from now on
        self.glob = self.j.keep(self.local)

    def operations(self):
        x, local, hashed, glob = self.x, self.local, self.hashed, self.glob
        return [
            ("hash", lambda: hash(local)),
            ("hash, cached", lambda: hash(hashed)),
            ("==", lambda: local == glob),
            ("!=", lambda: local != glob),
            ("== None", lambda: local == None),  # noqa: E711
            ("== as the other operand", lambda: glob == local),
            ("== with a null holder", lambda: t.GlobalRef() == local),
            ("global_ref", lambda: x.global_ref(local)),
            ("weak_ref", lambda: x.weak_ref(local)),
        ]

    def on_other_thread(self, attach):
        """(label, exception type name, text, attached afterwards) for each operation run on a new thread."""
        seen = []

        def run():
            if attach:
                t.TWKEnv()
            for label, operation in self.operations():
                try:
                    result = operation()
                except Exception as e:
                    seen.append((label, type(e).__name__, str(e), self.x.is_attached()))
                else:
                    seen.append((label, None, repr(result), self.x.is_attached()))

        th = threading.Thread(target=run)
        th.start()
        th.join()
        return seen

    def test_refused_on_another_thread(self):
        for attach in [False, True]:
            with self.subTest(attached=attach):
                seen = self.on_other_thread(attach)
                self.assertEqual(seen, [(label, "Exception", REFUSED, attach) for label, _ in self.operations()])

    def test_still_usable_on_its_own_thread(self):
        self.on_other_thread(True)
        self.assertEqual(hash(self.local), self.x.identity_hash(self.env, self.local))
        self.assertEqual(hash(self.hashed), self.hashed_value)
        self.assertTrue(self.local == self.glob)
        self.assertTrue(self.glob == self.local)
        self.assertFalse(self.local == self.hashed)
        self.assertEqual(self.x.global_ref(self.local), self.glob)
        self.assertEqual(self.x.weak_ref(self.local), self.glob)

    def test_null_local_holders_belong_to_every_thread(self):
        seen = []

        def run():
            null = t.LocalRef()
            seen.extend([hash(null), null == None, null == t.GlobalRef(), self.glob == null,  # noqa: E711
                         bool(self.x.global_ref(null)), bool(self.x.weak_ref(null))])

        th = threading.Thread(target=run)
        th.start()
        th.join()
        self.assertEqual(seen, [0, True, True, False, False, False])

    def test_local_of_another_thread_as_the_other_operand(self):
        made, done = threading.Event(), threading.Event()
        box = []

        def own():
            box.append(type(self.j)().new("fixtures.Counter", "()V"))
            made.set()
            done.wait(30)
            box.clear()  # released on its own thread

        th = threading.Thread(target=own)
        th.start()
        try:
            self.assertTrue(made.wait(30))
            cases = [
                ("mine == theirs", lambda: self.local == box[0]),
                ("theirs == mine", lambda: box[0] == self.local),
                ("global == theirs", lambda: self.glob == box[0]),
            ]
            for label, compare in cases:
                with self.subTest(label):
                    with self.assertRaises(Exception) as cm:
                        compare()
                    self.assertEqual(str(cm.exception), REFUSED)
        finally:
            done.set()
            th.join()


if __name__ == "__main__":
    unittest.main()
