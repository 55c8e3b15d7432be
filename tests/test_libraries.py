"""Real Java libraries used as a user would: the jar on java.config.classpath
before the VM starts, then its classes through jclass. Each runs in a child
of its own; a library that is not installed fails its test."""

import os
import textwrap
import unittest

import harness
from harness import child_lines

GUAVA = "/usr/share/java/guava.jar"
COMMONS_LANG = "/usr/share/java/commons-lang3.jar"

PRELUDE = """
import java.config
java.config.classpath.append(%r)
import harness
t = harness.start_vm()
jclass = t.jclass
"""


class LibraryTest(unittest.TestCase):
    def run_with(self, jar, code):
        if not os.path.exists(jar):
            self.fail("%s is not installed" % jar)
        r = harness.run_python(PRELUDE % jar + textwrap.dedent(code))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return child_lines(r.stdout)

    def test_guava(self):
        lines = self.run_with(GUAVA, """
            ImmutableList = jclass("com.google.common.collect.ImmutableList")
            Joiner = jclass("com.google.common.base.Joiner")
            Splitter = jclass("com.google.common.base.Splitter")
            Lists = jclass("com.google.common.collect.Lists")
            Strings = jclass("com.google.common.base.Strings")
            Preconditions = jclass("com.google.common.base.Preconditions")

            items = ImmutableList.of("a", "b", "c")
            print(items.size(), items.get(1), str(items), str(items.reverse()))
            print(isinstance(items, jclass("java.util.List")))
            print(Joiner.on(",").join(items))
            print(Joiner.on(", ").join(["x", "y"]))
            print(Joiner.on("-").skipNulls().join(["a", None, "b"]))
            parts = Splitter.on(",").trimResults().splitToList(" a, b ,c")
            print(parts.size(), str(parts))
            mutable = Lists.newArrayList("p", "q")
            mutable.add("r")
            print(str(mutable), Strings.repeat("ab", 3), Strings.isNullOrEmpty(None))
            try:
                Preconditions.checkArgument(False, "bad argument")
            except jclass("java.lang.IllegalArgumentException") as e:
                print("caught", e.getMessage())
            try:
                items.add("d")
            except jclass("java.lang.UnsupportedOperationException"):
                print("immutable")
            """)
        self.assertEqual(lines, [
            "3 b [a, b, c] [c, b, a]",
            "True",
            "a,b,c",
            "x, y",
            "a-b",
            "3 [a, b, c]",
            "[p, q, r] ababab True",
            "caught bad argument",
            "immutable",
        ])

    def test_commons_lang(self):
        lines = self.run_with(COMMONS_LANG, """
            StringUtils = jclass("org.apache.commons.lang3.StringUtils")
            print(StringUtils.capitalize("hello"), StringUtils.reverse("abc"), StringUtils.repeat("ab", 3))
            print(StringUtils.isBlank("  "), StringUtils.isBlank("x"), StringUtils.abbreviate("abcdefg", 6))
            print(StringUtils.leftPad("7", 3, "0"), StringUtils.countMatches("banana", "an"))
            print(StringUtils.capitalize(None), StringUtils.defaultString(None, "fallback"))
            """)
        self.assertEqual(lines, [
            "Hello cba ababab",
            "True False abc...",
            "007 2",
            "None fallback",
        ])


if __name__ == "__main__":
    unittest.main()
