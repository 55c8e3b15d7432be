"""Member descriptors and argument conversion against hostile Python code:
nested and self-containing sequences, arguments whose protocols rewrite the
member being called or resolved, failed and repeated __init__ calls on live
descriptors, descriptors made by __new__ alone, flags rewritten through the
base types (a final field stays final), and the C-level tables called with
the wrong slot. Each case either gives the right result or raises; the cases
that crashed the process run in a child under -Xcheck:jni."""

import textwrap
import unittest

import harness
from harness import child_lines

PRELUDE = """
import gc, sys
import harness
t = harness.start_vm()
import java
from java.tarnwick import jclass, jarray, JavaMember, JavaSimpleMember, JavaField, JavaMethod, JavaMultipleMethod

def member(cls, name):
    getattr(cls, name, None)
    return cls.__dict__[name]

def outcome(name, case):
    try:
        print(name, "->", case(), flush=True)
    except Exception as e:
        print(name, "raised", type(e).__name__, flush=True)
"""


def run_checked(test, code, timeout=180):
    """The output lines of `code` run after PRELUDE in a child under
    -Xcheck:jni, which must end normally and print no JNI warning."""
    r = harness.run_python(PRELUDE + textwrap.dedent(code), env={"TARNWICK_JVM_OPTIONS": "-Xcheck:jni"}, timeout=timeout)
    output = r.stdout + r.stderr
    test.assertEqual(r.returncode, 0, output)
    for warning in ["WARNING in native method", "FATAL ERROR in native method"]:
        test.assertNotIn(warning, output)
    return child_lines(r.stdout)


class NestedSequenceTest(unittest.TestCase):
    def test_nesting_converts_within_the_limit_and_a_cycle_raises(self):
        # On the main thread, whose stack the VM shares with its guard zone.
        lines = run_checked(self, """
            Values = jclass("fixtures.Values")
            Arrays = jclass("java.util.Arrays")
            nest, depth = harness.nested_list, harness.nesting_depth

            cycle = []
            cycle.append(cycle)
            cycle_in_tuple = ([cycle],)
            deep = nest(5000)
            outcome("jarray", lambda: depth(jarray("Ljava/lang/Object;")(nest(300))))
            outcome("Object argument", lambda: depth(Values.echoL(nest(300))))
            outcome("Object[] argument", lambda: Arrays.deepToString(nest(300)).count("["))
            for name, value in [("cycle", cycle), ("cycle inside", cycle_in_tuple), ("too deep", deep)]:
                outcome("jarray " + name, lambda: jarray("Ljava/lang/Object;")(value))
                outcome("Object argument " + name, lambda: Values.echoL(value))
                outcome("Object[] argument " + name, lambda: Arrays.deepToString(value))
            outcome("after", lambda: Arrays.deepToString(nest(2)))
        """)
        expected = ["jarray -> 301", "Object argument -> 301", "Object[] argument -> 301"]
        for name in ["cycle", "cycle inside", "too deep"]:
            for path in ["jarray ", "Object argument ", "Object[] argument "]:
                expected.append(path + name + " raised RecursionError")
        expected.append("after -> [[[]]]")
        self.assertEqual(lines, expected)

    def test_a_java_array_argument_must_be_the_array_its_class_says(self):
        t = harness.start_vm()
        ArrayMethods = t.jclass("fixtures.ArrayMethods")
        ints = t.jarray("I")([1, 2, 3])
        ints._tarnwick_this = t.jarray("Ljava/lang/String;")(["x"])._tarnwick_this
        with self.assertRaises(TypeError):
            ArrayMethods.sum(ints)
        with self.assertRaises(TypeError):
            ArrayMethods.join(ints)
        self.assertEqual(ArrayMethods.sum(t.jarray("I")([4, 5])), 9)
        self.assertEqual(ArrayMethods.join(t.jarray("Ljava/lang/String;")(["a", "b"])), "a,b")


