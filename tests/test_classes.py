"""Java classes as Python classes: lookup by name in every notation, one
class per Java type, names and modules, base order, nested classes, members
reflected on first access, class attributes, static field reads, and
objects of hidden classes (lambdas)."""

import unittest

import harness

t = None
jclass = None


def setUpModule():
    global t, jclass
    t = harness.start_vm()
    jclass = t.jclass


def java_bases(cls):
    """The Python classes of the Java superclass and interfaces, in Java's order."""
    klass = cls.getClass()
    names = []
    superclass = klass.getSuperclass()
    if superclass is not None:
        names.append(superclass.getName())
    names.extend(i.getName() for i in klass.getInterfaces())
    return [jclass(name) for name in names] or [t.JavaObject]


class ClassLookupTest(unittest.TestCase):
    def test_every_notation_gives_the_same_class(self):
        String = jclass("java.lang.String")
        for name in ["java.lang.String", "java/lang/String", "Ljava/lang/String;", "Ljava.lang.String;"]:
            with self.subTest(name=name):
                self.assertIs(jclass(name), String)
                self.assertIs(jclass(clsname=name), String)
        self.assertEqual((String.__module__, String.__name__, String.__qualname__),
                         ("java.lang", "String", "String"))

    def test_names_of_nested_and_array_classes(self):
        cases = [
            ("java.util.Map$Entry", "java.util", "Map$Entry"),
            ("fixtures.Outer$Inner", "fixtures", "Outer$Inner"),
            ("[I", "", "[I"),
            ("[Ljava/lang/String;", "", "[Ljava/lang/String;"),
        ]
        for name, module, simple in cases:
            with self.subTest(name=name):
                cls = jclass(name)
                self.assertEqual((cls.__module__, cls.__name__, cls.__qualname__), (module, simple, simple))

    def test_array_names_give_the_array_classes(self):
        self.assertIs(jclass("[I"), t.jarray("I"))
        self.assertIs(jclass("[[I"), t.jarray(t.jarray("I")))
        self.assertIs(jclass("[Ljava/lang/String;"), t.jarray(jclass("java.lang.String")))
        # A class dictionary is not used for an array name.
        self.assertIs(jclass("[I", {"extra": 1}), t.jarray("I"))

    def test_primitive_type_names_are_refused(self):
        for name in ["int", "boolean", "char", "double"]:
            with self.subTest(name=name):
                with self.assertRaises(ValueError) as cm:
                    jclass(name)
                self.assertEqual(str(cm.exception), "Cannot reflect a primitive type")

    def test_missing_classes_raise_every_time(self):
        NoClassDefFoundError = jclass("java.lang.NoClassDefFoundError")
        # Not trimmed, case-sensitive, and "L" without ";" is not stripped.
        for name in ["fixtures.NoSuchClass", "Ljava/lang/String", " java.lang.String", "java.lang.string"]:
            with self.subTest(name=name):
                for attempt in range(2):
                    with self.assertRaises(NoClassDefFoundError):
                        jclass(name)

    def test_class_dictionary_of_a_class_already_made(self):
        String = jclass("java.lang.String")
        self.assertIs(jclass("java.lang.String", None), String)
        self.assertIs(jclass("java.lang.String", {}), String)
        with self.assertRaises(ValueError) as cm:
            jclass("java.lang.String", {"extra": 1})
        self.assertEqual(str(cm.exception), "Can't alter class dict: class has already been reflected")

    def test_class_dictionary_of_a_new_class_becomes_its_body(self):
        def shout(self):
            return self.getValue() * 2

        Adler32 = jclass(clsname="java.util.zip.Adler32", cls_dict={"shout": shout, "tag": "extra"})
        self.assertEqual(Adler32.tag, "extra")
        checksum = Adler32()
        checksum.update(1)
        self.assertEqual(checksum.shout(), 2 * checksum.getValue())
        self.assertIs(jclass("java.util.zip.Adler32"), Adler32)

    def test_argument_errors(self):
        for args in [(), ("java.lang.String", None, 1)]:
            with self.subTest(args=args):
                with self.assertRaises(TypeError):
                    jclass(*args)
        with self.assertRaises(TypeError):
            jclass("java.lang.String", bases=None)

    def test_bootstrap_classes(self):
        Object = jclass("java.lang.Object")
        self.assertIs(Object, t.JavaObject)
        self.assertEqual((Object.__module__, Object.__name__, Object.__bases__), ("java.lang", "Object", (object,)))
        self.assertIs(jclass("java.lang.Class"), t.Class)
        for name in ["java.lang.reflect.Method", "java.lang.reflect.Field", "java.lang.Cloneable"]:
            with self.subTest(name=name):
                self.assertIsInstance(jclass(name), t.JavaClass)

    def test_java_classes_are_python_classes(self):
        SB = jclass("java.lang.StringBuilder")
        CharSequence = jclass("java.lang.CharSequence")
        self.assertIsInstance(SB, t.JavaClass)
        self.assertTrue(issubclass(SB, t.JavaObject))
        self.assertTrue(issubclass(SB, CharSequence))
        self.assertIsInstance(SB("x"), CharSequence)
        self.assertNotIsInstance(SB("x"), jclass("java.lang.Number"))

    def test_python_classes_cannot_derive_from_java_classes(self):
        for base in ["java.util.ArrayList", "java.lang.Runnable"]:
            with self.subTest(base=base):
                with self.assertRaises(TypeError) as cm:
                    type("Sub", (jclass(base),), {})
                self.assertEqual(str(cm.exception),
                                 "Java classes can only be inherited using static_proxy or dynamic_proxy")


