"""One live wrapper per Java object and class: results follow the class that
jclass gives now, constructed objects are found again when Java hands them
back (also when the constructor handed them to Python first), a wrapper
bound to another object is not handed out for its old one, and threads
wrapping the same objects at once get the same wrappers."""

import gc
import sys
import threading
import time
import unittest
import weakref

import harness

t = harness.start_vm()
jclass, jarray, dynamic_proxy, static_proxy = t.jclass, t.jarray, t.dynamic_proxy, t.static_proxy

Echo = jclass("fixtures.Echo")
Point = jclass("fixtures.Point")
ArrayList = jclass("java.util.ArrayList")
Object = jclass("java.lang.Object")
StringBuilder = jclass("java.lang.StringBuilder")
TwiceUsers = jclass("fixtures.TwiceUsers")
Leak = jclass("fixtures.Leak")
Runnable = jclass("java.lang.Runnable")
System = jclass("java.lang.System")
WeakReference = jclass("java.lang.ref.WeakReference")


class Registry(dynamic_proxy(Leak.Listener)):
    def __init__(self):
        super().__init__()
        self.seen = []

    def made(self, leak):
        self.seen.append(leak)


class LeakProxy(static_proxy(Leak, package="fixtures")):
    pass


class Task(dynamic_proxy(Runnable)):
    def run(self):
        pass


class ReplacedClassTest(unittest.TestCase):
    def test_static_proxy_statement_run_twice(self):
        made = []

        def define(tag):
            class Twice(static_proxy(package="fixtures")):
                def __init__(self):
                    super().__init__()
                    made.append((tag, self))
            return Twice

        first = define("first")
        from_java = TwiceUsers.make()  # results have met the first class
        self.assertIs(type(from_java), first)
        self.assertEqual(made[-1], ("first", from_java))

        second = define("second")
        self.assertIs(jclass("fixtures.Twice"), second)
        from_java = TwiceUsers.make()
        self.assertIs(type(from_java), second)
        self.assertEqual(made[-1], ("second", from_java))  # the current class's __init__ ran

        mine = second()
        self.assertEqual(made[-1], ("second", mine))
        self.assertIs(Echo.object(mine), mine)
        self.assertIs(Echo.object(from_java), from_java)
        items = ArrayList()
        items.add(mine)
        self.assertIs(items.get(0), mine)

    def test_class_made_again_through_the_metaclass(self):
        first = jclass("fixtures.Rebound")
        self.assertIs(type(first.make()), first)
        second = t.JavaClass(None, None, {"_tarnwick_name": "fixtures.Rebound"})
        self.assertIsNot(second, first)
        self.assertIs(jclass("fixtures.Rebound"), second)
        made = second.make()
        self.assertIs(type(made), second)
        self.assertIs(Echo.object(made), made)
        mine = second()
        self.assertIs(Echo.object(mine), mine)
        old = first()  # a wrapper of the old class stays its own
        self.assertIs(type(Echo.object(old)), second)


