"""Java objects as Python objects: construction, wrapping of existing
objects with one live wrapper per class, attributes and their refusals,
reserved-word aliases, method binding (virtual and not), inherited members,
and repr/str/hash/== through the Java methods."""

import gc
import unittest
import weakref

import harness
from harness import child_lines

t = None
jclass = None


def setUpModule():
    global t, jclass
    t = harness.start_vm()
    jclass = t.jclass


class EndToEndTest(unittest.TestCase):
    def test_string_builder(self):
        SB = jclass("java.lang.StringBuilder")
        sb = SB("a")
        self.assertIs(sb.append(1), sb)
        self.assertEqual(str(sb), "a1")
        sb.append("x").append(1.5).append(True)
        self.assertEqual(sb.toString(), "a1x1.5true")
        self.assertEqual(sb.length(), 10)
        self.assertEqual(str(sb.reverse()), "eurt5.1x1a")
        self.assertEqual(str(SB()), "")
        self.assertEqual(str(SB(100)), "")  # the capacity constructor
        self.assertEqual(str(SB(SB("from a CharSequence"))), "from a CharSequence")


class ConstructionTest(unittest.TestCase):
    def test_abstract_classes_and_interfaces(self):
        for name in ["fixtures.AbstractShape", "fixtures.Shape", "java.lang.Runnable", "java.lang.Number"]:
            with self.subTest(name=name):
                with self.assertRaises(TypeError) as cm:
                    jclass(name)()
                self.assertEqual(str(cm.exception), name + " is abstract and cannot be instantiated")

    def test_classes_without_public_constructors(self):
        for name in ["fixtures.Echo", "fixtures.Statics", "java.lang.Math"]:
            with self.subTest(name=name):
                with self.assertRaises(TypeError) as cm:
                    jclass(name)()
                self.assertEqual(str(cm.exception), name + " has no accessible constructors")

    def test_constructor_overloads(self):
        Overloads = jclass("fixtures.Overloads")
        for args, made in [((), "()"), ((5,), "int"), ((1.5,), "double"), (("s",), "String")]:
            with self.subTest(args=args):
                self.assertEqual(Overloads(*args).made(), made)

    def test_a_new_wrapper_is_bound(self):
        Point = jclass("fixtures.Point")
        p = Point(1, 2)
        self.assertIs(type(p._tarnwick_this), t.GlobalRef)
        self.assertTrue(p._tarnwick_this)
        self.assertIsNone(p._tarnwick_real_obj)
        self.assertIs(Point(instance=p._tarnwick_this), p)

    def test_argument_errors(self):
        Point = jclass("fixtures.Point")
        cases = [
            ((1,), {}, TypeError, "fixtures.Point.<init> takes 2 arguments (1 given)"),
            (("a", 2), {}, TypeError, "Cannot convert str object to int"),
            ((2 ** 31, 0), {}, OverflowError, "value too large to convert to int32_t"),
            ((), {"x": 1, "y": 2}, TypeError, None),
        ]
        for args, kwargs, error, text in cases:
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaises(error) as cm:
                    Point(*args, **kwargs)
                if text is not None:
                    self.assertEqual(str(cm.exception), text)

    def test_constructor_that_throws(self):
        with self.assertRaises(jclass("java.lang.ClassNotFoundException")) as cm:
            jclass("fixtures.Thrower")(True)
        self.assertTrue(str(cm.exception).startswith("from constructor"), str(cm.exception))
        self.assertTrue(jclass("fixtures.Thrower")(False))

    def test_wrapper_made_without_init(self):
        Point = jclass("fixtures.Point")
        p = Point.__new__(Point)
        text = "'Point' object's superclass __init__ must be called before using it as a Java object"
        for use in [lambda: p._tarnwick_this, lambda: p._tarnwick_anything, lambda: repr(p)]:
            with self.subTest(use=use):
                with self.assertRaises(AttributeError) as cm:
                    use()
                self.assertEqual(str(cm.exception), text)


