"""Pickled state of the member descriptors: JavaMember, JavaSimpleMember and
JavaMultipleMethod made from Python round-trip under their checksums;
JavaField and JavaMethod refuse; restored state of any kind must make a
descriptor raise when used, never crash."""

import collections
import copy
import pickle
import unittest

import java.tarnwick as tarnwick

import harness
from harness import child_lines

t = None
jclass = None

MEMBER, SIMPLE, MULTIPLE = 131799654, 180828324, 173060235
unpickle_member = getattr(tarnwick, "__pyx_unpickle_JavaMember")
unpickle_simple = getattr(tarnwick, "__pyx_unpickle_JavaSimpleMember")
unpickle_multiple = getattr(tarnwick, "__pyx_unpickle_JavaMultipleMethod")


def setUpModule():
    global t, jclass
    t = harness.start_vm()
    jclass = t.jclass


class Holder:
    """A class that pickles by reference, standing in for a declaring class."""


class MemberSub(tarnwick.JavaMember):
    pass


class SimpleSub(tarnwick.JavaSimpleMember):
    pass


class MultipleSub(tarnwick.JavaMultipleMethod):
    pass


def state_of(member):
    """The state tuple that __reduce__ hands to pickle."""
    reduced = member.__reduce__()
    return reduced[2] if len(reduced) == 3 else reduced[1][2]


class ReduceTest(unittest.TestCase):
    def test_reduce_forms(self):
        JM, JSM, JMM = t.JavaMember, t.JavaSimpleMember, t.JavaMultipleMethod
        self.assertEqual(JM.__new__(JM).__reduce__(),
                         (unpickle_member, (JM, MEMBER, (None, None))))
        self.assertEqual(JSM.__new__(JSM).__reduce__(),
                         (unpickle_simple, (JSM, SIMPLE, (None, False, False, None))))
        self.assertEqual(JMM.__new__(JMM).__reduce__(),
                         (unpickle_multiple, (JMM, MULTIPLE, (None, None, None, None))))
        self.assertEqual(JM(Holder, "x").__reduce__(),
                         (unpickle_member, (JM, MEMBER, None), (Holder, "x")))
        self.assertEqual(JSM(Holder, "x", 1, "").__reduce__(),
                         (unpickle_simple, (JSM, SIMPLE, None), (Holder, False, True, "x")))
        self.assertEqual(JSM(None, None, False, True).__reduce__(),
                         (unpickle_simple, (JSM, SIMPLE, (None, True, False, None))))
        self.assertEqual(JMM(Holder, "m", [1]).__reduce__(),
                         (unpickle_multiple, (JMM, MULTIPLE, None), (Holder, [1], "m", {})))

    def test_subclass_instances_carry_their_dictionary(self):
        m = MemberSub(Holder, "x")
        m.note = [1]
        self.assertEqual(m.__reduce__(), (unpickle_member, (MemberSub, MEMBER, None),
                                          (Holder, "x", {"note": [1]})))
        empty = MemberSub.__new__(MemberSub)
        self.assertEqual(empty.__reduce__()[2], (None, None, {}))

    def test_each_type_has_its_own_pair(self):
        for cls in [t.JavaMember, t.JavaSimpleMember, t.JavaMultipleMethod, t.JavaField, t.JavaMethod]:
            with self.subTest(cls=cls.__name__):
                self.assertIn("__reduce__", cls.__dict__)
                self.assertIn("__setstate__", cls.__dict__)