class ConstructedObjectTest(unittest.TestCase):
    def test_constructed_objects_come_back_as_themselves(self):
        # More objects than the wrappers remembered last, several classes.
        objects = [cls() for cls in (Object, StringBuilder, ArrayList) for _ in range(20)]
        for obj in objects:
            self.assertIs(Echo.object(obj), obj)
        holder = ArrayList()
        for obj in objects:
            holder.add(obj)
        for i, obj in enumerate(objects):
            self.assertIs(holder.get(i), obj)
        sb = StringBuilder("a")
        self.assertIs(sb.append("b"), sb)

    def test_collected_constructed_wrapper_is_made_anew(self):
        holder = ArrayList()
        for i in range(10):
            p = Point(i, 0)
            holder.add(p)
            gone = weakref.ref(p)
            del p
        gc.collect()
        self.assertIsNone(gone())
        again = [holder.get(i) for i in range(10)]
        self.assertEqual([p.x for p in again], list(range(10)))
        self.assertEqual([holder.get(i) for i in range(10)], again)
        for i, p in enumerate(again):
            self.assertIs(holder.get(i), p)

    def test_some_wrappers_collected_among_many(self):
        # Past the few wrappers a class keeps in a list, and back.
        holder = ArrayList()
        points = [Point(i, 1) for i in range(30)]
        for p in points:
            holder.add(p)
        kept = points[::3]
        del points, p
        gc.collect()
        for i in range(30):
            got = holder.get(i)
            if i % 3 == 0:
                self.assertIs(got, kept[i // 3])
            self.assertEqual(got.x, i)
            self.assertIs(holder.get(i), got)
        del kept[2:]
        gc.collect()
        self.assertIs(holder.get(3), kept[1])
        self.assertEqual(holder.get(6).x, 6)

    def test_view_and_runtime_wrappers(self):
        sb = StringBuilder("x")
        view = Object(instance=sb._tarnwick_this)
        self.assertIsNot(view, sb)
        self.assertIs(view._tarnwick_real_obj, sb)
        self.assertIs(Object(instance=sb._tarnwick_this), view)
        self.assertIs(Echo.object(view), sb)


class HandedOutByConstructorTest(unittest.TestCase):
    def test_constructed_wrapper_is_the_one_java_hands_back(self):
        # The listener keeps the wrapper it was given while the constructor ran.
        for cls in (Leak, LeakProxy):
            for count in (1, 20):  # few wrappers of the class, and more
                with self.subTest(cls=cls.__name__, count=count):
                    registry = Registry()
                    Leak.listen(registry)
                    try:
                        made = [cls() for _ in range(count)]
                    finally:
                        Leak.listen(None)
                    self.assertEqual(len(registry.seen), count)
                    self.assertIs(Leak.last(), made[-1])
                    holder = ArrayList()
                    for obj in made:
                        holder.add(obj)
                    for i, obj in enumerate(made):
                        self.assertIs(Echo.object(obj), obj)
                        self.assertIs(holder.get(i), obj)
                        self.assertIs(Echo.object(registry.seen[i]), obj)
                        self.assertIs(cls(instance=obj._tarnwick_this), obj)


def rebind_by_init(obj, other, init_args):
    obj.__init__(*init_args)


def rebind_by_assignment(obj, other, init_args):
    obj._tarnwick_this = other._tarnwick_this


class ReboundWrapperTest(unittest.TestCase):
    kinds = [
        ("StringBuilder", lambda: StringBuilder("a"), ("b",)),
        ("int[]", lambda: jarray("I")([1, 2]), ([7, 8, 9],)),
        ("proxy", Task, ()),
    ]

    def test_wrapper_bound_again_is_not_handed_out_for_its_old_object(self):
        for kind, make, init_args in self.kinds:
            for rebind in (rebind_by_init, rebind_by_assignment):
                for crowd in (0, 20):  # other live wrappers of the class
                    with self.subTest(kind=kind, rebind=rebind.__name__, crowd=crowd):
                        others = [make() for _ in range(crowd)]
                        obj, other = make(), make()
                        old_holder = obj._tarnwick_this
                        old_identity = System.identityHashCode(obj)
                        items = ArrayList()
                        items.add(obj)
                        rebind(obj, other, init_args)
                        self.assertNotEqual(System.identityHashCode(obj), old_identity)

                        got = items.get(0)
                        self.assertIsNot(got, obj)
                        self.assertEqual(System.identityHashCode(got), old_identity)
                        self.assertIs(items.get(0), got)
                        self.assertIs(type(obj)(instance=old_holder), got)
                        expected = obj if rebind is rebind_by_init else other
                        self.assertIs(Echo.object(obj), expected)
                        del others

    def test_object_left_by_a_wrapper_bound_again_can_be_collected(self):
        for kind, make, init_args in self.kinds:
            with self.subTest(kind=kind):
                obj = make()
                left = WeakReference(obj)
                obj.__init__(*init_args)
                # refersTo: get() would wrap the object, which drops a stale entry.
                for _ in range(50):
                    System.gc()
                    if left.refersTo(None):
                        break
                    time.sleep(0.01)
                self.assertTrue(left.refersTo(None))


class Cycle(object):
    def __init__(self):
        self.me = self

    def __del__(self):
        threading.Event().wait(0.0001)  # gives up the interpreter lock inside a collection


class ThreadRaceTest(unittest.TestCase):
    def test_threads_wrapping_the_same_objects_get_one_wrapper(self):
        source = ArrayList()
        for i in range(50):
            source.add(StringBuilder(str(i)))  # no Python wrapper stays
        gc.collect()
        nthreads, rounds = 8, 20
        results = [[] for _ in range(nthreads)]
        errors = []
        start = threading.Barrier(nthreads + 1)

        def work(out):
            try:
                start.wait()
                for _ in range(rounds):
                    out.append([source.get(i) for i in range(50)])
            except Exception as e:  # reported by the main thread
                errors.append(e)

        def garbage(stop):
            start.wait()
            while not stop.is_set():
                Cycle()
                threading.Event().wait(0.0001)

        old_interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-6)
        stop = threading.Event()
        try:
            threads = [threading.Thread(target=work, args=(out,)) for out in results]
            threads.append(threading.Thread(target=garbage, args=(stop,)))
            for th in threads:
                th.start()
            for th in threads[:-1]:
                th.join(120)
        finally:
            stop.set()
            threads[-1].join(120)
            sys.setswitchinterval(old_interval)
        self.assertEqual(errors, [])
        for i in range(50):
            wrappers = {id(rnd[i]) for out in results for rnd in out}
            self.assertEqual(len(wrappers), 1, "object %d has %d live wrappers" % (i, len(wrappers)))
        self.assertEqual(str(results[0][0][7]), "7")


class FreedWrapperTest(unittest.TestCase):
    """The cache refers to a wrapper without a reference and forgets it when
    the wrapper's memory is freed: a Java object that outlives its wrapper
    comes back through a new, working one, whatever took that memory since."""

    LinkedList = jclass("java.util.LinkedList")

    class Filler:
        pass

    def churn(self):
        # New objects of the wrappers' size take the freed memory.
        return [cls() for cls in (ArrayList, Object, StringBuilder, self.Filler) for _ in range(100)]

    def test_freed_wrappers_of_objects_java_keeps(self):
        cases = [
            ("object", lambda i: Point(i, 0), lambda w: w.x),
            ("array", lambda i: jarray("I")([i, i]), lambda w: w[1]),
        ]
        for name, make, value in cases:
            with self.subTest(name):
                holder = ArrayList()
                for i in range(40):  # past the few a class keeps in a list
                    holder.add(make(i))
                gc.collect()
                junk = self.churn()
                again = [holder.get(i) for i in range(40)]
                self.assertEqual([value(w) for w in again], list(range(40)))
                for i, w in enumerate(again):
                    self.assertIs(holder.get(i), w)
                del junk

    def test_class_assignment_between_java_classes(self):
        holder = ArrayList()
        lst = ArrayList()
        lst.add("kept")
        holder.add(lst)
        lst.__class__ = self.LinkedList
        del lst
        gc.collect()
        junk = self.churn()
        again = holder.get(0)
        self.assertIs(type(again), ArrayList)
        self.assertEqual(again.get(0), "kept")
        self.assertIs(holder.get(0), again)
        del junk

    def test_class_assignment_to_or_from_other_classes_is_refused(self):
        class Plain:
            pass

        lst = ArrayList()
        with self.assertRaisesRegex(TypeError, "deallocator differs"):
            lst.__class__ = Plain
        self.assertIs(type(lst), ArrayList)
        plain = Plain()
        with self.assertRaisesRegex(TypeError, "deallocator differs"):
            plain.__class__ = ArrayList
        self.assertIs(type(plain), Plain)

    def test_callback_of_a_dying_wrapper_gets_a_working_one(self):
        holder = ArrayList()
        lst = ArrayList()
        lst.add("x")
        holder.add(lst)
        got = []
        ref = weakref.ref(lst, lambda r: got.append(holder.get(0)))
        del lst
        self.assertIsNone(ref())
        self.assertEqual(len(got), 1)
        again = got.pop()
        self.assertIs(type(again), ArrayList)
        self.assertEqual(again.get(0), "x")
        junk = self.churn()
        self.assertIs(holder.get(0), again)
        del junk

    def test_wrapper_taken_back_by_its_finalizer_stays_the_one(self):
        taken = []
        Point.__del__ = lambda self: taken.append(self)
        try:
            holder = ArrayList()
            p = Point(3, 4)
            holder.add(p)
            del p
            self.assertEqual(len(taken), 1)
            self.assertIs(holder.get(0), taken[0])
        finally:
            del Point.__del__
        p = taken.pop()
        del p
        gc.collect()
        junk = self.churn()
        self.assertEqual(holder.get(0).x, 3)
        del junk


if __name__ == "__main__":
    unittest.main()
