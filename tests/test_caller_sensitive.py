"""Java methods that look at the Java frame calling them (Class.forName,
Logger.getLogger, ServiceLoader.load ...), called from Python, where no Java
frame calls them: each behaves as if application code called it."""

import os
import threading
import unittest

import harness
from harness import child_lines

t = harness.start_vm()
jclass = t.jclass

Class = jclass("java.lang.Class")
ClassLoader = jclass("java.lang.ClassLoader")
ClassNotFoundException = jclass("java.lang.ClassNotFoundException")
InvocationTargetException = jclass("java.lang.reflect.InvocationTargetException")
NumberFormatException = jclass("java.lang.NumberFormatException")
IllegalArgumentException = jclass("java.lang.IllegalArgumentException")
DriverManager = jclass("java.sql.DriverManager")
Logger = jclass("java.util.logging.Logger")
ResourceBundle = jclass("java.util.ResourceBundle")
ServiceLoader = jclass("java.util.ServiceLoader")
System = jclass("java.lang.System")
Thread = jclass("java.lang.Thread")
MethodHandles = jclass("java.lang.invoke.MethodHandles")
Fields = jclass("fixtures.Fields")

INVOKER = "com.veldra.python.Invoker"


def service_names(service):
    names = []
    it = ServiceLoader.load(service).iterator()
    while it.hasNext():
        names.append(it.next().getClass().getName())
    return names


class ApplicationClassesTest(unittest.TestCase):
    def need_h2(self):
        self.assertTrue(os.path.exists(harness.LIBRARY_JARS["h2"]),
                        "%s is missing: apt-get install -y libh2-java" % harness.LIBRARY_JARS["h2"])

    def test_class_for_name_finds_classes_of_the_class_path(self):
        self.need_h2()
        loader = ClassLoader.getSystemClassLoader()
        for name in ("org.h2.Driver", "fixtures.Greetings", "java.lang.String"):
            with self.subTest(name=name):
                self.assertEqual(Class.forName(name).getName(), name)
                self.assertEqual(Class.forName(name, False, loader).getName(), name)

    def test_missing_class_raises_the_original_exception(self):
        with self.assertRaises(ClassNotFoundException) as caught:
            Class.forName("no.Such")
        self.assertIs(type(caught.exception), ClassNotFoundException)
        self.assertEqual(caught.exception.getMessage(), "no.Such")

    def test_jdbc_driver_and_query_round_trip(self):
        self.need_h2()
        url = "jdbc:h2:mem:caller"
        self.assertEqual(DriverManager.getDriver(url).getClass().getName(), "org.h2.Driver")
        connection = DriverManager.getConnection(url)
        try:
            connection.createStatement().execute("create table items(id int primary key, name varchar(20))")
            insert = connection.prepareStatement("insert into items values (?, ?)")
            for key, name in ((1, "one"), (2, "two")):
                insert.setInt(1, key)
                insert.setString(2, name)
                self.assertEqual(insert.executeUpdate(), 1)
            rows = connection.createStatement().executeQuery("select id, name from items order by id")
            found = []
            while rows.next():
                found.append((rows.getInt(1), rows.getString(2)))
            self.assertEqual(found, [(1, "one"), (2, "two")])
        finally:
            connection.close()

    def test_service_loaders_iterate(self):
        self.need_h2()
        self.assertIn("org.h2.Driver", service_names(jclass("java.sql.Driver")))
        self.assertIn("jdk.nio.zipfs.ZipFileSystemProvider",
                      service_names(jclass("java.nio.file.spi.FileSystemProvider")))

    def test_loggers_and_resource_bundles(self):
        self.assertEqual(Logger.getLogger("x").getName(), "x")
        self.assertEqual(System.getLogger("y").getName(), "y")
        self.assertEqual(ResourceBundle.getBundle("fixtures.Greetings").getString("hello"), "hi")

    def test_lookup_is_for_the_invoker_of_the_application_loader(self):
        lookup_class = MethodHandles.lookup().lookupClass()
        self.assertEqual(lookup_class.getName(), INVOKER)
        self.assertTrue(lookup_class.getClassLoader().equals(ClassLoader.getSystemClassLoader()))

    def test_from_another_python_thread(self):
        self.need_h2()
        results = []

        def work():
            try:
                results.append(Class.forName("org.h2.Driver").getName())
                results.append(Logger.getLogger("z").getName())
            except BaseException as e:  # reported by the main thread
                results.append(e)

        thread = threading.Thread(target=work)
        thread.start()
        thread.join()
        self.assertEqual(results, ["org.h2.Driver", "z"])


