"""Java's rules for the members a class has: the overloads of a name come
from the class and every base, static methods of interfaces are not
inherited, and a keyword alias (with_, from_, or_) means the class's own
member of that name. Shown on fixtures, the JDK and Debian's Java libraries
(on the class path through harness.start_vm)."""

import inspect
import os
import unittest

import harness


def setUpModule():
    global t, jclass, Point
    t = harness.start_vm()
    jclass = t.jclass
    Point = jclass("fixtures.Point")


class LibraryCase(unittest.TestCase):
    """Fails, rather than skips, when a library these tests need is missing."""
    libraries = ()

    def setUp(self):
        for name in self.libraries:
            jar = harness.LIBRARY_JARS[name]
            if not os.path.exists(jar):
                self.fail("%s is not installed (Debian package of %s)" % (jar, name))

    def check_results(self, cases):
        for label, make, expected in cases:
            with self.subTest(label):
                self.assertEqual(make(), expected)

    def check_refusals(self, cases):
        for label, make, text in cases:
            with self.subTest(label):
                with self.assertRaises(TypeError) as cm:
                    make()
                self.assertIn(text, str(cm.exception))


class OverloadMergeTest(LibraryCase):
    def test_overloads_of_every_base(self):
        Both = jclass("fixtures.Merge$Both")
        PairImpl = jclass("fixtures.Merge$PairImpl")
        TextCount = jclass("fixtures.Merge$TextCount")
        OwnText = jclass("fixtures.Merge$OwnText")
        both, text_count, own_text = Both(), TextCount(), OwnText()
        self.check_results([
            ("the superclass's interface", lambda: both.m(1, 2), "Pair.m(Object, Object)"),
            ("a later interface", lambda: both.m(1), "Single.m(Object)"),
            ("the superclass alone", lambda: PairImpl().m(1, 2), "Pair.m(Object, Object)"),
            ("first of two unrelated interfaces", lambda: text_count.id("s"), "Text.id(String)"),
            ("second of two unrelated interfaces", lambda: text_count.id(5), "Count.id(int)"),
            ("own overload over an inherited one", lambda: own_text.id("s"), "OwnText.id(String)"),
            ("inherited next to an own one", lambda: own_text.id(5), "Count.id(int)"),
            ("through the class", lambda: Both.m(both, 1), "Single.m(Object)"),
        ])
        self.check_refusals([
            ("no overload of that arity", lambda: both.m(), "m cannot be applied to ()"),
        ])
        # A single method inherited unchanged is the base's very object.
        self.assertIs(PairImpl.__dict__["m"], jclass("fixtures.Merge$Pair").__dict__["m"])

    def test_a_proxy_class_gets_the_overloads_of_every_interface(self):
        Text, Count = jclass("fixtures.Merge$Text"), jclass("fixtures.Merge$Count")

        class Made(t.dynamic_proxy(Text, Count)):
            pass

        made = Made()
        self.check_results([
            ("first interface", lambda: made.id("s"), "Text.id(String)"),
            ("second interface", lambda: made.id(5), "Count.id(int)"),
        ])


def precedence(name):
    return jclass("fixtures.Precedence$" + name)


