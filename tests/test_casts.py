"""cast: typed views of Java objects, which pick the overload of the class
seen and still dispatch virtually, and typed nulls, one per signature, which
pick the overload for a null argument of their type."""

import threading
import unittest

import java
import harness

t = None
jclass = None
cast = None
Casts = None


def setUpModule():
    global t, jclass, cast, Casts
    t = harness.start_vm()
    jclass = t.jclass
    cast = t.cast
    Casts = jclass("fixtures.Casts")


class ViewTest(unittest.TestCase):
    def setUp(self):
        self.Base, self.Derived, self.Object = (jclass("fixtures.Base"), jclass("fixtures.Derived"),
                                                jclass("java.lang.Object"))
        self.d = self.Derived()

    def test_overload_of_the_class_seen(self):
        String, CharSequence = jclass("java.lang.String"), jclass("java.lang.CharSequence")
        s = String("abc")
        ints = t.jarray("I")([1])
        strings = t.jarray("Ljava/lang/String;")(["a"])
        cases = [
            (self.d, "Derived Derived"), (cast(self.Base, self.d), "Base Derived"),
            (cast(self.Object, self.d), "Object Derived"), (cast("Lfixtures/Base;", self.d), "Base Derived"),
            (s, "String String"), (cast(CharSequence, s), "CharSequence String"), (cast(self.Object, s), "Object String"),
            (ints, "int[] int[]"), (cast(self.Object, ints), "Object int[]"),
            (strings, "String[] String[]"), (cast("[Ljava/lang/Object;", strings), "Object[] String[]"),
        ]
        for arg, expected in cases:
            with self.subTest(expected=expected, cls=type(arg)):
                self.assertEqual(Casts.pick(arg), expected)

    def test_views_dispatch_virtually(self):
        view = cast(self.Base, self.d)
        self.assertIs(type(view), self.Base)
        self.assertEqual((view.i(), view.z(), view.c(), view.l()), (-2 ** 31, True, "\u00e9", None))
        self.assertEqual(Casts.callI(view), -2 ** 31)
        self.assertEqual(str(cast(self.Object, jclass("fixtures.Point")(1, 2))), "(1, 2)")
        square = jclass("fixtures.Square")(3)
        for name in ["fixtures.Shape", "fixtures.AbstractShape"]:
            with self.subTest(name=name):
                self.assertEqual(cast(jclass(name), square).area(), 9.0)

    def test_members_of_the_class_seen(self):
        view = cast(self.Object, jclass("fixtures.Point")(1, 2))
        with self.assertRaises(AttributeError):
            view.norm
        self.assertEqual(cast(jclass("fixtures.Point"), view).norm(), 5 ** 0.5)

    def test_one_live_view_per_class(self):
        view = cast(self.Object, self.d)
        self.assertIs(cast(self.Object, self.d), view)
        self.assertIs(cast(self.Object, view), view)
        self.assertIs(cast(self.Derived, view), self.d)
        self.assertIs(view._tarnwick_real_obj, self.d)
        self.assertEqual(view, self.d)
        array = t.jarray("I")([1, 2])
        seen = cast(self.Object, array)
        back = cast("[I", seen)
        self.assertIs(back, array)
        self.assertEqual(len(back), 2)

    def test_cast_by_class_object_and_by_signature(self):
        klass = self.d.getClass().getSuperclass()
        self.assertIs(type(cast(klass, self.d)), self.Base)
        self.assertIs(cast("Lfixtures.Base;", self.d), cast(self.Base, self.d))

    def test_objects_that_are_no_instance_of_the_class(self):
        cases = [(jclass("fixtures.Point"), self.d), (self.Derived, self.Base()), ("[J", t.jarray("I")([1])),
                 ("[Ljava/lang/String;", t.jarray("Ljava/lang/Object;")(["a"])), (self.Derived, cast(self.Object,
                                                                                                   self.Base()))]
        for cls, obj in cases:
            with self.subTest(cls=cls, obj=type(obj)):
                with self.assertRaises(TypeError):
                    cast(cls, obj)