class CallPathTest(unittest.TestCase):
    def test_primitive_arguments_and_results_convert_as_direct_calls(self):
        # Field's typed getters and setters are caller-sensitive.
        cases = [("z", "Boolean", False, "false"), ("b", "Byte", -7, "-7"), ("c", "Char", "q", "q"),
                 ("s", "Short", -300, "-300"), ("i", "Int", 123456, "123456"),
                 ("j", "Long", -2 ** 40, str(-2 ** 40)), ("f", "Float", 1.5, "1.5"),
                 ("d", "Double", -0.125, "-0.125")]
        klass = Fields().getClass()
        for name, suffix, value, shown in cases:
            with self.subTest(field=name):
                obj = Fields()
                field = klass.getField(name)
                got = getattr(field, "get" + suffix)(obj)
                direct = getattr(obj, name)
                self.assertEqual((type(got), got), (type(direct), direct))
                self.assertIsNone(getattr(field, "set" + suffix)(obj, value))
                self.assertEqual(obj.show(name), shown)
                self.assertEqual(getattr(field, "get" + suffix)(obj), value)

    def test_method_invoke_keeps_its_own_exception(self):
        Integer = Class.forName("java.lang.Integer")
        parse = Integer.getMethod("parseInt", Class.forName("java.lang.String"))
        self.assertEqual(parse.invoke(None, "12"), 12)
        with self.assertRaises(InvocationTargetException) as caught:
            parse.invoke(None, "x")
        self.assertIsInstance(caught.exception.getCause(), NumberFormatException)
        # Reflection on a caller-sensitive method sees the same caller.
        for_name = Class.forName("java.lang.Class").getMethod("forName", Class.forName("java.lang.String"))
        self.assertEqual(for_name.invoke(None, "org.h2.Driver").getName(), "org.h2.Driver")

    def test_only_caller_sensitive_calls_run_in_an_invoker_frame(self):
        field = Fields().getClass().getField("string")
        cases = [("Field.getInt", lambda: field.getInt(Fields()), IllegalArgumentException, True),
                 ("Class.forName", lambda: Class.forName("no.Such"), ClassNotFoundException, True),
                 ("Integer.parseInt", lambda: jclass("java.lang.Integer").parseInt("x"), NumberFormatException, False)]
        for name, call, error, through_invoker in cases:
            with self.subTest(call=name):
                with self.assertRaises(error) as caught:
                    call()
                frames = [f.getClassName() for f in caught.exception.getStackTrace()]
                self.assertEqual(INVOKER in frames, through_invoker, frames)
        frames = Thread.currentThread().getStackTrace()
        self.assertTrue(len(frames) > 0)
        self.assertNotIn(INVOKER, [f.getClassName() for f in frames])

    def test_overridable_method_keeps_the_non_virtual_call(self):
        # Thread.getContextClassLoader is caller-sensitive, but a subclass
        # may override it: called through the base, the base's own runs.
        thread = jclass("fixtures.LoaderlessThread")()
        self.assertIsNone(thread.getContextClassLoader())
        self.assertTrue(Thread.getContextClassLoader(thread).equals(ClassLoader.getSystemClassLoader()))

    def test_interpreter_lock_is_released_during_the_call(self):
        # The Java thread started inside the call runs Python code: it
        # deadlocks unless the calling thread lets the interpreter lock go.
        r = harness.run_python("""
            import harness
            t = harness.start_vm()
            jclass = t.jclass
            Class = jclass("java.lang.Class")
            Runnable = jclass("java.lang.Runnable")
            ran = []

            class Task(t.dynamic_proxy(Runnable)):
                def run(self):
                    ran.append(True)

            callbacks = Class.forName("fixtures.Callbacks")
            run_on_new_thread = callbacks.getMethod("runOnNewThread", Runnable)
            print(run_on_new_thread.invoke(None, Task()), ran)
            """, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(child_lines(r.stdout), ["None [True]"])


if __name__ == "__main__":
    unittest.main()