class InheritedPrecedenceTest(LibraryCase):
    """Of the methods with one parameter-type tuple that several bases pass
    on, a class gets a class's method over an interface's, else the one of
    the more specific declaring type, as Java dispatches."""

    def test_the_most_specific_default(self):
        Both, General = precedence("Both"), precedence("General")
        GeneralImpl, Refined = precedence("GeneralImpl"), precedence("Refined")
        both = Both()
        self.check_results([
            ("on the object", lambda: both.m(), "Refined.m"),
            ("through the class", lambda: Both.m(both), "Refined.m"),
            ("returned as the less specific interface", lambda: Both.asGeneral().m(), "Refined.m"),
            ("cast to the less specific interface", lambda: t.cast(General, both).m(), "Refined.m"),
            ("cast to the superclass", lambda: t.cast(GeneralImpl, both).m(), "Refined.m"),
            ("cast to the more specific interface", lambda: t.cast(Refined, both).m(), "Refined.m"),
            ("the superclass alone", lambda: GeneralImpl().m(), "General.m"),
        ])
        # The method chosen is the interface's very object.
        self.assertIs(vars(Both)["m"], vars(Refined)["m"])

    def test_a_class_method_over_an_interface_one(self):
        plain = precedence("Plain")()
        self.check_results([
            ("superclass over a later default", lambda: precedence("ConcreteRefined")().m(), "Concrete.m"),
            ("through an abstract class", lambda: precedence("Leaf")().m(), "Concrete.m"),
            ("Object's toString over a restated one",
             lambda: plain.toString().startswith("fixtures.Precedence$Plain@"), True),
            ("Object's equals over a restated one", lambda: plain.equals(plain), True),
        ])

    def test_an_interface_keeps_a_superinterface_method_over_objects(self):
        RestatedGeneral, Restated = precedence("RestatedGeneral"), precedence("Restated")
        getattr(RestatedGeneral, "toString")
        self.assertIs(vars(RestatedGeneral)["toString"], vars(Restated)["toString"])

    def test_jdk_collections_that_restate_object_methods(self):
        # Collection declares equals and hashCode again; these classes inherit Object's.
        for name in ["java.util.ArrayDeque", "java.util.PriorityQueue",
                     "java.util.concurrent.ConcurrentLinkedQueue"]:
            with self.subTest(name):
                queue = jclass(name)()
                self.assertTrue(queue.equals(queue))
                self.assertIsInstance(queue.hashCode(), int)
                self.assertEqual({queue: 1}[queue], 1)


class CaffeineTest(LibraryCase):
    libraries = ("caffeine",)

    def test_a_loading_cache_gets_by_key(self):
        Caffeine = jclass("com.github.benmanes.caffeine.cache.Caffeine")
        CacheLoader = jclass("com.github.benmanes.caffeine.cache.CacheLoader")
        Function = jclass("java.util.function.Function")

        class Loader(t.dynamic_proxy(CacheLoader)):
            def load(self, key):
                return "loaded " + key

        class Computed(t.dynamic_proxy(Function)):
            def apply(self, key):
                return "computed " + key

        builders = [("unbounded", lambda: Caffeine.newBuilder()),
                    ("bounded", lambda: Caffeine.newBuilder().maximumSize(10))]
        for label, builder in builders:
            with self.subTest(label):
                cache = builder().build(Loader())
                self.assertEqual(cache.get("a"), "loaded a")
                self.assertEqual(cache.get("b", Computed()), "computed b")
                self.assertEqual(cache.getIfPresent("a"), "loaded a")
                self.assertEqual(cache.estimatedSize(), 2)