class ResolutionTest(unittest.TestCase):
    def test_arguments_that_rewrite_the_member_being_resolved(self):
        # __iter__ runs while the overloads are tried, __len__ while the
        # chosen one converts its argument; both go on with what they started
        # with (after a rewrite in __iter__ the chosen overload is pick(int)).
        lines = run_checked(self, """
            Overloads = jclass("fixtures.Overloads")
            Overloads.pick(1)
            pick = member(Overloads, "pick")

            def fresh():
                # Overloads that only the member's list holds.
                return [JavaMethod(Overloads, "pick", "(%s)Ljava/lang/String;" % sig, static=True)
                        for sig in ("I", "J", "D", "Ljava/lang/Object;", "Ljava/lang/String;")]

            def replace():
                pick.__setstate__((Overloads, [], "pick", {}))

            def empty():
                del pick.__reduce__()[2][1][:]

            def reinit():
                for m in pick.__reduce__()[2][1]:
                    JavaMethod.__init__(m, Overloads, "pick", "(I)Ljava/lang/String;", static=True)

            for attack in (replace, empty, reinit):
                for hook in ("__iter__", "__len__"):
                    pick.__setstate__((Overloads, fresh(), "pick", {}))

                    class Hostile(object):
                        def __iter__(self):
                            if hook == "__iter__":
                                attack()
                                gc.collect()
                            return iter([])

                        def __len__(self):
                            if hook == "__len__":
                                attack()
                                gc.collect()
                            return 0

                    outcome(attack.__name__ + " " + hook, lambda: Overloads.pick(Hostile()))
            pick.__setstate__((Overloads, fresh(), "pick", {}))
            outcome("mended", lambda: (Overloads.pick(5), Overloads.pick("s"), Overloads.pick([])))
            outcome("uninitialised overload",
                    lambda: pick.__setstate__((Overloads, [JavaMethod.__new__(JavaMethod)], "pick", {})) or
                    Overloads.pick(5))
        """)
        self.assertEqual(lines, [
            "replace __iter__ -> Object", "replace __len__ -> Object", "empty __iter__ -> Object",
            "empty __len__ -> Object", "reinit __iter__ raised TypeError", "reinit __len__ -> Object",
            "mended -> ('long', 'String', 'Object')", "uninitialised overload raised TypeError",
        ])

    def test_tampered_inherited_overloads_are_refused_in_reflection(self):
        lines = run_checked(self, """
            Object = jclass("java.lang.Object")
            Object.wait
            wait = member(Object, "wait")
            methods = wait.__reduce__()[2][1]
            kept = list(methods)
            methods[:] = [1, "x"]
            outcome("reflect", lambda: jclass("fixtures.Point").wait)
            methods[:] = kept
            outcome("mended", lambda: type(member(jclass("fixtures.Counter"), "wait")).__name__)
        """)
        self.assertEqual(lines, ["reflect raised TypeError", "mended -> JavaMultipleMethod"])


