"""The reference holders JNIRef, GlobalRef, LocalRef and WeakRef: their
C-level tables and layout, truth, text, equality, hash, pickling, and what
their destruction deletes."""

import _thread
import copy
import pickle
import threading
import unittest
import weakref

import java.tarnwick as t

import harness
from capi_ext import JavaTestCase, child_lines

HOLDER_TYPES = [t.JNIRef, t.GlobalRef, t.LocalRef, t.WeakRef]
PICKLE_TEXTS = {
    t.JNIRef: "self.obj cannot be converted to a Python object for pickling",
    t.GlobalRef: "self.obj cannot be converted to a Python object for pickling",
    t.WeakRef: "self.obj cannot be converted to a Python object for pickling",
    t.LocalRef: "self.env,self.obj cannot be converted to a Python object for pickling",
}


def type_error_text(other):
    return "Argument 'other' has incorrect type (expected java.tarnwick.JNIRef, got %s)" % type(other).__name__


class TablesTest(JavaTestCase, unittest.TestCase):
    def test_derived_tables_share_the_inherited_slots(self):
        base = self.x.table_slots("JNIRef")
        glob, local, weak = (self.x.table_slots(name) for name in ("GlobalRef", "LocalRef", "WeakRef"))
        self.assertNotEqual(glob[0], base[0])
        self.assertEqual(glob[1:3], base[1:3])
        self.assertEqual(local[:3], base)
        self.assertEqual([weak[0], weak[2]], [base[0], base[2]])
        self.assertNotEqual(weak[1], base[1])
        self.assertEqual(len({glob[3], local[3], local[4], weak[3]}), 4)
        self.assertNotIn(0, base + glob + local + weak + self.x.table_slots("TWKEnv"))

    def test_every_holder_points_at_its_types_table(self):
        counter = self.j.new("fixtures.Counter", "()V")
        holders = [t.JNIRef(), t.GlobalRef(), t.LocalRef(), t.WeakRef(), counter, self.x.global_ref(counter),
                   self.x.weak_ref(counter), self.j.cls("java.lang.Object")]
        for holder in holders:
            with self.subTest(holder=holder):
                self.assertEqual(self.x.ref_fields(holder)[0], self.x.table_address(type(holder).__name__))

    def test_global_ref_and_weak_ref_return_the_holder_itself_on_their_own_type(self):
        counter = self.j.new("fixtures.Counter", "()V")
        g = self.x.global_ref(counter)
        w = self.x.weak_ref(counter)
        self.assertIs(self.x.global_ref(g), g)
        self.assertIs(self.x.weak_ref(w), w)
        for source in [counter, g, w]:
            for make, kind in [(self.x.global_ref, t.GlobalRef), (self.x.weak_ref, t.WeakRef)]:
                with self.subTest(source=type(source).__name__, kind=kind.__name__):
                    made = make(source)
                    self.assertIs(type(made), kind)
                    self.assertEqual(made, counter)

    def test_null_holders_copy_to_null_holders(self):
        for source in [t.JNIRef(), t.LocalRef(), t.GlobalRef(), t.WeakRef()]:
            for make, kind in [(self.x.global_ref, t.GlobalRef), (self.x.weak_ref, t.WeakRef)]:
                with self.subTest(source=type(source).__name__, kind=kind.__name__):
                    made = make(source)
                    self.assertIs(type(made), kind)
                    self.assertFalse(made)

    def test_return_ref(self):
        counter = self.j.new("fixtures.Counter", "()V")
        for holder in [counter, self.x.global_ref(counter), self.x.weak_ref(counter)]:
            with self.subTest(holder=type(holder).__name__):
                # (null, same object, a reference of its own)
                self.assertEqual(self.x.return_ref(holder, self.env), (False, True, True))
        self.assertEqual(self.x.return_ref(t.GlobalRef(), self.env)[0], True)

    def test_create_and_adopt(self):
        counter = self.j.new("fixtures.Counter", "()V")
        env_address = self.x.env_fields(self.env)[1]
        for name in ["GlobalRef", "LocalRef", "WeakRef"]:
            with self.subTest(name=name):
                made = self.x.create(name, self.env, counter)
                self.assertIs(type(made), getattr(t, name))
                self.assertEqual(made, counter)
                self.assertNotEqual(self.x.ref_fields(made)[1], self.x.ref_fields(counter)[1])
                null = self.x.create(name, self.env, None)
                self.assertIs(type(null), getattr(t, name))
                self.assertFalse(null)
                if name == "LocalRef":
                    self.assertEqual(self.x.ref_fields(made)[3], env_address)
                    self.assertEqual(self.x.ref_fields(null)[3], env_address)
        adopted = self.x.local_adopt(self.env, counter)
        self.assertEqual(adopted, counter)
        self.assertEqual(self.x.ref_fields(adopted)[3], env_address)
        self.assertFalse(self.x.local_adopt(self.env, None))


