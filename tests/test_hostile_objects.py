"""Python code that rewrites what wrappers and classes hold (`_tarnwick_this`,
`_tarnwick_real_obj`, `_tarnwick_j_klass`, a proxy's weak reference) gets a
Python exception or the right result, and never a crash, a JNI warning or a
read of the wrong memory. Each hostile case runs in a child process."""

import unittest

import harness

t = harness.start_vm()
jclass, jarray = t.jclass, t.jarray

# Runs `setup`, then prints how `expr` ended: RAISED <type>: <text> or RESULT <repr>.
CHILD = """
import copy, gc, time
import harness
t = harness.start_vm()
jclass, jarray = t.jclass, t.jarray
Object, String = jclass("java.lang.Object"), jclass("java.lang.String")
ArrayMethods = jclass("fixtures.ArrayMethods")


def collect(holder):
    # Until the weak reference is cleared; its Java object has no other holder.
    System = jclass("java.lang.System")
    for _ in range(50):
        gc.collect()
        System.gc()
        if holder == None:
            return
        time.sleep(0.05)
    print("NOT CLEARED")


{setup}
try:
    result = {expr}
except Exception as e:
    print("RAISED %s: %s" % (type(e).__name__, e))
else:
    print("RESULT %r" % (result,))
"""

JNI_TROUBLE = ("WARNING in native method", "FATAL ERROR in native method")


class HostileCase(unittest.TestCase):
    def check_cases(self, cases, env=None):
        """Each case is (name, setup, expr, expected outcome line prefix)."""
        for name, setup, expr, expected in cases:
            with self.subTest(case=name):
                r = harness.run_python(CHILD.format(setup=setup, expr=expr), env=env, timeout=120)
                output = r.stdout + r.stderr
                self.assertEqual(r.returncode, 0, output)
                # The VM may add notices of its own; the outcome is the one line the child prints.
                outcomes = [line for line in harness.child_lines(r.stdout) if line.startswith(("RAISED ", "RESULT "))]
                self.assertEqual(len(outcomes), 1, output)
                self.assertTrue(outcomes[0].startswith(expected), output)
                self.assertNotIn("NOT CLEARED", output)
                for trouble in JNI_TROUBLE:
                    self.assertNotIn(trouble, output)


class ArrayReferenceTest(HostileCase):
    def test_an_array_of_another_kind_is_refused_on_every_access_path(self):
        forged = {
            "long_over_byte": "a = jarray('J')(4)\na._tarnwick_this = jarray('B')(4)._tarnwick_this",
            "int_over_strings": "a = jarray('I')(2)\na._tarnwick_this = jarray('Ljava/lang/String;')(['x', 'y'])._tarnwick_this",
            "int_over_string": "a = jarray('I')(2)\na._tarnwick_this = String('hello')._tarnwick_this",
            "through_the_dict": "a = jarray('J')(4)\na.__dict__['_tarnwick_this'] = jarray('B')(4)._tarnwick_this",
        }
        paths = [("setitem", "a.__setitem__(1, 2 ** 60)"), ("getitem", "a[1]"), ("iteration", "list(a)"),
                 ("repr", "repr(a)")]
        cases = []
        for forgery, setup in sorted(forged.items()):
            for path, expr in paths:
                cases.append((forgery + "/" + path, setup, expr, "RAISED TypeError: a "))
        self.check_cases(cases)

    def test_other_forged_array_references(self):
        self.check_cases([
            ("bytes of a long[]", "a = jarray('B')(4)\na._tarnwick_this = jarray('J')(4)._tarnwick_this",
             "bytes(a)", "RAISED TypeError: a byte[] object cannot use a long[] as its Java array"),
            ("String[] over Object[]",
             "a = jarray('Ljava/lang/String;')(['x'])\na._tarnwick_this = jarray('Ljava/lang/Object;')([1])._tarnwick_this",
             "a[0]", "RAISED TypeError: a java.lang.String[] object cannot use a java.lang.Object[]"),
            ("null reference", "a = jarray('I')(2)\na._tarnwick_this = t.GlobalRef()", "a[0]",
             "RAISED ValueError: the array object holds a null reference"),
            ("weak reference", WeakReferenceTest.PROXY + "a = jarray('I')(2)\na._tarnwick_this = r._tarnwick_this",
             "a[0]", "RAISED TypeError: Cannot convert java.tarnwick.WeakRef to java.tarnwick.GlobalRef"),
            ("length beyond the array", "a = jarray('I')(2)\na._tarnwick_len = 100", "a[50]",
             "RAISED ArrayIndexOutOfBoundsException"),
            # The class's own reference now names long[]: wrapping a long[]
            # through the byte[] class passes the class test but not the kind's.
            ("class reference of another kind",
             "B = jarray('B')\nB._tarnwick_j_klass = jarray('J')._tarnwick_j_klass", "t.cast(B, ArrayMethods.longs())",
             "RAISED TypeError: a byte[] object cannot use a long[] as its Java array"),
        ])

    def test_an_array_that_holds_itself_has_no_text(self):
        self.check_cases([
            ("repr", "a = jarray('Ljava/lang/Object;')(1)\na[0] = a", "repr(a)", "RAISED RecursionError"),
        ])

    def test_genuine_arrays_still_work(self):
        strings_as_objects = jclass("fixtures.ArrayMethods").stringsAsObjects()
        self.assertEqual(list(strings_as_objects), ["x", "y"])
        strings = t.cast(jarray("Ljava/lang/String;"), strings_as_objects)
        strings[1] = "z"
        self.assertEqual(list(strings_as_objects), ["x", "z"])
        ints = jarray("I")([1, 2, 3])
        other = jarray("I")([7, 8])
        ints._tarnwick_this = other._tarnwick_this
        ints._tarnwick_len = 2
        self.assertEqual(list(ints), [7, 8])
        self.assertEqual(bytes(jarray("B")([1, 2])), b"\x01\x02")

    def test_init_called_again_binds_a_new_array_with_its_length(self):
        a = jarray("I")([1, 2])
        a.__init__([5, 6, 7, 8])
        self.assertEqual((len(a), list(a)), (4, [5, 6, 7, 8]))
        a.__init__(1)
        self.assertEqual((len(a), list(a)), (1, [0]))