class ReinitialisationTest(unittest.TestCase):
    def test_a_failed_init_leaves_the_live_descriptor_as_it_was(self):
        lines = run_checked(self, """
            Fields = jclass("fixtures.Fields")
            obj = Fields()
            method, field = member(Fields, "sizeField"), member(Fields, "i")
            before = repr(method), repr(field)

            class Reflected(object):
                # A reflected object whose types name no Java type.
                def getReturnType(self): return int
                def getParameterTypes(self): return [str]
                def getModifiers(self): return 1
                def isVarArgs(self): return False

            outcome("method", lambda: JavaMethod.__init__(method, Fields, "sizeField", "()Ljava/lang/String;"))
            outcome("method static", lambda: JavaMethod.__init__(method, Fields, "sizeField", "()I", static=True))
            outcome("method varargs", lambda: JavaMethod.__init__(method, Fields, "sizeField", "()I", varargs=True))
            outcome("method name", lambda: JavaMethod.__init__(method, Fields, 5, "()I"))
            outcome("method reflected", lambda: JavaMethod.__init__(method, Fields, "sizeField", Reflected()))
            outcome("field", lambda: JavaField.__init__(field, Fields, "i", "Ljava/lang/String;"))
            outcome("field static", lambda: JavaField.__init__(field, Fields, "i", "I", static=True))
            outcome("unchanged", lambda: (method(obj), obj.i, (repr(method), repr(field)) == before))
            JavaMethod.__init__(method, Fields, "size", "()I")
            JavaField.__init__(field, Fields, "hidden", "I")
            outcome("replaced", lambda: (method(obj), obj.i))
        """)
        self.assertEqual(lines, [
            "method raised NoSuchMethodError", "method static raised NoSuchMethodError",
            "method varargs raised ValueError", "method name raised TypeError", "method reflected raised TypeError",
            "field raised NoSuchFieldError", "field static raised NoSuchFieldError",
            "unchanged -> (3, 3, True)", "replaced -> (-3, 1)",
        ])

    def test_init_during_a_call_or_access_does_not_change_it(self):
        lines = run_checked(self, """
            Values, Fields = jclass("fixtures.Values"), jclass("fixtures.Fields")
            describe, i = member(Values, "describe"), member(Fields, "i")
            obj = Fields()

            class MethodRewriter(java.jint):
                @property
                def value(self):
                    JavaMethod.__init__(describe, Values, "maxLong", "()J", static=True)
                    gc.collect()
                    return 5

            class FieldRewriter(java.jint):
                @property
                def value(self):
                    JavaField.__init__(i, Fields, "string", "Ljava/lang/String;")
                    gc.collect()
                    return 5

            outcome("call", lambda: describe(True, 1, "c", 2, MethodRewriter(3), 4, 1.0, 2.0, "x"))
            outcome("then", lambda: describe())
            outcome("write", lambda: setattr(obj, "i", FieldRewriter(3)))
            outcome("then", lambda: (obj.show("i"), i.__get__(obj, Fields)))
        """)
        self.assertEqual(lines, ["call -> true 1 99 2 5 4 1.0 2.0 x", "then -> 9223372036854775807",
                                 "write -> None", "then -> ('5', 'text')"])


class UninitialisedTest(unittest.TestCase):
    def test_descriptors_made_by_new_alone(self):
        lines = run_checked(self, """
            Fields = jclass("fixtures.Fields")
            obj = Fields()
            env = t.TWKEnv()
            x = harness.capi()
            field = JavaField.__new__(JavaField)
            method = JavaMethod.__new__(JavaMethod)
            multiple = JavaMultipleMethod.__new__(JavaMultipleMethod)
            simple = JavaSimpleMember.__new__(JavaSimpleMember)
            cases = [
                ("field repr", lambda: repr(field)),
                ("field get", lambda: field.__get__(obj, Fields)),
                ("field get class", lambda: field.__get__(None, Fields)),
                ("field set", lambda: field.__set__(obj, 1)),
                ("field read_field", lambda: x.field_slot(field, "read_field", obj)),
                ("field write_static_field", lambda: x.field_slot(field, "write_static_field", 1)),
                ("method repr", lambda: repr(method)),
                ("method call", lambda: method(obj)),
                ("method bound", lambda: method.__get__(obj, Fields)()),
                ("method call_static_method", lambda: x.method_slot(method, "call_static_method", env, [])),
                ("method check_args", lambda: x.method_slot(method, "check_args", env, (obj,))),
                ("multiple repr", lambda: repr(multiple)),
                ("multiple call", lambda: multiple(obj, Fields)),
                ("simple repr", lambda: repr(simple).startswith("<java.tarnwick.JavaSimpleMember object")),
                ("simple set", lambda: simple.__set__(obj, 1)),
            ]
            for name, case in cases:
                outcome(name, case)
        """)
        self.assertEqual(lines, [
            "field repr -> <JavaField (not initialised)>", "field get raised TypeError",
            "field get class raised TypeError", "field set raised TypeError", "field read_field raised TypeError",
            "field write_static_field raised TypeError", "method repr -> <JavaMethod (not initialised)>",
            "method call raised TypeError", "method bound raised TypeError",
            "method call_static_method raised TypeError", "method check_args raised TypeError",
            "multiple repr -> <JavaMultipleMethod None>", "multiple call raised TypeError", "simple repr -> True",
            "simple set raised AttributeError",
        ])


