"""The module object, its exception type, its once-per-process initialisation and its
one exported symbol."""
import inspect
import os
import pydoc
import subprocess
import sys
import textwrap
import unittest

import dwix
import support


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=dict(os.environ), timeout=60)


class ModuleObject(unittest.TestCase):
    def test_surface(self):
        self.assertEqual(dwix.__name__, "dwix")
        self.assertEqual(dwix.__doc__, "DWIX compression methods")
        public = sorted(n for n in vars(dwix) if not n.startswith("__"))
        self.assertEqual(public, ["compress", "decompress", "error"])

    def test_help_names_the_arguments_and_the_errors(self):
        self.assertEqual(str(inspect.signature(dwix.compress)), "(data, level=3, /)")
        self.assertEqual(str(inspect.signature(dwix.decompress)), "(data, /)")
        for fn, words in ((dwix.compress, ["data:", "level:", "TypeError", "OverflowError", "dwix.error"]),
                          (dwix.decompress, ["data:", "TypeError", "MemoryError", "dwix.error"])):
            text = pydoc.render_doc(fn, renderer=pydoc.plaintext)
            for word in words:
                self.assertIn(word, text, fn.__name__)
        self.assertIn("zstd", dwix.error.__doc__)

    def test_version_is_the_projects(self):
        with open(os.path.join(support.SOURCE_DIR, "..", "..", "VERSION"), encoding="ascii") as f:
            self.assertEqual(dwix.__version__, f.read().strip())

    def test_error_type(self):
        self.assertEqual(dwix.error.__bases__, (Exception,))
        self.assertEqual(dwix.error.__module__, "dwix")
        self.assertEqual(dwix.error.__qualname__, "error")
        with self.assertRaises(dwix.error) as caught:
            dwix.decompress(b"")
        self.assertIs(type(caught.exception), dwix.error)


class Initialisation(unittest.TestCase):
    def test_second_import_in_one_process_is_refused(self):
        result = run_python("""
            import sys, dwix
            first = dwix
            del sys.modules["dwix"]
            try:
                import dwix
            except ImportError as e:
                print("ImportError:", e)
            # The first module keeps working, with the same exception type.
            try:
                first.decompress(b"")
            except first.error as e:
                print("still:", e)
            print(first.decompress(first.compress(b"abc")))
        """)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            "ImportError: cannot initialize dwix module more than once",
            "still: DWIX data is invalid",
            "b'abc'",
        ])

    def test_only_the_init_function_is_exported(self):
        out = subprocess.run(["nm", "-D", "--defined-only", dwix.__file__], capture_output=True, text=True,
                             check=True).stdout
        self.assertEqual([line.split()[-1] for line in out.splitlines() if line.strip()], ["PyInit_dwix"])


if __name__ == "__main__":
    unittest.main()
