"""Overload resolution: the three passes (no boxing, boxing, variable
arity), the specificity ranking by argument type, the errors that list the
candidates, the choice cached per argument types, variable-arity packing,
and overloads inherited from superclasses."""

import unittest

import java
import harness

t = None
jclass = None
Overloads = None

DECL = "static java.lang.String fixtures.Overloads."


def setUpModule():
    global t, jclass, Overloads
    t = harness.start_vm()
    jclass = t.jclass
    Overloads = jclass("fixtures.Overloads")


class RankingTest(unittest.TestCase):
    def test_by_argument_type(self):
        cases = [
            (5, "long"),  # the widest integer slot
            (2 ** 40, "long"),
            (1.5, "double"),  # long and int refuse a float
            ("s", "String"),  # String beats Object
            (None, "String"),
            (True, "Object"),  # only a Boolean box takes a bool
            ([1, 2], "Object"),  # a new Object[]
            (java.jint(5), "int"),
            (java.jshort(5), "int"),
            (java.jlong(5), "long"),
            (java.jfloat(0.5), "double"),
            (java.jdouble(0.5), "double"),
        ]
        for value, chosen in cases:
            with self.subTest(value=value):
                self.assertEqual(Overloads.pick(value), chosen)
        self.assertEqual(Overloads.pick(jclass("fixtures.Point")(1, 2)), "Object")
        self.assertEqual(Overloads.pick(Overloads), "Object")

    def test_strings_prefer_string_to_char_sequence_and_char(self):
        SB = jclass("java.lang.StringBuilder")
        for value, chosen in [("x", "String"), ("long text", "String"), (java.jchar("x"), "char"),
                              (SB("x"), "CharSequence"), (None, "String")]:
            with self.subTest(value=value):
                self.assertEqual(Overloads.text(value), chosen)

    def test_boxing_only_when_nothing_fits_without(self):
        self.assertEqual(Overloads.boxing(5), "double")
        self.assertEqual(Overloads.boxing(None), "Integer")
        self.assertEqual(Overloads.boxing(java.jint(5)), "double")

    def test_value_out_of_range_of_the_chosen_overload(self):
        with self.assertRaises(OverflowError):
            Overloads.pick(2 ** 70)

    def test_jdk_worked_examples(self):
        String = jclass("java.lang.String")
        self.assertEqual(String.valueOf(42), "42")
        self.assertEqual(String.valueOf(1.5), "1.5")
        self.assertEqual(String.valueOf("abc"), "abc")
        self.assertEqual(String.valueOf(True), "true")
        self.assertEqual(String.valueOf(java.jchar("c")), "c")
        # None goes to valueOf(char[]), which Java refuses.
        with self.assertRaises(jclass("java.lang.NullPointerException")):
            String.valueOf(None)
        self.assertEqual(String.format("%s-%s", "a", "b"), "a-b")
        self.assertEqual(String.format("%d items", 3), "3 items")
        self.assertEqual(jclass("java.lang.Math").max(2, 7), 7)
        self.assertEqual(jclass("java.lang.Math").abs(-2.5), 2.5)