class TypedNullTest(unittest.TestCase):
    def setUp(self):
        self.String = jclass("java.lang.String")
        self.Object = jclass("java.lang.Object")

    def test_one_typed_null_per_signature(self):
        null = cast(self.String, None)
        self.assertIs(cast(self.String, None), null)
        self.assertIs(cast("Ljava/lang/String;", None), null)
        self.assertIs(cast("Ljava.lang.String;", None), null)
        self.assertIs(cast(type(null), None), null)
        self.assertIs(cast(self.String, cast(self.Object, None)), null)
        self.assertIs(cast(self.String, t.NoneCast()), null)
        self.assertIs(cast(cls=self.String, obj=None), null)
        self.assertFalse(null)
        self.assertIs(bool(null), False)
        cls = type(null)
        self.assertEqual(cls.__name__, "NoneCast_Ljava/lang/String;")
        self.assertEqual(cls.sig, "Ljava/lang/String;")
        self.assertEqual(cls.__bases__, (t.NoneCast,))
        self.assertEqual(repr(null), "cast('Ljava/lang/String;', None)")
        arrays = cast(t.jarray("I"), None)
        self.assertIs(cast("[I", None), arrays)
        self.assertEqual(type(arrays).sig, "[I")
        self.assertEqual(repr(arrays), "cast('[I', None)")
        self.assertIsNot(cast(self.Object, None), null)

    def test_the_overload_for_a_null_argument(self):
        with self.assertRaises(jclass("java.lang.NullPointerException")):
            self.String.valueOf(cast("[C", None))
        self.assertEqual(self.String.valueOf(cast(self.Object, None)), "null")
        cases = [(jclass("fixtures.Base"), "Base null"), (jclass("fixtures.Derived"), "Derived null"),
                 (self.Object, "Object null"), (self.String, "String null"),
                 ("Ljava/lang/CharSequence;", "CharSequence null"), ("[I", "int[] null"),
                 (t.jarray("Ljava/lang/String;"), "String[] null"), ("[Ljava/lang/Object;", "Object[] null")]
        for cls, expected in cases:
            with self.subTest(expected=expected):
                self.assertEqual(Casts.pick(cast(cls, None)), expected)
        with self.assertRaises(TypeError):
            Casts.pick(None)  # ambiguous without a type

    def test_a_typed_null_goes_only_where_its_type_fits(self):
        Base, Derived = jclass("fixtures.Base"), jclass("fixtures.Derived")
        self.assertEqual(Casts.base(cast(Base, None)), "Base null")
        self.assertEqual(Casts.base(cast(Derived, None)), "Base null")
        for cls in [self.Object, jclass("fixtures.Point"), "[Lfixtures/Base;"]:
            with self.subTest(cls=cls):
                with self.assertRaises(TypeError):
                    Casts.base(cast(cls, None))

    def test_typed_nulls_in_fields(self):
        Fields = jclass("fixtures.Fields")
        f = Fields()
        f.string = cast(self.String, None)
        self.assertIsNone(f.string)
        f.object = cast(jclass("fixtures.Point"), None)
        self.assertIsNone(f.object)
        f.ints = cast("[I", None)
        self.assertEqual(f.show("ints"), "null")
        p = jclass("fixtures.Point")(1, 1)
        f.point, f.string, f.ints = p, "kept", [1]
        for name, cls in [("point", jclass("fixtures.Counter")), ("string", self.Object), ("ints", "[J"),
                          ("ints", "[Ljava/lang/Integer;"), ("i", self.Object), ("integer", "Ljava/lang/Number;")]:
            with self.subTest(name=name, cls=cls):
                before = f.show(name)
                with self.assertRaises(TypeError):
                    setattr(f, name, cast(cls, None))
                self.assertEqual(f.show(name), before)

    def test_typed_null_classes_made_at_once_by_threads(self):
        barrier = threading.Barrier(8)
        got = []

        def work():
            barrier.wait()
            got.append(cast("Lfixtures/RacedNull;", None))
        threads = [threading.Thread(target=work) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(len(got), 8)
        self.assertTrue(all(null is got[0] for null in got))

    def test_a_bare_none_cast(self):
        with self.assertRaises(AttributeError):
            repr(t.NoneCast())
        self.assertFalse(t.NoneCast())


class CastErrorTest(unittest.TestCase):
    def test_classes_that_name_no_reference_type(self):
        cases = [("I", TypeError, "str object does not specify a Java class or array type"),
                 (java.jint, TypeError, "%s object does not specify a Java class or array type" % type(java.jint).__name__),
                 (5, TypeError, "int object does not specify a Java type"),
                 ("java.lang.String", ValueError, "Invalid definition: 'java.lang.String'"),
                 (object, TypeError, None)]
        for cls, error, text in cases:
            for obj in [None, jclass("fixtures.Point")(1, 2)]:
                with self.subTest(cls=cls, obj=obj):
                    with self.assertRaises(error) as cm:
                        cast(cls, obj)
                    if text is not None:
                        self.assertEqual(str(cm.exception), text)

    def test_objects_that_are_no_java_objects(self):
        Object = jclass("java.lang.Object")
        for obj, name in [("x", "str"), (5, "int"), ([1], "list"), (Object, "JavaClass"), (object(), "object")]:
            with self.subTest(obj=obj):
                with self.assertRaises(TypeError) as cm:
                    cast(Object, obj)
                self.assertEqual(str(cm.exception), name + " object is not a Java object or array")

    def test_unbound_wrapper(self):
        Point = jclass("fixtures.Point")
        with self.assertRaises(AttributeError):
            cast(jclass("java.lang.Object"), Point.__new__(Point))

    def test_arguments(self):
        Object = jclass("java.lang.Object")
        for args, kwargs in [((Object,), {}), ((Object, None, 1), {}), ((Object, None), {"x": 1}), ((), {})]:
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaises(TypeError):
                    cast(*args, **kwargs)


if __name__ == "__main__":
    unittest.main()