class WrappingTest(unittest.TestCase):
    """Calling a class with `instance`: the wrapping of an existing Java object."""

    def setUp(self):
        self.SB = jclass("java.lang.StringBuilder")
        self.sb = self.SB("wrapped")
        self.ref = self.sb._tarnwick_this

    def test_view_through_a_superclass_or_interface(self):
        for name in ["java.lang.Object", "java.lang.CharSequence", "java.lang.Appendable"]:
            with self.subTest(name=name):
                cls = jclass(name)
                view = cls(instance=self.ref)
                self.assertIs(type(view), cls)
                self.assertIs(view._tarnwick_real_obj, self.sb)
                self.assertIs(cls(instance=self.ref), view)
                self.assertEqual(view.toString(), "wrapped")
                self.assertEqual(hash(view), hash(self.sb))
                self.assertTrue(view == self.sb)
        self.assertEqual(jclass("java.lang.CharSequence")(instance=self.ref).length(), 7)

    def test_results_give_the_live_wrapper(self):
        Echo = jclass("fixtures.Echo")
        p = jclass("fixtures.Point")(1, 2)
        self.assertIs(Echo.point(p), p)
        self.assertIs(Echo.object(p), p)
        self.assertIs(Echo.object(self.sb), self.sb)
        self.assertIs(self.SB(instance=self.ref), self.sb)
        self.assertIsNot(t.JavaObject(instance=self.ref), self.sb)

    def test_collected_wrapper_is_made_anew(self):
        Point = jclass("fixtures.Point")
        p = Point(3, 4)
        ref = p._tarnwick_this
        gone = weakref.ref(p)
        del p
        gc.collect()
        self.assertIsNone(gone())
        again = Point(instance=ref)
        self.assertEqual(again.norm(), 5.0)
        self.assertIs(Point(instance=ref), again)

    def test_object_of_another_class(self):
        Point = jclass("fixtures.Point")
        cases = [(jclass("java.lang.Integer"), self.ref, "java.lang.Integer", "java.lang.StringBuilder"),
                 (Point, self.ref, "fixtures.Point", "java.lang.StringBuilder"),
                 (self.SB, Point(1, 1)._tarnwick_this, "java.lang.StringBuilder", "fixtures.Point")]
        for cls, ref, name, runtime in cases:
            with self.subTest(cls=cls, runtime=runtime):
                with self.assertRaises(TypeError) as cm:
                    cls(instance=ref)
                self.assertEqual(str(cm.exception), "cannot create %s proxy from %s instance" % (name, runtime))

    def test_instance_none_constructs(self):
        made = self.SB("fresh", instance=None)
        self.assertEqual(str(made), "fresh")
        self.assertIsNot(made, self.sb)

    def test_refused_instances(self):
        for instance in [t.GlobalRef(), t.LocalRef(), 5, "x", self.sb, self.SB]:
            with self.subTest(instance=instance):
                with self.assertRaises(TypeError):
                    self.SB(instance=instance)

    def test_other_arguments_with_instance(self):
        for args, kwargs in [(("x",), {}), ((1, 2), {}), ((), {"extra": 1})]:
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaises(TypeError):
                    self.SB(*args, instance=self.ref, **kwargs)
        self.assertEqual(str(self.sb), "wrapped")

    def test_other_arguments_with_instance_without_assertions(self):
        r = harness.run_python("""
            import harness
            t = harness.start_vm()
            assert False, "assertions are on"
            SB = t.jclass("java.lang.StringBuilder")
            sb = SB("kept")
            for args in [("x",), (1, 2)]:
                try:
                    SB(*args, instance=sb._tarnwick_this)
                except TypeError:
                    print("TypeError")
                else:
                    print("accepted")
            print(str(sb))
            """, env={"PYTHONOPTIMIZE": "1"})
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(child_lines(r.stdout), ["TypeError", "TypeError", "kept"])

    def test_a_false_wrapper_is_still_the_cached_one(self):
        Buffers = jclass("fixtures.Buffers")
        empty = Buffers.empty()
        self.assertFalse(empty)
        self.assertIs(Buffers.empty(), empty)
        self.assertIs(type(empty)(instance=empty._tarnwick_this), empty)