class ErrorTest(unittest.TestCase):
    def assert_type_error(self, call, text):
        with self.assertRaises(TypeError) as cm:
            call()
        self.assertEqual(str(cm.exception), text)

    def test_nothing_applies(self):
        options = ", ".join(DECL + "pick(%s)" % p for p in
                            ["double", "int", "long", "java.lang.Object", "java.lang.String"])
        self.assert_type_error(lambda: Overloads.pick(1j),
                               "fixtures.Overloads.pick cannot be applied to (complex): options are " + options)
        self.assert_type_error(lambda: Overloads.pick(1, 2),
                               "fixtures.Overloads.pick cannot be applied to (int, int): options are " + options)
        with self.assertRaises(TypeError) as cm:
            jclass("java.lang.String").valueOf(1j)
        self.assertTrue(str(cm.exception).startswith(
            "java.lang.String.valueOf cannot be applied to (complex): options are "), str(cm.exception))

    def test_ambiguous_calls(self):
        cases = [
            (lambda: Overloads.vb(), "vb", "()", ["int...", "java.lang.String..."]),
            # Equal signatures once the variable arity is spread out.
            (lambda: Overloads.vc(1), "vc", "(int)", ["int, int...", "int..."]),
            (lambda: Overloads.vc(1, 2), "vc", "(int, int)", ["int, int...", "int..."]),
            # Arrays of different primitives are incomparable.
            (lambda: Overloads.va([1, 2]), "va", "(list)", ["int...", "long..."]),
            (lambda: Overloads.arr([1, 2]), "arr", "(list)", ["int[]", "java.lang.String[]"]),
            # char and Character are incomparable for a str: neither wins.
            (lambda: Overloads.mix("x", 5), "mix", "(str, int)",
             ["char, java.lang.Integer", "java.lang.Character, java.lang.Integer"]),
        ]
        for call, name, types, params in cases:
            with self.subTest(name=name):
                self.assert_type_error(call, "fixtures.Overloads.%s is ambiguous for arguments %s: options are %s" % (
                    name, types, ", ".join(DECL + "%s(%s)" % (name, p) for p in params)))

    def test_instance_overloads_through_the_class(self):
        obj = Overloads()
        self.assertEqual(Overloads.at(obj, "x"), "at(String)")
        self.assertEqual(Overloads.at(obj, 1), "at(int)")
        self.assertEqual(Overloads.at(obj, 1, 2), "at(int, int)")
        options = ("java.lang.String fixtures.Overloads.at(int), java.lang.String fixtures.Overloads.at(int, int), "
                   "java.lang.String fixtures.Overloads.at(java.lang.String)")
        self.assert_type_error(lambda: Overloads.at("x"),
                               "fixtures.Overloads.at cannot be applied to (str): options are " + options)
        self.assert_type_error(lambda: Overloads.at(),
                               "fixtures.Overloads.at cannot be applied to (): options are " + options)
        self.assert_type_error(lambda: Overloads.at(jclass("fixtures.Point")(1, 2), 1),
                               "fixtures.Overloads.at cannot be applied to (Point, int): options are " + options)
        self.assertEqual(obj.at(2), "at(int)")

    def test_bound_overloads_refuse_keywords(self):
        with self.assertRaises(TypeError):
            Overloads().at(i=1)
        with self.assertRaises(TypeError):
            Overloads.pick(v=1)


class CacheTest(unittest.TestCase):
    def test_choice_is_cached_per_argument_types(self):
        cached = Overloads.cached
        options = DECL + "cached(java.lang.Character), " + DECL + "cached(java.lang.Integer)"
        # A non-BMP str fits neither box: no choice, and nothing is cached.
        for attempt in range(2):
            with self.assertRaises(TypeError) as cm:
                cached("\U0001F600")
            self.assertEqual(str(cm.exception),
                             "fixtures.Overloads.cached cannot be applied to (str): options are " + options)
        self.assertEqual(cached("a"), "Character a")
        self.assertEqual(cached(5), "Integer 5")
        # Now str is cached as Character: the same value fails in the call itself.
        with self.assertRaises(TypeError) as cm:
            cached("\U0001F600")
        self.assertEqual(str(cm.exception), "Cannot convert non-BMP character to char")
        self.assertEqual(cached("b"), "Character b")
        self.assertEqual(cached(6), "Integer 6")


