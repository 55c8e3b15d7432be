"""Asset files: an Android application's assets (served by the stand-in
android.content classes from a zip of fixtures/assets) read, seek and tell
like read-only binary files."""

import os
import threading
import unittest

import harness

t = harness.start_vm()
from java.tarnwick import AssetFile, InvalidAssetPathError, jclass  # noqa: E402

ASSETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "assets")


def content(name):
    with open(os.path.join(ASSETS, name), "rb") as f:
        return f.read()


def java_error(name):
    return jclass(name)


class AssetCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        Context = jclass("android.content.Context")
        cls.context = Context(harness.assets_zip())
        # Streams that read and skip 3 bytes at a time and report available() as 0.
        cls.stingy = Context(harness.assets_zip(), 3)
        cls.contexts = {"plain": cls.context, "stingy": cls.stingy}

    def open(self, name, context=None):
        f = AssetFile(context or self.context, "/android_asset/" + name)
        self.addCleanup(lambda: f.stream is not None and f.close())
        return f


class Reading(AssetCase):
    def test_whole_assets(self):
        for kind, context in self.contexts.items():
            for name in ["dir/file.txt", "hello.txt", "empty.txt", "dir/sub/bytes.bin", "dir/sub/numbers.txt"]:
                with self.subTest(kind=kind, name=name):
                    f = self.open(name, context)
                    data = content(name)
                    self.assertEqual("/android_asset/" + name, f.name)
                    self.assertEqual(len(data), f.length)
                    self.assertEqual(data, f.read())
                    self.assertEqual(len(data), f.tell())
                    self.assertEqual(b"", f.read())
                    self.assertEqual(len(data), f.tell())

    def test_sizes(self):
        data = content("dir/sub/numbers.txt")
        for kind, context in self.contexts.items():
            with self.subTest(kind=kind):
                f = self.open("dir/sub/numbers.txt", context)
                self.assertEqual(b"", f.read(0))
                self.assertEqual(0, f.tell())
                self.assertEqual(data[:7], f.read(7))
                self.assertEqual(data[7:1007], f.read(1000))
                self.assertEqual(data[1007:], f.read(-1))  # negative: the rest, as Python files do
                f.seek(4990)
                # More than is left: only what is left, and nothing of the size allocated.
                self.assertEqual(data[4990:], f.read(2 ** 62))
                f.seek(10)
                self.assertEqual(data[10:], f.read(None))

    def test_size_types(self):
        f = self.open("hello.txt")
        for size in [1.5, "3", b"3"]:
            with self.subTest(size=size):
                with self.assertRaises(TypeError):
                    f.read(size)
        self.assertEqual(0, f.tell())
        self.assertEqual(b"H", f.read(True))


class Seeking(AssetCase):
    def test_whence(self):
        data = content("dir/file.txt")
        for kind, context in self.contexts.items():
            with self.subTest(kind=kind):
                f = self.open("dir/file.txt", context)
                f.read(10)
                self.assertEqual(0, f.seek(0))
                self.assertEqual(data[:4], f.read(4))
                self.assertEqual(len(data) - 5, f.seek(-5, os.SEEK_END))
                self.assertEqual(data[-5:], f.read())
                self.assertEqual(3, f.seek(3, os.SEEK_SET))
                self.assertEqual(5, f.seek(2, os.SEEK_CUR))
                self.assertEqual(data[5:9], f.read(4))
                self.assertEqual(7, f.seek(-2, os.SEEK_CUR))
                self.assertEqual(data[7:], f.read())

    def test_beyond_the_end(self):
        data = content("dir/file.txt")
        for kind, context in self.contexts.items():
            with self.subTest(kind=kind):
                f = self.open("dir/file.txt", context)
                self.assertEqual(1000, f.seek(1000))
                self.assertEqual(1000, f.tell())
                self.assertEqual(b"", f.read())
                self.assertEqual(1000, f.tell())
                self.assertEqual(2 ** 70, f.seek(2 ** 70))
                self.assertEqual(b"", f.read(5))
                self.assertEqual(len(data) - 1, f.seek(-1, os.SEEK_END))
                self.assertEqual(data[-1:], f.read())

    def test_refused_seeks_change_nothing(self):
        f = self.open("dir/file.txt", self.stingy)
        f.read(4)
        cases = [
            ((-1,), ValueError, "negative seek position -1"),
            ((-5, os.SEEK_CUR), ValueError, "negative seek position -1"),
            ((-100, os.SEEK_END), ValueError, r"negative seek position -71"),
            ((0, 3), ValueError, r"^unsupported whence: 3$"),
            ((1.5,), TypeError, "float"),
        ]
        for args, error, message in cases:
            with self.subTest(args=args):
                with self.assertRaisesRegex(error, message):
                    f.seek(*args)
                self.assertEqual(4, f.tell())
        self.assertEqual(content("dir/file.txt")[4:8], f.read(4))

    def test_defaults(self):
        self.assertEqual((os.SEEK_SET,), AssetFile.seek.__defaults__)
        self.assertEqual((None,), AssetFile.read.__defaults__)