class PythonBehaviourTest(JavaTestCase, unittest.TestCase):
    def setUp(self):
        self.counter = self.j.keep(self.j.new("fixtures.Counter", "()V"))
        self.other = self.j.keep(self.j.new("fixtures.Counter", "()V"))

    def test_calling_a_type_makes_a_null_holder(self):
        for cls in HOLDER_TYPES:
            for args, kwargs in [((), {}), ((1, "x"), {"obj": 5})]:
                with self.subTest(cls=cls.__name__, args=args):
                    holder = cls(*args, **kwargs)
                    self.assertIs(type(holder), cls)
                    self.assertFalse(holder)
                    self.assertEqual(repr(holder), "<%s obj=0x0>" % cls.__name__)
                    fields = self.x.ref_fields(holder)
                    self.assertEqual(fields[1:3], (0, 0))
                    if cls is t.LocalRef:
                        self.assertEqual(fields[3], 0)

    def test_truth_and_text_of_live_holders(self):
        for holder in [self.counter, self.x.weak_ref(self.counter), self.j.new("fixtures.Counter", "()V")]:
            with self.subTest(holder=type(holder).__name__):
                self.assertTrue(holder)
                address = self.x.ref_fields(holder)[1]
                self.assertEqual(repr(holder), "<%s obj=0x%x>" % (type(holder).__name__, address))

    def test_holders_have_no_dict_and_no_weak_references(self):
        for cls in HOLDER_TYPES:
            with self.subTest(cls=cls.__name__):
                holder = cls()
                with self.assertRaises(AttributeError):
                    holder.extra = 1
                with self.assertRaises(TypeError):
                    weakref.ref(holder)

    def test_only_jniref_can_be_subclassed(self):
        class Mine(t.JNIRef):
            pass

        self.assertFalse(Mine())
        self.assertEqual(repr(Mine()), "<Mine obj=0x0>")
        for cls in [t.GlobalRef, t.LocalRef, t.WeakRef]:
            with self.subTest(cls=cls.__name__):
                with self.assertRaises(TypeError):
                    type("Sub", (cls,), {})

    def test_equality_is_java_identity(self):
        local = self.j.new("fixtures.Counter", "()V")
        global_of_local = self.x.global_ref(local)
        cases = [
            (self.counter, self.x.global_ref(self.counter), True),
            (self.counter, self.x.create("LocalRef", self.env, self.counter), True),
            (self.counter, self.x.weak_ref(self.counter), True),
            (local, global_of_local, True),
            (self.counter, self.other, False),
            (self.counter, t.GlobalRef(), False),
            (self.counter, None, False),
            (t.GlobalRef(), None, True),
            (t.LocalRef(), t.WeakRef(), True),
            (t.JNIRef(), t.GlobalRef(), True),
        ]
        for a, b, same in cases:
            with self.subTest(a=a, b=b):
                self.assertIs(a == b, same)
                self.assertIs(a != b, not same)
                if b is not None:
                    self.assertIs(b == a, same)
                    self.assertIs(b != a, not same)

    def test_comparing_with_other_objects_names_their_type(self):
        for holder in [self.counter, t.GlobalRef(), t.LocalRef()]:
            for other in ["x", 1, 1.5, object(), [self.counter]]:
                for compare in [lambda a, b: a == b, lambda a, b: a != b, lambda a, b: a < b]:
                    with self.subTest(holder=holder, other=other):
                        for left, right in [(holder, other), (other, holder)]:
                            with self.assertRaises(TypeError) as cm:
                                compare(left, right)
                            self.assertEqual(str(cm.exception), type_error_text(other))

    def test_ordering_is_not_implemented(self):
        comparisons = [lambda a, b: a < b, lambda a, b: a <= b, lambda a, b: a > b, lambda a, b: a >= b]
        for compare in comparisons:
            for a, b in [(self.counter, self.other), (self.counter, self.counter), (t.GlobalRef(), None)]:
                with self.subTest(a=a, b=b):
                    with self.assertRaises(NotImplementedError) as cm:
                        compare(a, b)
                    self.assertEqual(cm.exception.args, ())

    def test_hash_is_the_identity_hash(self):
        local = self.x.create("LocalRef", self.env, self.counter)
        weak = self.x.weak_ref(self.counter)
        expected = self.x.identity_hash(self.env, self.counter)
        for holder in [self.counter, local, weak]:
            with self.subTest(holder=type(holder).__name__):
                self.assertEqual(self.x.ref_fields(holder)[2], 0)
                self.assertEqual(hash(holder), expected)
                self.assertEqual(self.x.ref_fields(holder)[2], expected)  # cached
        self.assertEqual({self.counter: "found"}[local], "found")

    def test_holders_made_after_others_died_start_fresh(self):
        # A new holder may take the memory of one just destroyed: nothing of
        # the old one (reference, cached hash, environment) may show through.
        for name in ["GlobalRef", "LocalRef", "WeakRef"]:
            with self.subTest(name=name):
                for _ in range(100):
                    dying = self.x.create(name, self.env, self.counter)
                    hash(dying)
                    self.x.set_identity_hash(dying, 7)
                    del dying
                fresh = self.x.create(name, self.env, self.other)
                self.assertEqual(fresh, self.other)
                self.assertNotEqual(fresh, self.counter)
                self.assertEqual(self.x.ref_fields(fresh)[2], 0)
                self.assertEqual(hash(fresh), self.x.identity_hash(self.env, self.other))
                del fresh
                null = getattr(t, name)()
                self.assertEqual(self.x.ref_fields(null)[1:], (0, 0, 0 if name == "LocalRef" else None))
                self.assertEqual(self.x.create(name, self.env, self.counter), self.counter)

    def test_hash_ignores_hash_code(self):
        hashy = self.j.new("fixtures.Hashy", "()V")
        self.assertEqual(hash(hashy), self.x.identity_hash(self.env, hashy))
        self.assertEqual(self.j.virtual(hashy, "java.lang.Object", "hashCode", "()I"), 42)

    def test_cached_hash_is_used_and_minus_one_becomes_minus_two(self):
        # HotSpot's identity hashes are never negative, so the cached field is
        # written directly through the published layout.
        for cached, expected in [(-1, -2), (-2, -2), (7, 7)]:
            with self.subTest(cached=cached):
                holder = self.x.global_ref(self.j.new("fixtures.Counter", "()V"))
                self.x.set_identity_hash(holder, cached)
                self.assertEqual(hash(holder), expected)
                self.assertEqual(self.x.ref_fields(holder)[2], cached)

    def test_null_holders_hash_to_zero_every_time(self):
        for cls in HOLDER_TYPES:
            with self.subTest(cls=cls.__name__):
                holder = cls()
                self.assertEqual(hash(holder), 0)
                self.assertEqual(hash(holder), 0)
                self.assertEqual(self.x.ref_fields(holder)[2], 0)

    def test_pickling_and_copying_are_refused(self):
        live = {t.GlobalRef: self.counter, t.WeakRef: self.x.weak_ref(self.counter),
                t.LocalRef: self.x.create("LocalRef", self.env, self.counter)}
        for cls in HOLDER_TYPES:
            for holder in [cls(), live.get(cls, cls())]:
                attempts = [lambda h, p=p: pickle.dumps(h, p) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
                attempts += [copy.copy, copy.deepcopy, lambda h: h.__reduce__(), lambda h: h.__setstate__(None)]
                for attempt in attempts:
                    with self.subTest(cls=cls.__name__, holder=holder):
                        with self.assertRaises(TypeError) as cm:
                            attempt(holder)
                        self.assertEqual(str(cm.exception), PICKLE_TEXTS[cls])


class CollectedObjectTest(JavaTestCase, unittest.TestCase):
    def test_weak_holder_of_a_collected_object(self):
        self.j.static("fixtures.Tracker", "reset", "()V")
        local = self.j.static("fixtures.Tracker", "fresh", "()Ljava/lang/Object;")
        weak = self.x.weak_ref(local)
        self.assertNotEqual(weak, None)
        del local
        self.assertEqual(self.j.static("fixtures.Tracker", "alive", "()I"), 0)
        self.assertTrue(weak)  # the reference itself is not null
        self.assertEqual(weak, None)
        self.assertEqual(weak, t.GlobalRef())
        self.assertNotEqual(weak, self.j.cls("java.lang.Object"))

    def test_holders_keep_their_object_until_destroyed(self):
        for make in [self.x.global_ref, lambda local: self.x.create("LocalRef", self.env, local)]:
            with self.subTest(make=make):
                self.j.static("fixtures.Tracker", "reset", "()V")
                holder = make(self.j.static("fixtures.Tracker", "fresh", "()Ljava/lang/Object;"))
                self.assertEqual(self.j.static("fixtures.Tracker", "alive", "()I"), 1)
                del holder
                self.assertEqual(self.j.static("fixtures.Tracker", "alive", "()I"), 0)

    def test_global_and_weak_holders_may_die_on_another_thread(self):
        self.j.static("fixtures.Tracker", "reset", "()V")
        local = self.j.static("fixtures.Tracker", "fresh", "()Ljava/lang/Object;")
        box = [self.x.global_ref(local), self.x.weak_ref(local)]
        del local
        th = threading.Thread(target=box.clear)
        th.start()
        th.join()
        self.assertEqual(self.j.static("fixtures.Tracker", "alive", "()I"), 0)


class ThreadTest(JavaTestCase, unittest.TestCase):
    def tracked_holders(self):
        self.j.static("fixtures.Tracker", "reset", "()V")
        local = self.j.static("fixtures.Tracker", "fresh", "()Ljava/lang/Object;")
        return [self.x.global_ref(local), self.x.weak_ref(local)]

    def test_deleting_on_an_unattached_thread_leaves_it_unattached(self):
        holders = self.tracked_holders()
        seen = []
        done = threading.Event()

        def run():
            try:
                seen.append(self.x.is_attached())
                holders.clear()
                seen.append(self.x.is_attached())
            finally:
                done.set()

        _thread.start_new_thread(run, ())  # not a threading.Thread: no detach at its end
        self.assertTrue(done.wait(30))
        self.assertEqual(seen, [False, False])
        self.assertEqual(self.j.static("fixtures.Tracker", "alive", "()I"), 0)

    def test_deleting_on_an_attached_thread_keeps_it_attached(self):
        holders = self.tracked_holders()
        seen = []

        def run():
            t.TWKEnv()
            holders.clear()
            seen.append(self.x.is_attached())

        th = threading.Thread(target=run)
        th.start()
        th.join()
        self.assertEqual(seen, [True])
        self.assertEqual(self.j.static("fixtures.Tracker", "alive", "()I"), 0)

    def test_local_holder_that_outlives_its_thread_is_reported_not_deleted(self):
        r = harness.run_python("""
            import threading, harness
            from capi_ext import java
            box = []
            th = threading.Thread(target=lambda: box.append(java().new("fixtures.Counter", "()V")))
            th.start()
            th.join()
            java()  # attaches this thread
            print(type(box[0]).__name__, flush=True)
            box.clear()
            print("survived")
            """)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(child_lines(r.stdout), ["LocalRef", "survived"])
        self.assertIn("java.tarnwick.LocalRef.__dealloc__", r.stderr)


class WithoutVMTest(unittest.TestCase):
    def test_null_holders_need_no_vm_until_compared_or_hashed(self):
        r = harness.run_python("""
            import java.tarnwick as t
            for cls in (t.JNIRef, t.GlobalRef, t.LocalRef, t.WeakRef):
                h = cls()
                print(bool(h), repr(h))
                for f in (hash, lambda h: h == None, lambda h: h < None, lambda h: h == "x"):
                    try:
                        f(h)
                    except Exception as e:
                        print(type(e).__name__, e)
                del h
            print("done")
            """)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        lines = child_lines(r.stdout)
        self.assertEqual(lines[-1], "done")
        for i, name in enumerate(["JNIRef", "GlobalRef", "LocalRef", "WeakRef"]):
            self.assertEqual(lines[5 * i:5 * i + 5], [
                "False <%s obj=0x0>" % name,
                "Exception JVM not set",
                "Exception JVM not set",
                "Exception JVM not set",  # the identity test comes before the operator
                "TypeError " + type_error_text("x"),
            ])


if __name__ == "__main__":
    unittest.main()