class ThisReassignmentTest(unittest.TestCase):
    """A wrapper whose _tarnwick_this was replaced must not hand Java an
    object of another class. Run under -Xcheck:jni in a child, since a
    failure would be a crash."""

    CHILD = """
        import harness
        t = harness.start_vm()
        jclass = t.jclass
        SB, Point, Echo = jclass("java.lang.StringBuilder"), jclass("fixtures.Point"), jclass("fixtures.Echo")
        counter = jclass("fixtures.Counter")(5)

        def with_this(cls, value, *args):
            obj = cls(*args)
            obj._tarnwick_this = value
            return obj

        for name, case in CASES:
            try:
                case()
            except Exception as e:
                print(name, type(e).__name__, flush=True)
            else:
                print(name, "accepted", flush=True)
        print("counter", counter.increment())
        """

    def run_cases(self, cases):
        r = harness.run_python(self.CHILD.replace("CASES", "[" + ",".join(
            "(%r, lambda: %s)" % case for case in cases) + "]"), env={"TARNWICK_JVM_OPTIONS": "-Xcheck:jni"})
        output = r.stdout + r.stderr
        self.assertEqual(r.returncode, 0, output)
        self.assertEqual(child_lines(r.stdout), ["%s TypeError" % name for name, _ in cases] + ["counter 6"])
        for warning in ["WARNING in native method", "FATAL ERROR in native method"]:
            self.assertNotIn(warning, output)

    def test_calls_on_a_replaced_reference(self):
        self.run_cases([
            ("foreign length", 'with_this(SB, counter._tarnwick_this, "abc").length()'),
            ("foreign append", 'with_this(SB, counter._tarnwick_this, "abc").append("x")'),
            ("foreign str", 'str(with_this(SB, counter._tarnwick_this, "abc"))'),
            ("foreign through the class", 'SB.length(with_this(SB, counter._tarnwick_this, "abc"))'),
            ("foreign norm", 'with_this(Point, counter._tarnwick_this, 1, 2).norm()'),
            ("None", 'with_this(SB, None, "abc").length()'),
            ("int", 'with_this(SB, 5, "abc").length()'),
            ("null reference", 'with_this(SB, t.GlobalRef(), "abc").length()'),
        ])

    def test_arguments_with_a_replaced_reference(self):
        self.run_cases([
            ("foreign argument", 'Echo.point(with_this(Point, counter._tarnwick_this, 1, 2))'),
            ("foreign argument of a method", 'Point(0, 0).distance(with_this(Point, counter._tarnwick_this, 1, 2))'),
        ])


class AttributeTest(unittest.TestCase):
    def setUp(self):
        self.p = jclass("fixtures.Point")(1, 2)

    def test_missing_attribute(self):
        with self.assertRaises(AttributeError) as cm:
            self.p.nope
        self.assertEqual(str(cm.exception), "'Point' object has no attribute 'nope'")

    def test_new_attributes_are_refused(self):
        for obj, name in [(t.JavaObject(), "Object"), (self.p, "Point")]:
            with self.subTest(cls=name):
                with self.assertRaises(AttributeError) as cm:
                    obj.extra = 1
                self.assertEqual(str(cm.exception), "'%s' object has no attribute 'extra'" % name)
                self.assertFalse(hasattr(obj, "extra"))
                self.assertNotIn("extra", obj.__dict__)

    def test_internal_attributes_are_kept(self):
        self.p._tarnwick_note = [1]
        self.assertEqual(self.p._tarnwick_note, [1])
        self.assertIn("_tarnwick_note", dir(self.p))

    def test_assigning_to_a_method(self):
        with self.assertRaises(AttributeError) as cm:
            self.p.norm = 1
        self.assertEqual(str(cm.exception), "Java member fixtures.Point.norm is not a field")
        self.assertNotIn("norm", self.p.__dict__)
        self.assertAlmostEqual(self.p.norm(), 5 ** 0.5)

    def test_deleting_a_member(self):
        self.p.norm()
        with self.assertRaises(NotImplementedError) as cm:
            del self.p.norm
        self.assertEqual(str(cm.exception), "__delete__")
        self.assertAlmostEqual(self.p.norm(), 5 ** 0.5)

    def test_dir(self):
        names = dir(self.p)
        for name in ["norm", "distance", "plus", "compareTo", "x", "hashCode", "getClass", "wait",
                     "_tarnwick_this", "__class__"]:
            with self.subTest(name=name):
                self.assertIn(name, names)
        self.assertEqual(len(names), len(set(names)))