class PopulateOrderTest(unittest.TestCase):
    def test_the_first_failing_position_ends_the_call(self):
        lines = run_checked(self, """
            from capi_ext import Java
            System = jclass("java.lang.System")
            env = t.TWKEnv()
            x = harness.capi()
            arraycopy = member(System, "arraycopy")  # (Object, int, Object, int, int)
            dest = jarray("I")(3)
            dest_ref = dest._tarnwick_this

            def call(entries):
                try:
                    return x.method_slot(arraycopy, "call_static_method", env, entries)
                except Exception as e:
                    return "%s: %s" % (type(e).__name__, e)

            for name, entries in [
                ("reference before int", [5, 2 ** 40, dest_ref, 0, 0]),
                ("int before reference", [dest_ref, 2 ** 40, 5, 0, 0]),
                ("reference before the last int", [dest_ref, 0, None, 0, 2 ** 40]),
            ]:
                print(name, "->", call(entries))

            class Rewriting(object):
                # Converted first: it drops every other owner of the source's local reference.
                def __int__(self):
                    del entries[:]
                    gc.collect()
                    return 0

            entries = [Java().static("fixtures.ArrayMethods", "range", "(I)[I", 3), Rewriting(), dest_ref, 0, 3]
            print("after a rewriting __int__ ->", call(entries), list(dest))
        """)
        self.assertEqual(lines, [
            "reference before int -> TypeError: Cannot convert int to java.tarnwick.JNIRef",
            "int before reference -> OverflowError: value too large to convert to int32_t",
            "reference before the last int -> TypeError: Cannot convert NoneType to java.tarnwick.JNIRef",
            "after a rewriting __int__ -> None [0, 1, 2]",
        ])