class InterfaceStaticTest(LibraryCase):
    def test_fixture_statics_stay_on_their_interface(self):
        Factory = jclass("fixtures.Factory")
        SubFactory = jclass("fixtures.SubFactory")
        FactoryImpl = jclass("fixtures.FactoryImpl")
        FactoryChild = jclass("fixtures.FactoryChild")
        # The interface's own entry is made first: its implementers must not take it up.
        self.assertEqual(Factory.make(), "Factory.make()")
        self.check_results([
            ("interface, no argument", lambda: Factory.make(), "Factory.make()"),
            ("interface, Object", lambda: Factory.make(Point(1, 2)), "Factory.make(Object)"),
            ("implementer's own", lambda: FactoryImpl.make("s"), "FactoryImpl.make(String)"),
            ("superclass static inherited", lambda: FactoryChild.make("s"), "FactoryImpl.make(String)"),
            ("subclass's own", lambda: FactoryChild.make(5), "FactoryChild.make(int)"),
            ("sub-interface's own", lambda: SubFactory.make("s"), "SubFactory.make(CharSequence)"),
            ("default method inherited", lambda: FactoryChild().kind(), "Factory.kind()"),
        ])
        self.check_refusals([
            ("implementer", lambda: FactoryImpl.make(), "make takes 1 argument (0 given)"),
            ("implementer, Object", lambda: FactoryImpl.make(Point(1, 2)),
             "Cannot convert Point object to java.lang.String"),
            ("subclass of the implementer", lambda: FactoryChild.make(), "make cannot be applied to ()"),
            ("sub-interface", lambda: SubFactory.make(), "make takes 1 argument (0 given)"),
            ("sub-interface, Object", lambda: SubFactory.make(Point(1, 2)),
             "Cannot convert Point object to java.lang.CharSequence"),
        ])
        self.assertIsInstance(FactoryImpl.make, t.JavaMethod)

    def test_a_later_interface_gives_the_member_that_an_interface_static_does_not(self):
        Factory = jclass("fixtures.Factory")
        FactoryImpl = jclass("fixtures.FactoryImpl")
        self.assertEqual(Factory.only(), "Factory.only()")
        self.assertEqual(FactoryImpl().only(), "Choice.only()")
        self.assertEqual(jclass("fixtures.FactoryChild")().only(), "Choice.only()")

    def test_a_name_the_bases_have_only_as_interface_statics_is_missing(self):
        Factory = jclass("fixtures.Factory")
        SubFactory = jclass("fixtures.SubFactory")
        List, Map = jclass("java.util.List"), jclass("java.util.Map")
        ArrayList, HashMap = jclass("java.util.ArrayList"), jclass("java.util.HashMap")

        class Made(t.dynamic_proxy(Factory)):
            pass

        cases = [
            ("sub-interface", SubFactory, "only", None),
            ("implementing class", ArrayList, "of", ArrayList),
            ("class of a sub-interface", HashMap, "of", HashMap),
            ("proxy class", Made, "only", Made),
        ]
        for label, cls, name, make in cases:
            with self.subTest(label):
                for attempt in range(2):
                    with self.assertRaises(AttributeError) as cm:
                        getattr(cls, name)
                    self.assertEqual(str(cm.exception), "type object '%s' has no attribute '%s'" % (cls.__name__, name))
                    self.assertFalse(hasattr(cls, name))
                    if make:
                        with self.assertRaises(AttributeError) as cm:
                            getattr(make(), name)
                        self.assertEqual(str(cm.exception), "'%s' object has no attribute '%s'" % (cls.__name__, name))
        self.check_results([
            ("List.of", lambda: List.of(1, 2).size(), 2),
            ("Map.of", lambda: Map.of("a", 1).get("a"), 1),
            ("Factory.only", lambda: Factory.only(), "Factory.only()"),
        ])
        # Python attributes of that name are kept as usual.
        made = Made()
        made.only = 3
        self.assertEqual(made.only, 3)
        Made.only = 4
        self.assertEqual((Made.only, Made().only, made.only), (4, 4, 3))

    def test_fields_and_member_classes_of_an_interface_are_inherited(self):
        Dual = jclass("fixtures.Dual")
        DualImpl = jclass("fixtures.DualImpl")

        class Made(t.dynamic_proxy(Dual)):
            pass

        self.assertEqual((Dual.X(), Dual.Kind()), (6, "Dual.Kind()"))
        for label, owner in [("class", DualImpl), ("object", DualImpl()), ("proxy class", Made),
                             ("proxy object", Made())]:
            with self.subTest(label):
                self.assertEqual(owner.X, 5)
                self.assertIs(owner.Kind, jclass("fixtures.Dual$Kind"))
                self.assertEqual(owner.Kind.NAME, "Dual.Kind")

    def test_python_bases_after_an_interface_keep_their_attributes(self):
        Function = jclass("java.util.function.Function")
        self.assertEqual(Function.identity().apply(3), 3)

        class Helpers(object):
            def identity(self):
                return "Helpers.identity"

        class F(t.dynamic_proxy(Function), Helpers):
            def apply(self, x):
                return x

        self.assertEqual(F().identity(), "Helpers.identity")
        self.assertIs(F.identity, Helpers.identity)
        self.assertEqual(F().apply(4), 4)
        # Deleting an instance attribute of that name removes that attribute alone.
        g = F()
        g.identity = 1
        self.assertEqual(g.identity, 1)
        del g.identity
        self.assertEqual(g.identity(), "Helpers.identity")
        with self.assertRaises(AttributeError):
            del g.identity

    def test_the_class_dictionary_keeps_no_mark(self):
        List, ArrayList = jclass("java.util.List"), jclass("java.util.ArrayList")
        self.assertFalse(hasattr(ArrayList, "of"))
        self.assertFalse(hasattr(ArrayList(), "of"))
        self.assertNotIn("of", vars(ArrayList))
        # As for any attribute that reads as missing, inspect falls back to the base's own entry.
        members = dict(inspect.getmembers(ArrayList))
        self.assertIs(members.get("of"), List.__dict__["of"])
        self.assertEqual(List.of(1, 2).size(), 2)
        # Python attributes given to the class or a base later are found.
        LinkedList, AbstractList = jclass("java.util.LinkedList"), jclass("java.util.AbstractList")
        for owner in (LinkedList, AbstractList):
            with self.subTest(owner.__name__):
                self.assertFalse(hasattr(LinkedList, "of"))
                owner.of = 7
                self.assertEqual((LinkedList.of, LinkedList().of), (7, 7))
                self.assertEqual(getattr(ArrayList(), "of", None), 7 if owner is AbstractList else None)
                del owner.of
                self.assertFalse(hasattr(LinkedList(), "of"))
                self.assertFalse(hasattr(ArrayList, "of"))

    def test_jdk(self):
        EnumSet = jclass("java.util.EnumSet")
        TimeUnit = jclass("java.util.concurrent.TimeUnit")
        Clock = jclass("java.time.Clock")
        Instant = jclass("java.time.Instant")
        ZoneOffset = jclass("java.time.ZoneOffset")
        Duration = jclass("java.time.Duration")
        units = [TimeUnit.DAYS, TimeUnit.HOURS, TimeUnit.MINUTES, TimeUnit.SECONDS, TimeUnit.MILLISECONDS,
                 TimeUnit.MICROSECONDS]
        for n in (2, 6):
            with self.subTest(values=n):
                s = EnumSet.of(*units[:n])
                self.assertIsInstance(s, EnumSet)
                self.assertTrue(s.add(TimeUnit.NANOSECONDS))
                self.assertEqual(s.size(), n + 1)
        fixed = Clock.fixed(Instant.EPOCH, ZoneOffset.UTC)
        self.check_results([
            ("fixed", lambda: fixed.getClass().getName(), "java.time.Clock$FixedClock"),
            ("offset", lambda: Clock.offset(fixed, Duration.ofHours(1)).getZone().getId(), "Z"),
            ("tick", lambda: isinstance(Clock.tick(fixed, Duration.ofHours(1)), Clock), True),
            ("system", lambda: isinstance(Clock.system(ZoneOffset.UTC), Clock), True),
            ("Period.between", lambda: str(jclass("java.time.Period").between(
                jclass("java.time.LocalDate").of(2024, 1, 1), jclass("java.time.LocalDate").of(2024, 3, 5))),
             "P2M4D"),
        ])
        # InstantSource.fixed(Instant) and InstantSource.system() belong to InstantSource alone.
        self.check_refusals([
            ("Clock.fixed(Instant)", lambda: Clock.fixed(Instant.EPOCH), "fixed takes 2 arguments (1 given)"),
            ("Clock.system()", lambda: Clock.system(), "system takes 1 argument (0 given)"),
        ])