class RoundTripTest(unittest.TestCase):
    def check(self, member, fields):
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            with self.subTest(type=type(member).__name__, protocol=protocol):
                back = pickle.loads(pickle.dumps(member, protocol))
                self.assertIs(type(back), type(member))
                self.assertEqual(state_of(back), state_of(member))
                for name, value in fields.items():
                    self.assertEqual(getattr(back, name), value)
        for make in [copy.copy, copy.deepcopy]:
            with self.subTest(type=type(member).__name__, copy=make.__name__):
                self.assertEqual(state_of(make(member)), state_of(member))

    def test_round_trips(self):
        sub = SimpleSub(Holder, "s", False, True)
        sub.extra = {"k": (1, 2)}
        multiple = MultipleSub(Holder, "m", [1, "two", None])
        multiple.tag = "t"
        cases = [
            (t.JavaMember(Holder, "x"), {}),
            (t.JavaMember(None, None), {}),
            (t.JavaMember.__new__(t.JavaMember), {}),
            (t.JavaMember(int, "\U0001F600"), {}),
            (t.JavaSimpleMember(Holder, "s", True, False), {}),
            (t.JavaSimpleMember.__new__(t.JavaSimpleMember), {}),
            (sub, {"extra": {"k": (1, 2)}}),
            (t.JavaMultipleMethod(Holder, "m", [1, "a"]), {}),
            (t.JavaMultipleMethod(None, None, None), {}),
            (multiple, {"tag": "t"}),
        ]
        for member, fields in cases:
            self.check(member, fields)

    def test_a_restored_member_keeps_its_texts(self):
        back = pickle.loads(pickle.dumps(t.JavaMember(Holder, "x")))
        with self.assertRaises(AttributeError) as cm:
            back.__set__(None, 1)
        self.assertEqual(str(cm.exception), "Java member %s.Holder.x is not a field" % __name__)
        with self.assertRaises(NotImplementedError):
            back.__delete__(None)

    def test_copy_shares_the_lists(self):
        methods, cache = [1], {"k": 2}
        m = t.JavaMultipleMethod.__new__(t.JavaMultipleMethod)
        m.__setstate__((Holder, methods, "m", cache))
        copied = copy.copy(m)
        self.assertIsNot(copied, m)
        state = state_of(copied)
        self.assertIs(state[1], methods)
        self.assertIs(state[3], cache)


class RefusalTest(unittest.TestCase):
    def setUp(self):
        p = jclass("fixtures.Point")(1, 2)
        p.norm, p.x  # noqa: B018
        f = jclass("fixtures.Fields")()
        f.i  # noqa: B018
        jclass("fixtures.Overloads").pick  # noqa: B018
        Point = jclass("fixtures.Point")
        self.field = jclass("fixtures.Fields").__dict__["i"]
        self.method = Point.__dict__["norm"]
        self.multiple = jclass("fixtures.Overloads").__dict__["pick"]
        self.assertIs(type(self.field), t.JavaField)
        self.assertIs(type(self.method), t.JavaMethod)
        self.assertIs(type(self.multiple), t.JavaMultipleMethod)

    def test_field_and_method(self):
        for member, text in [(self.field, "self.j_field cannot be converted to a Python object for pickling"),
                             (self.method, "self.j_method cannot be converted to a Python object for pickling")]:
            uses = [("reduce", lambda: member.__reduce__()), ("dumps", lambda: pickle.dumps(member)),
                    ("copy", lambda: copy.copy(member)), ("deepcopy", lambda: copy.deepcopy(member)),
                    ("setstate", lambda: member.__setstate__(())), ("setstate None", lambda: member.__setstate__(None)),
                    ("setstate list", lambda: member.__setstate__([1]))]
            for name, use in uses:
                with self.subTest(member=type(member).__name__, use=name):
                    with self.assertRaises(TypeError) as cm:
                        use()
                    self.assertEqual(str(cm.exception), text)
        self.assertEqual(jclass("fixtures.Point")(3, 4).norm(), 5.0)

    def test_multiple_method_holding_java_methods(self):
        text = "self.j_method cannot be converted to a Python object for pickling"
        reflected_methods = state_of(self.multiple)[1]
        made = t.JavaMultipleMethod(Holder, "pick", list(reflected_methods))
        for use in [lambda: pickle.dumps(made), lambda: copy.deepcopy(made), lambda: copy.deepcopy(self.multiple)]:
            with self.assertRaises(TypeError) as cm:
                use()
            self.assertEqual(str(cm.exception), text)
        self.assertIs(state_of(copy.copy(self.multiple))[1], reflected_methods)