class VarargsTest(unittest.TestCase):
    def test_packing(self):
        cases = [
            (("x",), "0:"),
            ((",", 1, 2), "2:Long=1,Long=2"),
            ((",", [1, 2]), "2:Long=1,Long=2"),  # a sequence is the array itself
            ((",", (1, "a")), "2:Long=1,String=a"),
            ((",", None), "null"),  # a null array, not an array holding null
            ((",", None, None), "2:null,null"),
            ((",", "y"), "1:String=y"),  # a str is never the array
            ((",", "y", 2.5, True), "3:String=y,Double=2.5,Boolean=true"),
            ((",", jclass("fixtures.Point")(1, 2)), "1:Point=(1, 2)"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(Overloads.join(*args), expected)

    def test_overloaded_variable_arity(self):
        self.assertEqual(Overloads.va(), "int...0")  # int is narrower than long with no argument
        self.assertEqual(Overloads.va(1, 2), "long...2")  # Python ints prefer the widest
        self.assertEqual(Overloads.vb(1, 2), "int...")
        self.assertEqual(Overloads.vb("a", "b"), "String...")

    def test_fixed_arity_first(self):
        self.assertEqual(Overloads.fixedFirst(1, 2), "fixed")
        self.assertEqual(Overloads.fixedFirst(1), "varargs")
        self.assertEqual(Overloads.fixedFirst(1, 2, 3), "varargs")
        self.assertEqual(Overloads.fixedFirst(), "varargs")


class ConstructorWithoutArgumentsTest(unittest.TestCase):
    """A call without arguments takes the constructor without parameters
    when there is one, and resolves as any other call when there is not."""

    def test_choice(self):
        cases = [
            ("WithVarargs", (), "()"),
            ("WithVarargs", ("a",), "varargs 1"),
            ("OnlyVarargs", (), "varargs 0"),
            ("OnlyVarargs", (2,), "int"),
        ]
        for name, args, made in cases:
            with self.subTest(name=name, args=args):
                self.assertEqual(jclass("fixtures.NoArgs$" + name)(*args).made, made)

    def test_errors(self):
        with self.assertRaises(TypeError) as cm:
            jclass("fixtures.NoArgs$NoneFits")()
        self.assertEqual(str(cm.exception).split(":")[0], "fixtures.NoArgs$NoneFits.<init> cannot be applied to ()")
        Refuses = jclass("fixtures.NoArgs$Refuses")
        for _ in range(3):
            with self.assertRaises(jclass("java.lang.IllegalStateException")) as cm:
                Refuses()
            self.assertEqual(cm.exception.getMessage(), "refused")
        self.assertIsInstance(Refuses(1), Refuses)

    def test_constructors_set_up_again(self):
        # What a call without arguments takes follows the members' set-up.
        Again = jclass("fixtures.NoArgs$SetUpAgain")
        self.assertEqual([Again().made for _ in range(3)], ["()"] * 3)
        members = Again.__dict__["<init>"]
        JavaMethod, JavaMultipleMethod = t.JavaMethod, t.JavaMultipleMethod
        plain = JavaMethod.__new__(JavaMethod)
        JavaMethod.__init__(plain, Again, "<init>", "()V")
        varargs = JavaMethod.__new__(JavaMethod)
        JavaMethod.__init__(varargs, Again, "<init>", "([Ljava/lang/String;)V", varargs=True)
        JavaMultipleMethod.__init__(members, Again, "<init>", [varargs])
        self.assertEqual([Again().made for _ in range(3)], ["varargs 0"] * 3)
        JavaMethod.__init__(varargs, Again, "<init>", "()V")
        self.assertEqual(Again().made, "()")
        JavaMethod.__init__(varargs, Again, "<init>", "([Ljava/lang/String;)V", varargs=True)
        JavaMultipleMethod.__init__(members, Again, "<init>", [plain, varargs])
        self.assertEqual([Again().made, Again("x").made], ["()", "varargs 1"])


class InheritedOverloadTest(unittest.TestCase):
    def test_overloads_from_superclass_and_class(self):
        square = jclass("fixtures.Square")(3)
        for args, expected in [((), "label()"), ((1,), "label(int)"), (("s",), "label(String)")]:
            with self.subTest(args=args):
                self.assertEqual(square.label(*args), expected)
                self.assertEqual(jclass("fixtures.Square").label(square, *args), expected)

    def test_jdk_overloads_from_several_levels(self):
        items = jclass("java.util.ArrayList")()
        items.add("a")
        items.add(0, "b")  # add(int, E)
        items.addAll(jclass("java.util.Arrays").asList("c", "d"))
        self.assertEqual(str(items), "[b, a, c, d]")
        self.assertIs(items.remove("a"), True)  # remove(Object) for a str
        self.assertEqual(items.remove(0), "b")  # remove(int) for an int
        self.assertEqual(str(items), "[c, d]")
        self.assertEqual(items.indexOf("d"), 1)


if __name__ == "__main__":
    unittest.main()