class GuavaStaticTest(LibraryCase):
    libraries = ("guava",)

    def test_factories_of_the_immutable_collections(self):
        ImmutableSet = jclass("com.google.common.collect.ImmutableSet")
        ImmutableSortedSet = jclass("com.google.common.collect.ImmutableSortedSet")
        ImmutableList = jclass("com.google.common.collect.ImmutableList")
        ContiguousSet = jclass("com.google.common.collect.ContiguousSet")
        for n in (1, 5, 6, 7, 12):
            with self.subTest(set_of=n):
                s = ImmutableSet.of(*range(n))
                self.assertIsInstance(s, ImmutableSet)
                self.assertEqual(str(s.asList()), str(list(range(n))))
        self.assertEqual(str(ImmutableSortedSet.of(7, 6, 5, 4, 3, 2, 1)), "[1, 2, 3, 4, 5, 6, 7]")
        self.assertEqual(str(ImmutableSortedSet.of(3, 1, 2)), "[1, 2, 3]")
        for n in (11, 12, 13, 20):
            with self.subTest(list_of=n):
                items = ImmutableList.of(*range(n))
                self.assertIsInstance(items, ImmutableList)
                self.assertEqual(items.size(), n)
                self.assertEqual(items.get(n - 1), n - 1)
        self.assertIsInstance(ContiguousSet.of(1, 2), ImmutableSortedSet)