class ClassReferenceTest(HostileCase):
    def test_a_class_reference_must_be_a_global_reference_to_a_class(self):
        make = ("C = t.JavaClass('Fake', (Object,), {{'_tarnwick_name': 'tarnwick.test.Fake', "
                "'_tarnwick_j_klass': {klass}}})")
        refused = "RAISED TypeError: Fake._tarnwick_j_klass is not a GlobalRef of a java.lang.Class"
        wrap = "C(instance=String('x')._tarnwick_this)"
        self.check_cases([
            ("object reference", make.format(klass="Object()._tarnwick_this"), wrap, refused),
            ("empty weak reference", make.format(klass="t.WeakRef()"), wrap, refused),
            ("null global reference", make.format(klass="t.GlobalRef()"), wrap, refused),
            ("reassigned after creation",
             make.format(klass="String._tarnwick_j_klass") + "\nC._tarnwick_j_klass = String('y')._tarnwick_this",
             wrap, refused),
            ("not a holder", make.format(klass="String._tarnwick_j_klass") + "\nC._tarnwick_j_klass = 5", wrap,
             "RAISED TypeError: Cannot convert int to java.tarnwick.JNIRef"),
            ("argument of a reassigned class",
             make.format(klass="String._tarnwick_j_klass") + "\nc = C(instance=String('x')._tarnwick_this)\n"
             "C._tarnwick_j_klass = Object()._tarnwick_this\nl = jclass('java.util.ArrayList')()",
             "l.add(c)", "RAISED TypeError: java.util.ArrayList.add cannot be applied to (Fake)"),
        ])

    def test_members_reflection_and_signatures_check_the_class_reference(self):
        make = ("C = t.JavaClass('Fake', (Object,), {'_tarnwick_name': 'tarnwick.test.Fake', "
                "'_tarnwick_j_klass': String._tarnwick_j_klass})\nC._tarnwick_j_klass = %s")
        refused = "RAISED TypeError: Fake._tarnwick_j_klass is not a GlobalRef of a java.lang.Class"
        forged = make % "String('y')._tarnwick_this"
        foreign = ("import threading\nfrom capi_ext import java\nbox = []\n"
                   "th = threading.Thread(target=lambda: box.append(java().new('fixtures.Counter', '()V')))\n"
                   "th.start()\nth.join()\n" + make % "box[0]")
        self.check_cases([
            ("method", forged, "t.JavaMethod(C, 'length', '()I')", refused),
            ("field", forged, "t.JavaField(C, 'hash', 'I')", refused),
            ("not a class", "", "t.JavaField(5, 'hash', 'I')", "RAISED TypeError: expected a Java class, got int"),
            ("reflection", forged, "C.length", refused),
            ("signature", forged, "t.jni_sig(C)", "RAISED Exception: Class.getName failed"),
            ("signature of a local reference of another thread", foreign, "t.jni_sig(C)",
             "RAISED Exception: LocalRef used outside the thread and environment that made it"),
        ])

    def test_class_lookup_keeps_its_own_reference_of_class(self):
        # Only -Xcheck:jni saw the rewritten reference reach the call of forName.
        self.check_cases([
            ("rewritten", "jclass('java.lang.Class')._tarnwick_j_klass = String._tarnwick_j_klass",
             "jclass('fixtures.Knot')", "RAISED TypeError"),
        ], env={"TARNWICK_JVM_OPTIONS": "-Xcheck:jni"})