class RewrittenFlagsTest(unittest.TestCase):
    def test_the_jni_family_follows_the_lookup(self):
        lines = run_checked(self, """
            Fields, Values = jclass("fixtures.Fields"), jclass("fixtures.Values")
            obj = Fields()
            env = t.TWKEnv()
            x = harness.capi()
            i, si = member(Fields, "i"), member(Fields, "si")
            size, max_long = member(Fields, "sizeField"), member(Values, "maxLong")
            rewrites = [
                ("setstate", lambda m, static: JavaSimpleMember.__setstate__(m, (m_cls[m], False, static, m_name[m]))),
                ("init", lambda m, static: JavaSimpleMember.__init__(m, m_cls[m], m_name[m], static, False)),
            ]
            m_cls = {i: Fields, si: Fields, size: Fields, max_long: Values}
            m_name = {i: "i", si: "si", size: "sizeField", max_long: "maxLong"}
            for how, rewrite in rewrites:
                rewrite(i, True)
                rewrite(si, False)
                rewrite(size, True)
                rewrite(max_long, False)
                outcome(how + " instance field", lambda: obj.i)
                outcome(how + " instance field write", lambda: setattr(obj, "i", 4))
                outcome(how + " static field", lambda: obj.si)
                outcome(how + " static field write", lambda: setattr(obj, "si", 4))
                outcome(how + " instance method", lambda: size(obj))
                outcome(how + " instance method bound", lambda: obj.sizeField())
                outcome(how + " static method", lambda: max_long())
                outcome(how + " static method bound", lambda: max_long.__get__(obj, Values)())
                rewrite(i, False)
                rewrite(si, True)
                rewrite(size, False)
                rewrite(max_long, True)
                outcome(how + " restored", lambda: (obj.i, obj.si, size(obj), max_long()))
            table = [
                ("read_field", lambda: x.field_slot(i, "read_field", obj)),
                ("read_static_field on an instance field", lambda: x.field_slot(i, "read_static_field")),
                ("write_static_field on an instance field", lambda: x.field_slot(i, "write_static_field", 1)),
                ("read_field on a static field", lambda: x.field_slot(si, "read_field", obj)),
                ("write_field on a static field", lambda: x.field_slot(si, "write_field", obj, 1)),
                ("read_static_field", lambda: x.field_slot(si, "read_static_field")),
                ("call_static_method on an instance method", lambda: x.method_slot(size, "call_static_method", env, [])),
                ("call_constructor on a method", lambda: x.method_slot(size, "call_constructor", env, [])),
                ("call_virtual_method on a static method",
                 lambda: x.method_slot(max_long, "call_virtual_method", env, obj, [])),
                ("call_nonvirtual_method on a static method",
                 lambda: x.method_slot(max_long, "call_nonvirtual_method", env, obj, [])),
                ("call_nonvirtual_method", lambda: x.method_slot(size, "call_nonvirtual_method", env, obj, [])),
                ("call_static_method", lambda: x.method_slot(max_long, "call_static_method", env, [])),
            ]
            for name, case in table:
                outcome(name, case)
        """)
        expected = []
        for how in ["setstate", "init"]:
            expected += [how + " instance field raised TypeError", how + " instance field write raised TypeError",
                         how + " static field raised TypeError", how + " static field write raised TypeError",
                         how + " instance method -> 3", how + " instance method bound raised TypeError",
                         how + " static method -> 9223372036854775807", how + " static method bound raised TypeError",
                         how + " restored -> (3, 11, 3, 9223372036854775807)"]
        expected += [
            "read_field -> 3", "read_static_field on an instance field raised TypeError",
            "write_static_field on an instance field raised TypeError", "read_field on a static field raised TypeError",
            "write_field on a static field raised TypeError", "read_static_field -> 11",
            "call_static_method on an instance method raised TypeError", "call_constructor on a method raised TypeError",
            "call_virtual_method on a static method raised TypeError",
            "call_nonvirtual_method on a static method raised TypeError", "call_nonvirtual_method -> 3",
            "call_static_method -> 9223372036854775807",
        ]
        self.assertEqual(lines, expected)


class FinalFieldTest(unittest.TestCase):
    def test_a_final_field_stays_final_whatever_python_says(self):
        lines = run_checked(self, """
            Fields = jclass("fixtures.Fields")
            obj = Fields()
            fixed, answer = member(Fields, "fixed"), member(Fields, "ANSWER")
            JavaSimpleMember.__setstate__(fixed, (Fields, False, False, "fixed"))
            JavaSimpleMember.__init__(answer, Fields, "ANSWER", True, False)
            text_fixed = JavaField(Fields, "fixed", "I")
            text_answer = JavaField(Fields, "ANSWER", "I", static=True)
            text_final = JavaField(Fields, "i", "I", final=True)
            text_plain = JavaField(Fields, "i", "I")
            for name, case in [
                ("flipped instance", lambda: setattr(obj, "fixed", 9)),
                ("flipped static", lambda: setattr(Fields, "ANSWER", 9)),
                ("text instance", lambda: text_fixed.__set__(obj, 9)),
                ("text static", lambda: text_answer.__set__(None, 9)),
                ("text said final", lambda: text_final.__set__(obj, 9)),
                ("text plain", lambda: text_plain.__set__(obj, 9)),
            ]:
                outcome(name, case)
            outcome("values", lambda: (obj.fixed, Fields.ANSWER, obj.i))
        """)
        refused = [name + " raised AttributeError" for name in
                   ["flipped instance", "flipped static", "text instance", "text static", "text said final"]]
        self.assertEqual(lines, refused + ["text plain -> None", "values -> (5, 42, 9)"])


if __name__ == "__main__":
    unittest.main()