class AliasTest(LibraryCase):
    def test_fixture_own_member_before_a_base_alias(self):
        AliasBase = jclass("fixtures.AliasBase")
        AliasChild = jclass("fixtures.AliasChild")
        base = AliasBase()
        # The base caches its own aliases first.
        self.assertEqual(base.with_(1), "AliasBase.with(int)")
        self.assertEqual(AliasBase.from_("s"), "AliasBase.from(String)")
        self.assertEqual(base.and_(1), "AliasBase.and(int)")
        child = AliasChild()
        self.check_results([
            ("own overload", lambda: child.with_("s"), "AliasChild.with(String)"),
            ("inherited overload", lambda: child.with_(1), "AliasBase.with(int)"),
            ("own static", lambda: AliasChild.from_(1), "AliasChild.from(int)"),
            ("inherited static", lambda: AliasChild.from_("s"), "AliasBase.from(String)"),
            ("override", lambda: child.and_(1), "AliasChild.and(int)"),
            ("override on the base's object", lambda: base.and_(1), "AliasBase.and(int)"),
            ("the Java name or_ wins over the alias of or", lambda: child.or_(), "AliasBase.or_()"),
            ("the stem itself", lambda: getattr(child, "or")(), "AliasChild.or()"),
            ("base", lambda: base.or_(), "AliasBase.or_()"),
        ])
        self.assertIs(AliasChild.__dict__["with_"], AliasChild.__dict__["with"])
        self.assertIs(AliasChild.__dict__["or_"], AliasBase.__dict__["or_"])

    def test_jdk(self):
        LocalDate = jclass("java.time.LocalDate")
        LocalDateTime = jclass("java.time.LocalDateTime")
        ChronoField = jclass("java.time.temporal.ChronoField")
        Instant = jclass("java.time.Instant")
        Timestamp = jclass("java.sql.Timestamp")
        day = LocalDate.of(2024, 2, 10)
        self.check_results([
            ("LocalDate.with_(field, value)", lambda: str(day.with_(ChronoField.DAY_OF_MONTH, 1)), "2024-02-01"),
            ("LocalDate.with_(adjuster)", lambda: str(day.with_(LocalDate.of(2020, 1, 1))), "2020-01-01"),
            ("LocalDate.from_", lambda: str(LocalDate.from_(LocalDateTime.of(2024, 1, 2, 3, 4))), "2024-01-02"),
            ("Timestamp.from_", lambda: Timestamp.from_(Instant.ofEpochSecond(86400)).getClass().getName(),
             "java.sql.Timestamp"),
            ("Timestamp.from_ value", lambda: Timestamp.from_(Instant.ofEpochSecond(86400)).getTime(), 86400000),
        ])


class GuavaAliasTest(LibraryCase):
    libraries = ("guava",)

    def test_or_and_and(self):
        Optional = jclass("com.google.common.base.Optional")
        CharMatcher = jclass("com.google.common.base.CharMatcher")
        either = CharMatcher.is_("a").or_(CharMatcher.is_("b"))
        both = CharMatcher.inRange("a", "z").and_(CharMatcher.isNot("q"))
        self.check_results([
            ("Optional.of(5).or_(3)", lambda: Optional.of(5).or_(3), 5),
            ("Optional.absent().or_(3)", lambda: Optional.absent().or_(3), 3),
            ("CharMatcher.or_", lambda: isinstance(either, CharMatcher), True),
            ("CharMatcher.or_ matches", lambda: (either.matchesAllOf("abba"), either.matches("c")), (True, False)),
            ("CharMatcher.and_", lambda: isinstance(both, CharMatcher), True),
            ("CharMatcher.and_ matches", lambda: (both.matches("p"), both.matches("q")), (True, False)),
        ])


