"""Per-operation costs of the JNI runtime core and the object model, in nanoseconds."""

import sys
import threading
import timeit

import java.tarnwick as t


def per_op(stmt, number=200000, **names):
    timer = timeit.Timer(stmt, globals=names)
    best = min(timer.repeat(repeat=5, number=number))
    return best / number * 1e9


def java_call_rows(env):
    """Costs of the C-level calls, through the test-only client (built with the tests)."""
    try:
        import _twk_capi_test as x
    except ImportError:
        return []
    string = x.find_class(env, "java.lang.String")
    system = x.find_class(env, "java.lang.System")
    value_of = x.get_static_method_id(env, string, "valueOf", "(I)Ljava/lang/String;")
    nano_time = x.get_static_method_id(env, system, "nanoTime", "()J")
    s = x.call(env, "static", "L", string, value_of, "I", 12345)
    length = x.get_method_id(env, string, "length", "()I")
    array = x.new_array(env, "I", 16)
    names = dict(x=x, env=env, string=string, system=system, value_of=value_of, nano_time=nano_time, s=s,
                 length=length, array=array)
    return [
        ("FindClass (cached)", per_op("x.find_class(env, 'java.lang.String')", **names)),
        ("CallStaticLongMethodA System.nanoTime()",
         per_op("x.call(env, 'static', 'J', system, nano_time, '')", **names)),
        ("CallIntMethodA String.length()", per_op("x.call(env, 'virtual', 'I', s, length, '')", **names)),
        ("CallStaticObjectMethodA String.valueOf(int)",
         per_op("x.call(env, 'static', 'L', string, value_of, 'I', 7)", **names)),
        ("GetIntArrayElement", per_op("x.get_element(env, 'I', array, 3)", **names)),
        ("SetIntArrayElement", per_op("x.set_element(env, 'I', array, 3, 9)", **names)),
    ]


def object_model_rows():
    """Costs of the object model's own paths: calls, overload choice, wrapping, conversion."""
    jclass = t.jclass
    Integer, String, StringBuilder = jclass("java.lang.Integer"), jclass("java.lang.String"), jclass("java.lang.StringBuilder")
    ArrayList, Object = jclass("java.util.ArrayList"), jclass("java.lang.Object")
    sb, lst, obj = StringBuilder(), ArrayList(), Object()
    ints = t.jarray("I")(1000)
    names = dict(Integer=Integer, String=String, sb=sb, lst=lst, obj=obj, ints=ints, ArrayList=ArrayList,
                 signum=Integer.signum, length=sb.length, value_of=String.valueOf, add=lst.add, clear=lst.clear,
                 cast=t.cast)
    rows = [
        ("static call, one overload: Integer.signum(5)", per_op("signum(5)", **names)),
        ("instance call: sb.length()", per_op("length()", **names)),
        ("overloaded static call, str result: String.valueOf(5)", per_op("value_of(5)", **names)),
        ("object argument: lst.add(obj)", per_op("add(obj); clear()", number=100000, **names)),
        ("construction: ArrayList()", per_op("ArrayList()", number=100000, **names)),
        ("static field: Integer.MAX_VALUE", per_op("Integer.MAX_VALUE", **names)),
        ("int[] element: ints[5]", per_op("ints[5]", **names)),
        ("typed null: cast(String, None)", per_op("cast(String, None)", **names)),
    ]
    NFE = jclass("java.lang.NumberFormatException")

    def caught():
        try:
            Integer.parseInt("x")
        except NFE:
            pass
    rows.append(("caught Java exception: Integer.parseInt('x')", per_op("f()", number=20000, f=caught)))
    return rows


def callback_rows():
    """Costs of Java calling Python: a Python IntPredicate filtering a Java stream, per call."""
    IntStream = t.jclass("java.util.stream.IntStream")

    class Thirds(t.dynamic_proxy(t.jclass("java.util.function.IntPredicate"))):
        def test(self, x):
            return x % 3 == 0

    p, n = Thirds(), 20000

    def sequential():
        IntStream.range(0, n).filter(p).count()

    def parallel():  # on the common pool's threads
        IntStream.range(0, n).parallel().filter(p).count()

    return [
        ("Java stream calls a Python IntPredicate (per call)", per_op("f()", number=5, f=sequential) / n),
        ("the same, parallel stream on pool threads (per call)", per_op("f()", number=1, f=parallel) / n),
    ]