class WeakReferenceTest(HostileCase):
    PROXY = ("Runnable = jclass('java.lang.Runnable')\n"
             "class R(t.dynamic_proxy(Runnable)):\n"
             "    def run(self):\n"
             "        pass\n"
             "r = R()\n")

    def test_a_collected_proxy_object_never_reaches_java(self):
        gone = "RAISED ReferenceError: the Java object of this weak reference has been collected"
        copied = self.PROXY + "c = copy.copy(r)\ndel r\ncollect(c._tarnwick_this)"
        self.check_cases([
            ("copy called", copied, "c.toString()", gone),
            ("copy hashed", copied, "hash(c)", gone),
            ("copy as argument", copied, "jclass('java.lang.Thread')(c)", gone),
            ("copy cast", copied, "t.cast(Runnable, c)", gone),
            ("wrapped again", self.PROXY + "w = r._tarnwick_this\ndel r\ncollect(w)", "R(instance=w)", gone),
        ])

    def test_a_local_reference_of_another_thread_never_reaches_java(self):
        self.check_cases([
            ("receiver",
             "import threading\nfrom capi_ext import java\nbox = []\n"
             "th = threading.Thread(target=lambda: box.append(java().new('fixtures.Counter', '()V')))\n"
             "th.start()\nth.join()\no = Object()\no._tarnwick_this = box[0]",
             "o.hashCode()", "RAISED Exception: LocalRef used outside the thread and environment that made it"),
        ])

    def test_a_copy_works_while_its_original_lives(self):
        self.check_cases([
            ("copy", self.PROXY + "c = copy.copy(r)", "c.toString() == r.toString()", "RESULT True"),
        ])


class RuntimeWrapperTest(HostileCase):
    def test_a_rewritten_runtime_wrapper_never_changes_the_receiver(self):
        # The attribute only picks a virtual or a non-virtual call (as the
        # keyword `virtual` does) on the wrapper's own, checked, Java object.
        view = ("Base, Derived = jclass('fixtures.Base'), jclass('fixtures.Derived')\n"
                "b = t.cast(Base, Derived())\nb._tarnwick_real_obj = {real}\n")
        derived = "RESULT (-2147483648, None)"
        self.check_cases([
            ("runtime wrapper", view.format(real="b._tarnwick_real_obj"), "(b.i(), b.l())", derived),
            ("None", view.format(real="None"), "(b.i(), b.l())", "RESULT (1, 'base')"),
            ("wrapper of another class", view.format(real="jclass('fixtures.Fields')()"), "(b.i(), b.l())", derived),
            ("not a wrapper", view.format(real="5"), "(b.i(), b.l())", derived),
            ("a dynamic proxy", WeakReferenceTest.PROXY + view.format(real="r"), "(b.i(), b.l())", derived),
            ("failing truth test", "class Bad(object):\n    def __bool__(self):\n        1 / 0\n" +
             view.format(real="Bad()"), "b.i()", "RAISED ZeroDivisionError"),
            ("a runtime-class wrapper given one", "d = jclass('fixtures.Derived')()\n"
             "d._tarnwick_real_obj = jclass('fixtures.Fields')()", "(d.i(), d.l())", derived),
            ("an abstract method called non-virtually",
             "List = jclass('java.util.List')\nl = t.cast(List, jclass('java.util.ArrayList')())\n"
             "l._tarnwick_real_obj = None", "l.size()", "RAISED NotImplementedError"),
        ])


class ReplacedAfterUseTest(HostileCase):
    def test_a_wrapper_checked_once_is_checked_again_after_its_object_is_replaced(self):
        # The first calls succeed, so the wrapper's Java object has been found fit.
        used = ("lst = jclass('java.util.ArrayList')()\nitem = Object()\nlst.add(item)\nlst.size()\n"
                "s = String('abc')\ns.length()\n")
        self.check_cases([
            ("receiver of another class", used + "lst._tarnwick_this = s._tarnwick_this", "lst.size()",
             "RAISED TypeError: java.util.ArrayList.size called on another Java object"),
            ("receiver checked for another class", used + "s._tarnwick_this = lst._tarnwick_this", "s.length()",
             "RAISED TypeError: java.lang.String.length called on another Java object"),
            ("argument checked for another class", used + "String('x').concat(s)\ns._tarnwick_this = item._tarnwick_this",
             "String('x').concat(s)", "RAISED TypeError: Cannot convert"),
            ("among many checked wrappers", used + "many = [String(str(i)) for i in range(3000)]\n"
             "for x in many: x.length(), lst.contains(x)\nmany[7]._tarnwick_this = lst._tarnwick_this",
             "many[7].length()", "RAISED TypeError: java.lang.String.length called on another Java object"),
        ])


if __name__ == "__main__":
    unittest.main()