class JacksonAliasTest(LibraryCase):
    libraries = ("jackson-databind", "jackson-core", "jackson-annotations")

    def test_with_and_from(self):
        ObjectMapper = jclass("com.fasterxml.jackson.databind.ObjectMapper")
        SerializationFeature = jclass("com.fasterxml.jackson.databind.SerializationFeature")
        InvalidFormatException = jclass("com.fasterxml.jackson.databind.exc.InvalidFormatException")
        String = jclass("java.lang.String")
        mapper = ObjectMapper()
        config = mapper.getSerializationConfig().with_(SerializationFeature.INDENT_OUTPUT)
        error = InvalidFormatException.from_(None, "bad value", "v", String)
        node = mapper.createObjectNode()
        node.with_("inner").put("k", 1)
        self.check_results([
            ("SerializationConfig.with_", lambda: config.isEnabled(SerializationFeature.INDENT_OUTPUT), True),
            ("InvalidFormatException.from_", lambda: (type(error), error.getValue()), (InvalidFormatException, "v")),
            ("ObjectNode.with_", lambda: str(node), '{"inner":{"k":1}}'),
        ])


class CharArgumentTest(LibraryCase):
    def test_a_str_of_other_than_one_character_fits_no_char(self):
        Overloads = jclass("fixtures.Overloads")
        Echo = jclass("fixtures.Echo")
        Character = jclass("java.lang.Character")
        # While overloads are ranked the char and Character overloads do not
        # apply. (Before a one-character str makes the choice of str cached.)
        for value in ("ab", ""):
            with self.subTest(value=value):
                for call in (lambda: Overloads.mix(value, 5), lambda: Character.isLetter(value)):
                    with self.assertRaises(TypeError) as cm:
                        call()
                    self.assertIn("cannot be applied to (str", str(cm.exception))
                # As the conversion of the one method there is.
                for call in (lambda: Echo.c(value), lambda: Character(value)):
                    with self.assertRaises(TypeError) as cm:
                        call()
                    self.assertEqual(str(cm.exception), "Cannot convert str object to char")
        self.check_results([
            ("char or String", lambda: Overloads.text("ab"), "String"),
            ("isLetter(char) and isLetter(int), one character", lambda: Character.isLetter("a"), True),
        ])
        with self.assertRaises(TypeError) as cm:
            Echo.c("\ud83d\ude00")
        self.assertEqual(str(cm.exception), "Cannot convert non-BMP character to char")
        self.assertEqual(Echo.c("\u00e9"), "\u00e9")


class ClassNameTest(unittest.TestCase):
    def test_a_name_that_is_not_a_str(self):
        cases = [
            (b"java.lang.String", TypeError, "startswith first arg must be bytes or a tuple of bytes, not str"),
            (bytearray(b"java.lang.String"), TypeError,
             "startswith first arg must be bytes or a tuple of bytes, not str"),
            (5, AttributeError, "'int' object has no attribute 'startswith'"),
            (None, AttributeError, "'NoneType' object has no attribute 'startswith'"),
            (["java.lang.String"], AttributeError, "'list' object has no attribute 'startswith'"),
        ]
        for name, error, text in cases:
            with self.subTest(name=name):
                with self.assertRaises(error) as cm:
                    jclass(name)
                self.assertEqual(str(cm.exception), text)

        class Named(object):
            def startswith(self, prefix):
                return False

        with self.assertRaises(TypeError) as cm:
            jclass(Named())
        self.assertEqual(str(cm.exception), "a class name must be a str, not Named")


if __name__ == "__main__":
    unittest.main()