class ReservedWordTest(unittest.TestCase):
    def setUp(self):
        self.Reserved = jclass("fixtures.Reserved")
        self.obj = self.Reserved()

    def test_trailing_underscore_aliases(self):
        words = ["from", "def", "del", "in", "is", "not", "with", "raise", "global", "nonlocal", "async", "await",
                 "True"]
        for word in words:
            with self.subTest(word=word):
                self.assertEqual(getattr(self.obj, word + "_")(), word)
                self.assertEqual(getattr(self.obj, word)(), word)
        self.assertEqual(self.obj.lambda_(3), "lambda 3")
        self.assertEqual(self.Reserved.print_("x"), "print x")
        self.assertEqual(self.Reserved.exec_(), "exec")
        self.assertEqual(self.Reserved.None_, "None field")
        self.assertIs(self.Reserved.__dict__["print_"], self.Reserved.__dict__["print"])

    def test_own_name_wins_over_the_alias(self):
        self.assertEqual(self.obj.pass_(), "pass_")
        self.assertEqual(getattr(self.obj, "pass")(), "pass")

    def test_names_that_are_no_alias(self):
        for name in ["from__", "_", "alpha_", "print__"]:
            with self.subTest(name=name):
                with self.assertRaises(AttributeError):
                    getattr(self.obj, name)


class MethodBindingTest(unittest.TestCase):
    def setUp(self):
        self.Point = jclass("fixtures.Point")
        self.p = self.Point(1, 2)

    def test_instance_methods_through_the_class(self):
        self.assertAlmostEqual(self.Point.norm(self.p), 5 ** 0.5)
        self.assertAlmostEqual(self.Point.norm(self.p, virtual=True), 5 ** 0.5)
        for args, got in [((), "nothing"), ((5,), "int instance"), (("p",), "str instance"),
                          ((jclass("fixtures.Counter")(),), "Counter instance")]:
            with self.subTest(args=args):
                with self.assertRaises(TypeError) as cm:
                    self.Point.norm(*args)
                self.assertEqual(str(cm.exception), "Unbound method fixtures.Point.norm must be called with "
                                                    "fixtures.Point instance as first argument (got %s instead)" % got)

    def test_argument_counts(self):
        cases = [
            (lambda: self.p.norm(1), "fixtures.Point.norm takes 0 arguments (1 given)"),
            (lambda: self.p.distance(), "fixtures.Point.distance takes 1 argument (0 given)"),
            (lambda: self.p.distance(self.p, self.p), "fixtures.Point.distance takes 1 argument (2 given)"),
            (lambda: jclass("fixtures.Overloads").join(),
             "fixtures.Overloads.join takes at least 1 argument (0 given)"),
        ]
        for call, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(TypeError) as cm:
                    call()
                self.assertEqual(str(cm.exception), text)

    def test_bound_methods_refuse_keywords(self):
        for kwargs in [{"virtual": True}, {"other": self.p}]:
            with self.subTest(kwargs=kwargs):
                with self.assertRaises(TypeError):
                    self.p.distance(self.p, **kwargs)

    def test_virtual_and_nonvirtual_calls(self):
        Base, Derived = jclass("fixtures.Base"), jclass("fixtures.Derived")
        d = Derived()
        self.assertEqual(d.i(), -2 ** 31)
        self.assertEqual(Base(instance=d._tarnwick_this).i(), -2 ** 31)  # a view calls virtually
        self.assertEqual(Base.i(d), 1)  # through the class: Base's own code
        self.assertEqual(Base.i(d, virtual=True), -2 ** 31)
        self.assertEqual(Base().i(), 1)

    def test_abstract_methods(self):
        AbstractShape = jclass("fixtures.AbstractShape")
        square = jclass("fixtures.Square")(2)
        for cls, name in [(AbstractShape, "fixtures.AbstractShape.area"), (jclass("fixtures.Shape"),
                                                                         "fixtures.Shape.area")]:
            with self.subTest(name=name):
                with self.assertRaises(NotImplementedError) as cm:
                    cls.area(square)
                self.assertEqual(str(cm.exception), name + " is abstract and cannot be called")
                self.assertEqual(cls.area(square, virtual=True), 4.0)
                self.assertEqual(cls(instance=square._tarnwick_this).area(), 4.0)

    def test_static_methods_through_an_instance(self):
        Square = jclass("fixtures.Square")
        self.assertEqual(Square(1).kind(), "shape")
        self.assertEqual(Square.kind(), "shape")
        self.assertEqual(jclass("java.lang.Integer")(5).parseInt("12"), 12)