def inline_proxy_rows(n=20000, nwords=2000):
    """Java calling a proxy made inline, which only Java holds while it calls it, next to the
    same call on a proxy kept in a variable."""
    IntPredicate, IntStream = t.jclass("java.util.function.IntPredicate"), t.jclass("java.util.stream.IntStream")
    Comparator, TreeSet, ArrayList = t.jclass("java.util.Comparator"), t.jclass("java.util.TreeSet"), t.jclass("java.util.ArrayList")

    class Even(t.dynamic_proxy(IntPredicate)):
        def test(self, x):
            return x % 2 == 0

    class ByLen(t.dynamic_proxy(Comparator)):
        def compare(self, a, b):
            return len(a) - len(b) or (a > b) - (a < b)

    class Counting(t.dynamic_proxy(Comparator)):
        count = 0

        def compare(self, a, b):
            Counting.count += 1
            return len(a) - len(b) or (a > b) - (a < b)

    words, x = ArrayList(), 1
    for _ in range(nwords):
        x = (x * 6364136223846793005 + 1442695040888963407) % 2 ** 64
        words.add("w%d" % (x >> 44))
    TreeSet(Counting()).addAll(words)
    compares = Counting.count
    names = dict(IntStream=IntStream, TreeSet=TreeSet, Even=Even, ByLen=ByLen, words=words, n=n, even=Even(),
                 by_len=ByLen())
    return [
        ("stream filter, IntPredicate kept in a variable (per call)",
         per_op("IntStream.range(0, n).filter(even).count()", number=5, **names) / n),
        ("stream filter, IntPredicate made inline (per call)",
         per_op("IntStream.range(0, n).filter(Even()).count()", number=5, **names) / n),
        ("TreeSet(c).addAll(words), Comparator kept in a variable (per compare)",
         per_op("TreeSet(by_len).addAll(words)", number=5, **names) / compares),
        ("TreeSet(ByLen()).addAll(words), Comparator made inline (per compare)",
         per_op("TreeSet(ByLen()).addAll(words)", number=5, **names) / compares),
    ]


class PlainTask(object):
    def __init__(self):
        self.v = 1


def attribute_rows():
    """Attribute access that needs no Java member, each next to the same statement on a plain
    Python object (or class) in this run: misses are asked of Java once per class."""
    ArrayList = t.jclass("java.util.ArrayList")
    Callable = t.jclass("java.util.concurrent.Callable")

    class Task(t.dynamic_proxy(Callable)):
        def __init__(self):
            super(Task, self).__init__()
            self.v = 1

        def call(self):
            return self.v

    ours = dict(o=Task(), lst=ArrayList(), C=ArrayList)
    plain = dict(o=PlainTask(), lst=PlainTask(), C=PlainTask)
    cases = [
        ("proxy's own attribute: o.v", "o.v"),
        ("proxy's own attribute: o.v = 2", "o.v = 2"),
        ("miss on a wrapper: getattr(lst, 'nope', None)", "getattr(lst, 'nope', None)"),
        ("miss on a class: getattr(ArrayList, 'nope', None)", "getattr(C, 'nope', None)"),
        ("interface static: getattr(ArrayList, 'of', None)", "getattr(C, 'of', None)"),
    ]
    rows = []
    for label, stmt in cases:
        ns, floor = per_op(stmt, **ours), per_op(stmt, **plain)
        rows.append(("%s [plain %.1f ns, x%.1f]" % (label, floor, ns / floor), ns))
    return rows


def stream_rows(n=20000):
    """A parallel Java stream calling a proxy that reads its own attribute, against a stateless
    proxy, in ns per element."""
    IntPredicate = t.jclass("java.util.function.IntPredicate")
    IntStream = t.jclass("java.util.stream.IntStream")

    class Stateless(t.dynamic_proxy(IntPredicate)):
        def test(self, v):
            return v % 7 == 0

    class Stateful(t.dynamic_proxy(IntPredicate)):
        def __init__(self):
            super(Stateful, self).__init__()
            self.k = 7

        def test(self, v):
            return v % self.k == 0

    def cost(p):
        return per_op("IntStream.range(0, n).parallel().filter(p).count()", number=1, IntStream=IntStream, n=n,
                      p=p) / n
    floor, ns = cost(Stateless()), cost(Stateful())
    return [("parallel stream, proxy reads self.k [stateless %.1f ns, x%.2f]" % (floor, ns / floor), ns)]


def main():
    t.tarnwick_init()
    env = t.TWKEnv()
    null = t.GlobalRef()
    rows = [
        ("TWKEnv() (attached thread)", per_op("TWKEnv()", TWKEnv=t.TWKEnv)),
        ("null holder == None", per_op("null == None", null=null)),
        ("hash(null holder)", per_op("hash(null)", null=null)),
        ("jni_sig('[[Ljava.lang.String;')", per_op("jni_sig(s)", jni_sig=t.jni_sig, s="[[Ljava.lang.String;")),
        ("native_str(b'abc')", per_op("native_str(b)", native_str=t.native_str, b=b"abc")),
    ]
    rows.extend(java_call_rows(env))
    rows.extend(object_model_rows())
    rows.extend(callback_rows())
    rows.extend(inline_proxy_rows())
    rows.extend(attribute_rows())
    rows.extend(stream_rows())

    def thread_start():
        th = threading.Thread(target=t.TWKEnv)
        th.start()
        th.join()

    rows.append(("thread start + attach + detach", per_op("f()", number=2000, f=thread_start)))
    width = max(len(name) for name, _ in rows)
    print("Python %s" % sys.version.split()[0])
    for name, ns in rows:
        print("%-*s %10.1f ns" % (width, name, ns))


if __name__ == "__main__":
    main()