class Lifecycle(AssetCase):
    def test_close(self):
        f = self.open("hello.txt")
        stream = f.stream
        f.read(3)
        self.assertIsNone(f.close())
        self.assertIsNone(f.stream)
        self.assertEqual(3, f.tell())
        self.assertTrue(stream.isClosed())
        for call in [f.close, f.read, lambda: f.read(0), lambda: f.seek(0), lambda: f.seek(5)]:
            with self.assertRaises(AttributeError):
                call()
        self.assertEqual(3, f.tell())

    def test_arguments(self):
        f = AssetFile(path="/android_asset/hello.txt", context=self.context)
        self.addCleanup(f.close)
        self.assertEqual(content("hello.txt"), f.read())
        for args in [(), (self.context,), (self.context, "/android_asset/hello.txt", 1)]:
            with self.subTest(args=len(args)):
                with self.assertRaises(TypeError):
                    AssetFile(*args)
        with self.assertRaises(TypeError):
            AssetFile(self.context, b"/android_asset/hello.txt")

    def test_missing_assets(self):
        FileNotFoundException = java_error("java.io.FileNotFoundException")
        # Exact entry names: "dir" is a directory entry "dir/", and a final
        # line break is part of the name.
        for name in ["nope.txt", "dir", "dir/sub", "hello.txt\n", "hel\nlo.txt", "HELLO.TXT"]:
            with self.subTest(name=name):
                with self.assertRaises(FileNotFoundException):
                    AssetFile(self.context, "/android_asset/" + name)

    def test_failed_construction_closes_the_stream(self):
        # A stream whose skip fails: construction fails after opening it.
        stream = jclass("java.io.BufferedInputStream")(jclass("java.io.PipedInputStream")())
        original = t.AssetFile_get_stream
        t.AssetFile_get_stream = lambda context, s: stream
        self.addCleanup(setattr, t, "AssetFile_get_stream", original)
        IOException = java_error("java.io.IOException")
        with self.assertRaisesRegex(IOException, "Pipe not connected"):
            AssetFile(self.context, "/android_asset/hello.txt")
        with self.assertRaisesRegex(IOException, "Stream closed"):
            stream.available()


class Paths(AssetCase):
    def test_invalid_paths(self):
        # A context that is no Java object: any Java call would fail with AttributeError.
        cases = [
            ("/android_asset/", "not an /android_asset path: '/android_asset/'"),
            ("/android_asset", "not an /android_asset path: '/android_asset'"),
            ("android_asset/x", "not an /android_asset path: 'android_asset/x'"),
            ("/android_assetx/a", "not an /android_asset path: '/android_assetx/a'"),
            ("/other/android_asset/a", "not an /android_asset path: '/other/android_asset/a'"),
            ("/android_asset//etc/passwd", "leading '/'"),
            ("/android_asset/../x", "'.' or '..' component"),
            ("/android_asset/dir/../../x", "'.' or '..' component"),
            ("/android_asset/./hello.txt", "'.' or '..' component"),
            ("/android_asset/dir/.", "'.' or '..' component"),
            ("/android_asset/dir//file.txt", "empty component"),
            ("/android_asset/dir/", "empty component"),
            ("/android_asset/dir\\file.txt", "backslash"),
            ("/android_asset/hello.txt\0", "NUL character"),
        ]
        for path, message in cases:
            with self.subTest(path=path):
                with self.assertRaises(InvalidAssetPathError) as caught:
                    AssetFile(object(), path)
                self.assertIn(message, str(caught.exception))
                self.assertIsInstance(caught.exception, ValueError)
        # Names that merely contain dots are fine.
        self.assertEqual(b"", self.open("empty.txt").read())

    def test_prefix_is_read_at_each_construction_and_matched_literally(self):
        self.addCleanup(setattr, t, "ASSET_PREFIX", t.ASSET_PREFIX)
        t.ASSET_PREFIX = "/a.sset"
        f = AssetFile(self.context, "/a.sset/hello.txt")
        self.addCleanup(f.close)
        self.assertEqual(content("hello.txt"), f.read())
        with self.assertRaisesRegex(InvalidAssetPathError, r"^not an /a\.sset path: '/aXsset/hello\.txt'$"):
            AssetFile(object(), "/aXsset/hello.txt")
        with self.assertRaisesRegex(InvalidAssetPathError, "^not an /a.sset path: '/android_asset/hello.txt'$"):
            AssetFile(object(), "/android_asset/hello.txt")


class Threads(AssetCase):
    def test_calls_from_many_threads_do_not_interleave(self):
        # Records of 5 bytes, read 3 bytes per Java call, so that every read
        # spans Java calls that release the interpreter lock. Seeks go to
        # record starts only, so every read returns one whole record.
        data = content("dir/sub/numbers.txt")
        records = {data[i:i + 5] for i in range(0, len(data), 5)}
        f = self.open("dir/sub/numbers.txt", self.stingy)
        results, errors = [], []

        def reader():
            try:
                for _ in range(150):
                    chunk = f.read(5)
                    results.append(chunk)
                    position = f.tell()
                    if position % 5 or position > len(data):
                        errors.append(("position", position))
            except Exception as e:  # reported below
                errors.append(e)

        def seeker(step):
            try:
                for i in range(150):
                    f.seek((i * step) % 1000 * 5)
            except Exception as e:
                errors.append(e)

        threads = [threading.Thread(target=reader) for _ in range(4)]
        threads += [threading.Thread(target=seeker, args=(step,)) for step in (7, 13)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        self.assertEqual([], errors)
        self.assertEqual(600, len(results))
        bad = [chunk for chunk in results if chunk and chunk not in records]
        self.assertEqual([], bad)

    def test_sequential_reads_from_many_threads(self):
        data = content("dir/sub/numbers.txt")
        f = self.open("dir/sub/numbers.txt", self.stingy)
        chunks = []

        def reader():
            while True:
                chunk = f.read(5)
                if not chunk:
                    return
                chunks.append(chunk)

        threads = [threading.Thread(target=reader) for _ in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        self.assertEqual(len(data), f.tell())
        self.assertEqual(sorted(data[i:i + 5] for i in range(0, len(data), 5)), sorted(chunks))


if __name__ == "__main__":
    unittest.main()