class UnpickleFunctionTest(unittest.TestCase):
    def test_checksums(self):
        cases = [
            (unpickle_member, t.JavaMember, "Incompatible checksums (%s vs 0x7db1a66 = (cls, name))"),
            (unpickle_simple, t.JavaSimpleMember,
             "Incompatible checksums (%s vs 0xac738a4 = (cls, is_final, is_static, name))"),
            (unpickle_multiple, t.JavaMultipleMethod,
             "Incompatible checksums (%s vs 0xa50b08b = (cls, methods, name, overload_cache))"),
        ]
        for function, cls, text in cases:
            for checksum in [1, -5, 0, MEMBER + SIMPLE + MULTIPLE - {t.JavaMember: MEMBER, t.JavaSimpleMember: SIMPLE,
                                                                      t.JavaMultipleMethod: MULTIPLE}[cls]]:
                with self.subTest(function=function.__name__, checksum=checksum):
                    with self.assertRaises(pickle.PickleError) as cm:
                        function(cls, checksum, None)
                    self.assertEqual(str(cm.exception), text % checksum)

    def test_checksum_conversion(self):
        made = unpickle_member(t.JavaMember, MEMBER + 0.7, None)
        self.assertIs(type(made), t.JavaMember)
        with self.assertRaises(TypeError) as cm:
            unpickle_member(t.JavaMember, str(MEMBER), None)
        self.assertEqual(str(cm.exception), "an integer is required")
        with self.assertRaises(OverflowError):
            unpickle_member(t.JavaMember, 2 ** 70, None)

    def test_types_and_states(self):
        made = unpickle_member(MemberSub, MEMBER, (Holder, "n", {"a": 1}))
        self.assertIs(type(made), MemberSub)
        self.assertEqual((state_of(made), made.a), ((Holder, "n", {"a": 1}), 1))
        made = unpickle_multiple(**{"__pyx_type": t.JavaMultipleMethod, "__pyx_checksum": MULTIPLE,
                                     "__pyx_state": (None, [2], "m", {})})
        self.assertEqual(state_of(made), (None, [2], "m", {}))
        self.assertIs(type(unpickle_member(t.JavaSimpleMember, MEMBER, None)), t.JavaSimpleMember)
        with self.assertRaises(TypeError):
            unpickle_simple(t.JavaMember, SIMPLE, None)
        for args, error in [((int, MEMBER, None), TypeError),
                            ((t.JavaMember, MEMBER, [Holder, "x"]), TypeError),
                            ((t.JavaMember, MEMBER), TypeError), ((t.JavaMember, MEMBER, None, None), TypeError)]:
            with self.subTest(args=args):
                with self.assertRaises(error):
                    unpickle_member(*args)
        with self.assertRaises(TypeError) as cm:
            unpickle_member(t.JavaMember, MEMBER, [Holder, "x"])
        self.assertEqual(str(cm.exception), "Expected tuple, got list")


class SetStateTest(unittest.TestCase):
    def fresh(self, cls):
        return cls.__new__(cls)

    def test_refused_states(self):
        JM, JSM, JMM = t.JavaMember, t.JavaSimpleMember, t.JavaMultipleMethod
        cases = [
            (JM, [Holder, "x"], TypeError, "Expected tuple, got list"),
            (JM, None, TypeError, "'NoneType' object is not subscriptable"),
            (JM, (Holder, 5), TypeError, "Expected str, got int"),
            (JM, (Holder, type("S", (str,), {})("x")), TypeError, "Expected str, got S"),
            (JM, (Holder,), IndexError, None),
            (JSM, (Holder, True, True, b"x"), TypeError, "Expected str, got bytes"),
            (JSM, (Holder, True), IndexError, None),
            (JMM, (Holder, (1,), "m", {}), TypeError, "Expected list, got tuple"),
            (JMM, (Holder, [], 5, {}), TypeError, "Expected str, got int"),
            (JMM, (Holder, [], "m", collections.OrderedDict()), TypeError, "Expected dict, got collections.OrderedDict"),
            (JMM, (Holder, [], "m", []), TypeError, "Expected dict, got list"),
        ]
        for cls, state, error, text in cases:
            with self.subTest(cls=cls.__name__, state=state):
                member = self.fresh(cls)
                with self.assertRaises(error) as cm:
                    member.__setstate__(state)
                if text is not None:
                    self.assertEqual(str(cm.exception), text)
                if isinstance(state, tuple):
                    self.assertIs(state_of(member)[0], Holder)  # set before the failure

    def test_accepted_states(self):
        JM, JSM = t.JavaMember, t.JavaSimpleMember
        m = self.fresh(JM)
        self.assertIsNone(m.__setstate__((Holder, "x", {"ignored": 1}, "and more")))
        self.assertEqual(state_of(m), (Holder, "x"))
        s = self.fresh(JSM)
        s.__setstate__((5, [1], "", None))
        self.assertEqual(state_of(s), (5, True, False, None))
        sub = self.fresh(SimpleSub)
        sub.__setstate__((Holder, 0, 1, "y", {"a": 2}, "ignored"))
        self.assertEqual((state_of(sub), sub.a), ((Holder, False, True, "y", {"a": 2}), 2))
        for extra in [5, [1]]:
            with self.subTest(extra=extra):
                with self.assertRaises(TypeError):
                    self.fresh(MemberSub).__setstate__((Holder, "x", extra))
        with self.assertRaises(TypeError):
            m.__setstate__()
        with self.assertRaises(TypeError):
            m.__setstate__((), ())