class JarrayArgumentTest(unittest.TestCase):
    def test_values_that_name_no_java_type(self):
        for value in [None, 5, 1.5, object(), int, type("Plain", (object,), {})]:
            with self.subTest(value=value):
                with self.assertRaises(TypeError):
                    t.jarray(value)

    def test_signature_of_a_missing_class(self):
        with self.assertRaises(jclass("java.lang.NoClassDefFoundError")):
            t.jarray("Lfixtures/NoSuchClass;")


class BaseOrderTest(unittest.TestCase):
    def test_interface_without_superinterfaces(self):
        for name in ["java.lang.Runnable", "fixtures.Marker", "fixtures.Left"]:
            with self.subTest(name=name):
                self.assertEqual(jclass(name).__bases__, (t.JavaObject,))

    def test_unrelated_bases_keep_the_java_order(self):
        cases = [
            ("fixtures.Point", ["java.lang.Comparable", "java.io.Serializable", "java.lang.Object"]),
            ("fixtures.Square", ["fixtures.AbstractShape", "fixtures.Scalable"]),
            ("fixtures.AbstractShape", ["fixtures.Shape", "java.lang.Object"]),
            ("fixtures.Counter", ["java.lang.Object"]),
        ]
        for name, bases in cases:
            with self.subTest(name=name):
                self.assertEqual(jclass(name).__bases__, tuple(jclass(b) for b in bases))

    def test_throwable_has_exception_after_its_java_bases(self):
        self.assertEqual(jclass("java.lang.Throwable").__bases__,
                         (jclass("java.io.Serializable"), t.JavaObject, Exception))

    def test_subinterface_moves_before_its_ancestor(self):
        Left, LeftChild, Right = jclass("fixtures.Left"), jclass("fixtures.LeftChild"), jclass("fixtures.Right")
        self.assertEqual(jclass("fixtures.Tangle").__bases__, (LeftChild, Left, Right))

    def test_superinterface_listed_after_an_unrelated_one(self):
        # Java lists Left, Right, LeftChild; LeftChild extends Left.
        Left, LeftChild, Right = jclass("fixtures.Left"), jclass("fixtures.LeftChild"), jclass("fixtures.Right")
        Knot = jclass("fixtures.Knot")
        self.assertIn(Knot.__bases__, [(LeftChild, Left, Right), (Right, LeftChild, Left)])
        self.assertEqual(Knot.__mro__[-2:], (t.JavaObject, object))
        impl = jclass("fixtures.KnotImpl")()
        self.assertIsInstance(impl, Left)
        self.assertEqual((impl.left(), impl.right()), ("child-left", "right"))

    def test_every_base_comes_before_its_ancestors(self):
        names = ["java.util.ArrayList", "java.util.LinkedList", "java.util.TreeMap", "java.util.HashMap",
                 "java.util.concurrent.ConcurrentHashMap", "java.lang.StringBuilder", "java.lang.Integer",
                 "java.util.Stack", "java.util.EnumMap", "java.util.concurrent.LinkedBlockingDeque",
                 "java.util.NavigableSet", "fixtures.Knot", "fixtures.Tangle", "fixtures.Square"]
        for name in names:
            with self.subTest(name=name):
                cls = jclass(name)
                bases = cls.__bases__
                self.assertEqual(sorted(map(id, bases)), sorted(map(id, java_bases(cls))))
                for i, earlier in enumerate(bases):
                    for later in bases[i + 1:]:
                        self.assertFalse(issubclass(later, earlier), "%s after %s" % (later, earlier))


class NestedClassTest(unittest.TestCase):
    def test_nested_and_inner_classes(self):
        Outer = jclass("fixtures.Outer")
        self.assertIs(Outer.Inner, jclass("fixtures.Outer$Inner"))
        self.assertEqual(Outer.Inner().hello(), "inner")
        member = Outer().member()
        self.assertIs(type(member), jclass("fixtures.Outer$Member"))
        self.assertEqual(member.hello(), "member of outer")
        self.assertIs(jclass("java.util.Map").Entry, jclass("java.util.Map$Entry"))

    def test_nested_class_of_an_earlier_base_is_kept(self):
        # OuterSub's bases are Outer, which has Inner, then Marker, which has not.
        self.assertIs(jclass("fixtures.OuterSub").Inner, jclass("fixtures.Outer$Inner"))
        self.assertIs(jclass("fixtures.OuterSub")().Inner, jclass("fixtures.Outer$Inner"))