class InheritanceTest(unittest.TestCase):
    def setUp(self):
        self.square = jclass("fixtures.Square")(2)

    def test_members_of_superclasses_and_interfaces(self):
        sq = self.square
        self.assertEqual(sq.area(), 4.0)
        self.assertEqual(sq.name(), "Square")  # AbstractShape
        self.assertEqual(sq.describe(), "Square of area 4.0")  # a default method of Shape
        doubled = sq.doubled()  # a default method of Scalable, the second base
        self.assertIs(type(doubled), jclass("fixtures.Square"))
        self.assertEqual(doubled.side(), 4.0)
        self.assertEqual(sq.hashCode(), hash(sq))  # java.lang.Object
        for name in ["fixtures.Shape", "fixtures.Scalable", "fixtures.AbstractShape"]:
            with self.subTest(name=name):
                self.assertIsInstance(sq, jclass(name))

    def test_overloads_merged_from_the_superclass(self):
        for args, expected in [((), "label()"), ((3,), "label(int)"), (("x",), "label(String)")]:
            with self.subTest(args=args):
                self.assertEqual(self.square.label(*args), expected)
        self.assertEqual(jclass("fixtures.AbstractShape").label(self.square), "label()")
        with self.assertRaises(TypeError):
            jclass("fixtures.AbstractShape").label(self.square, "x")

    def test_jdk_inherited_members(self):
        ArrayList = jclass("java.util.ArrayList")
        items = ArrayList()
        items.add("a")
        items.add(2)
        self.assertEqual(items.size(), 2)
        self.assertEqual(items.get(1), 2)
        self.assertIs(items.isEmpty(), False)  # AbstractCollection / List
        self.assertEqual(str(items), "[a, 2]")  # AbstractCollection.toString
        self.assertEqual(items.stream().count(), 2)  # a default method of Collection
        self.assertIs(items.contains("a"), True)


class ObjectMethodsTest(unittest.TestCase):
    def setUp(self):
        self.Point = jclass("fixtures.Point")
        self.Moody = jclass("fixtures.Moody")

    def test_repr(self):
        cases = [
            (self.Point(1, 2), "<fixtures.Point '(1, 2)'>"),
            (self.Moody("null"), "<fixtures.Moody [toString returned null]>"),
            (self.Moody("fixtures.Moody!"), "<fixtures.Moody!>"),
            (self.Moody(""), "<fixtures.Moody ''>"),
        ]
        for obj, text in cases:
            with self.subTest(text=text):
                self.assertEqual(repr(obj), text)
        self.assertRegex(repr(t.JavaObject()), r"^<java\.lang\.Object@[0-9a-f]+>$")

    def test_repr_of_a_wrapper_without_an_object(self):
        p = self.Point(1, 2)
        p._tarnwick_this = t.GlobalRef()
        self.assertEqual(repr(p), "<fixtures.Point [no instance]>")

    def test_str(self):
        self.assertEqual(str(self.Point(1, 2)), "(1, 2)")
        self.assertEqual(str(self.Moody("h\u00e9llo \u2603")), "h\u00e9llo \u2603")
        text = str(self.Moody("null"))  # toString returned null
        self.assertIs(type(text), str)

    def test_hash(self):
        p = self.Point(1, 2)
        self.assertEqual(hash(p), 33)
        self.assertEqual(hash(p), p.hashCode())
        self.assertEqual(hash(jclass("fixtures.Hashy")()), 42)
        self.assertEqual(len({self.Point(1, 2), self.Point(1, 2), self.Point(2, 1)}), 2)

    def test_equality(self):
        p = self.Point(1, 2)
        cases = [
            (self.Point(1, 2), True),
            (p, True),
            (self.Point(2, 1), False),
            (None, False),
            ("(1, 2)", False),
            (33, False),
            (object(), False),
            (1j, False),
            ([1, 2], False),
            (self.Point, False),
        ]
        for other, expected in cases:
            with self.subTest(other=other):
                self.assertIs(p == other, expected)
                self.assertIs(p != other, not expected)
        self.assertIn(p, [object(), 1j, self.Point(1, 2)])
        self.assertNotIn(p, [object(), 1j, "x", None])
        self.assertEqual([object(), p].index(p), 1)

    def test_java_exceptions_of_the_object_methods(self):
        moody = self.Moody("throw")
        IllegalStateException = jclass("java.lang.IllegalStateException")
        for name, use in [("repr", repr), ("str", str), ("hash", hash), ("==", lambda m: m == self.Moody("x")),
                          ("!=", lambda m: m != None)]:  # noqa: E711
            with self.subTest(name):
                with self.assertRaises(IllegalStateException) as cm:
                    use(moody)
                self.assertTrue(str(cm.exception).startswith("moody throw"), str(cm.exception))


if __name__ == "__main__":
    unittest.main()