class RestoredStateUseTest(unittest.TestCase):
    """Descriptors whose fields were restored with arbitrary objects raise
    Python exceptions when used. Run under -Xcheck:jni in a child, since a
    failure would be a crash."""

    def test_use_after_arbitrary_state(self):
        r = harness.run_python("""
            import harness
            t = harness.start_vm()
            jclass = t.jclass
            Overloads, Point = jclass("fixtures.Overloads"), jclass("fixtures.Point")
            Overloads.pick, Point(0, 0).norm
            live = Overloads.__dict__["pick"]
            methods = live.__reduce__()[2][1]
            norm = Point.__dict__["norm"]
            overloads = Overloads()

            def restored(state, cls=t.JavaMultipleMethod):
                m = cls.__new__(cls)
                m.__setstate__(state)
                return m

            class Plain:
                pass

            cases = [
                ("non-methods", lambda: restored((Overloads, [1, "x", None], "pick", {}))(None, Overloads, 5)),
                ("methods None", lambda: restored((Overloads, None, "pick", {}))(None, Overloads, 5)),
                ("cache None", lambda: restored((Overloads, list(methods), "pick", None))(None, Overloads, 5)),
                ("cache of non-methods", lambda: restored((Overloads, list(methods), "pick",
                                                          {(type(None), (int,)): "no method"}))(None, Overloads, 5)),
                ("cache of wrong keys", lambda: restored((Overloads, list(methods), "pick", {5: 6}))(None, Overloads, 5)),
                ("cls no Java class", lambda: restored((Plain, [norm], "norm", {}))(None, Plain, Plain())),
                ("cls an int", lambda: restored((5, [norm], "norm", {}))(None, None, 1)),
                ("foreign method", lambda: restored((Overloads, [norm], "norm", {}))(overloads, Overloads)),
                ("foreign method through the class", lambda: restored((Overloads, [norm], "norm", {}))(
                    None, Overloads, overloads)),
                ("bound after restore", lambda: restored((Overloads, [1], "pick", {})).__get__(None, Overloads)(5)),
                ("set", lambda: restored((5, [], "x", {})).__set__(None, 1)),
                ("member cls an int", lambda: restored((5, "x"), t.JavaMember).__set__(None, 1)),
                ("simple member cls None", lambda: restored((None, 1, 1, None), t.JavaSimpleMember).__set__(Point, 1)),
                ("live non-methods", lambda: (live.__setstate__((Overloads, [1, "x"], "pick", {})), Overloads.pick(5))),
                ("live cls an int", lambda: (live.__setstate__((5, list(methods), "pick", {})), Overloads.pick(5))),
                ("live foreign method", lambda: (live.__setstate__((Overloads, [norm], "pick", {})),
                                                 overloads.pick())),
                ("live cache of non-methods", lambda: (live.__setstate__((Overloads, list(methods), "pick",
                                                       {(type(None), (int,)): 5})), Overloads.pick(5))),
            ]
            for name, case in cases:
                try:
                    case()
                except (TypeError, AttributeError) as e:
                    print(name, "refused", flush=True)
                except Exception as e:
                    print(name, type(e).__name__, e, flush=True)
                else:
                    print(name, "accepted", flush=True)
            print("repr", repr(restored((5, [1, None], None, None))))
            live.__setstate__((Overloads, list(methods), "pick", {}))
            print("mended", Overloads.pick(5), Point(3, 4).norm())
            """, env={"TARNWICK_JVM_OPTIONS": "-Xcheck:jni"})
        output = r.stdout + r.stderr
        self.assertEqual(r.returncode, 0, output)
        lines = child_lines(r.stdout)
        names = ["non-methods", "methods None", "cache None", "cache of non-methods", "cache of wrong keys",
                 "cls no Java class", "cls an int", "foreign method", "foreign method through the class",
                 "bound after restore", "set", "member cls an int", "simple member cls None", "live non-methods",
                 "live cls an int", "live foreign method", "live cache of non-methods"]
        # Static overloads need no declaring class, and a cache without the
        # call's key is just a miss: these may run.
        either = {"cache of wrong keys", "live cls an int"}
        got = [line.replace(" accepted", " refused") if line.rsplit(" ", 1)[0] in either else line
               for line in lines[:len(names)]]
        self.assertEqual(got, [name + " refused" for name in names], output)
        self.assertEqual(lines[len(names):], ["repr <JavaMultipleMethod [1, None]>", "mended long 5.0"], output)
        for warning in ["WARNING in native method", "FATAL ERROR in native method"]:
            self.assertNotIn(warning, output)


if __name__ == "__main__":
    unittest.main()