class ClassAttributeTest(unittest.TestCase):
    """fixtures.Members is used by these tests only, one member name per test."""

    @classmethod
    def setUpClass(cls):
        cls.Members = jclass("fixtures.Members")

    def test_members_appear_on_first_access(self):
        Members = self.Members
        self.assertNotIn("gamma", Members.__dict__)
        self.assertEqual(Members.gamma(), "gamma")
        self.assertIsInstance(Members.__dict__["gamma"], t.JavaMethod)

    def test_dir_lists_members_not_reflected_yet(self):
        names = dir(self.Members)
        for name in ["beta", "alpha", "both", "DELTA", "getClass", "hashCode", "__class__", "__init__"]:
            with self.subTest(name=name):
                self.assertIn(name, names)
        self.assertEqual(len(names), len(set(names)))
        self.assertNotIn("beta", self.Members.__dict__)
        self.assertEqual(self.Members().beta(3), "beta 3")

    def test_a_method_hides_a_field_of_the_same_name(self):
        self.assertEqual(self.Members.both(), "method")

    def test_assignments_to_the_class(self):
        Members = self.Members
        with self.assertRaises(AttributeError) as cm:
            Members.alpha = 1
        self.assertEqual(str(cm.exception), "Java member fixtures.Members.alpha is not a field")
        self.assertEqual(Members().alpha(), "alpha")
        Members.plain = 5  # no Java member of that name: a plain class attribute
        self.assertEqual(Members.plain, 5)
        self.assertEqual(Members().plain, 5)

    def test_missing_names(self):
        for attempt in range(2):
            with self.assertRaises(AttributeError):
                self.Members.nothing_of_this_name

    def test_get_class_through_the_class(self):
        for name in ["fixtures.Members", "java.lang.StringBuilder", "java.lang.Runnable"]:
            with self.subTest(name=name):
                klass = jclass(name).getClass()
                self.assertIsInstance(klass, t.Class)
                self.assertEqual(klass.getName(), name)
        with self.assertRaises(TypeError):
            self.Members.getClass(1)


class StaticFieldTest(unittest.TestCase):
    def test_reads_of_each_kind(self):
        Statics = jclass("fixtures.Statics")
        cases = [
            ("FLAG", True), ("BYTE", -1), ("LETTER", "\u00e9"), ("SHORT", -2), ("ANSWER", 42),
            ("BIG", -2 ** 63), ("TENTH", 0.10000000149011612), ("RATIO", 0.5), ("GREETING", "h\u00e9llo \u2603"),
            ("NOTHING", None), ("BOXED", 7), ("mutable", "start"),
        ]
        for name, expected in cases:
            with self.subTest(name=name):
                value = getattr(Statics, name)
                self.assertIs(type(value), type(expected))
                self.assertEqual(value, expected)
                self.assertEqual(getattr(Statics, name), expected)

    def test_object_field_gives_the_live_wrapper(self):
        Statics = jclass("fixtures.Statics")
        origin = Statics.ORIGIN
        self.assertIs(type(origin), jclass("fixtures.Point"))
        self.assertEqual(str(origin), "(0, 0)")
        self.assertIs(Statics.ORIGIN, origin)

    def test_jdk_static_fields(self):
        self.assertEqual(jclass("java.lang.Integer").MAX_VALUE, 2 ** 31 - 1)
        self.assertEqual(jclass("java.io.File").separator, "/")
        self.assertLess(jclass("java.lang.String").CASE_INSENSITIVE_ORDER.compare("a", "B"), 0)


class HiddenClassTest(unittest.TestCase):
    """Lambdas and method references: their classes cannot be found by name."""

    def test_lambda_objects(self):
        Lambdas = jclass("fixtures.Lambdas")
        supplier = Lambdas.supplier("hi")
        self.assertIsInstance(supplier, jclass("java.util.function.Supplier"))
        self.assertEqual(supplier.get(), "hi")
        other = Lambdas.supplier("again")
        self.assertIs(type(other), type(supplier))
        self.assertEqual(other.get(), "again")
        self.assertIsInstance(str(supplier), str)
        self.assertEqual(hash(supplier), supplier.hashCode())
        self.assertEqual(Lambdas.adder(3).apply(2), 5)

    def test_jdk_functional_objects(self):
        Predicate = jclass("java.util.function.Predicate")
        is_empty = jclass("fixtures.Lambdas").isEmpty()
        self.assertIs(is_empty.test(""), True)
        for negated in [Predicate.not_(is_empty), getattr(Predicate, "not")(is_empty), is_empty.negate()]:
            with self.subTest(negated=negated):
                self.assertIs(negated.test(""), False)
                self.assertIs(negated.test("a"), True)
        Comparator = jclass("java.util.Comparator")
        self.assertLess(Comparator.naturalOrder().compare("a", "b"), 0)
        self.assertGreater(Comparator.reverseOrder().compare("a", "b"), 0)
        self.assertGreater(Comparator.naturalOrder().reversed().compare("a", "b"), 0)


if __name__ == "__main__":
    unittest.main()
