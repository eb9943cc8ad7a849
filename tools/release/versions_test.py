"""Every deliverable reports the project's one version (VERSION) and the commit it was built
from, and both programs answer --help, -h and --version without a display.

Environment: QORN_SOURCE_DIR, QORN_RUNTIME_PROGRAM (a program that hands over to the runtime),
QORN_LAUNCHER, QORN_DWIX_DIR (the built module's folder), QORN_PYTHON."""
import os
import subprocess
import unittest

SOURCE = os.environ["QORN_SOURCE_DIR"]
NO_DISPLAY = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "PYTHONPATH")}


def expected_figure():
    with open(os.path.join(SOURCE, "VERSION"), encoding="ascii") as f:
        version = f.read().strip()
    top = subprocess.run(["git", "-C", SOURCE, "rev-parse", "--show-toplevel"], capture_output=True, text=True)
    if top.returncode == 0 and os.path.realpath(top.stdout.strip()) == os.path.realpath(SOURCE):
        head = subprocess.run(["git", "-C", SOURCE, "rev-parse", "--short=10", "HEAD"], capture_output=True,
                              text=True, check=True).stdout.strip()
        return version, "%s (git %s)" % (version, head)
    return version, "%s (unknown revision)" % version


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, env=NO_DISPLAY, timeout=60, **kw)


class OneVersion(unittest.TestCase):
    def test_every_deliverable_reports_the_one_figure(self):
        version, figure = expected_figure()
        runtime = run([os.environ["QORN_RUNTIME_PROGRAM"], "--version"])
        self.assertEqual(runtime.returncode, 0, runtime.stderr)
        # The runtime's line among the title's own.
        self.assertIn("Tervalis %s\n" % figure, runtime.stdout)
        launcher = run([os.environ["QORN_LAUNCHER"], "--version"])
        self.assertEqual((launcher.returncode, launcher.stdout), (0, "Tervalis-launcher %s\n" % figure))
        dwix = run([os.environ["QORN_PYTHON"], "-c", "import dwix; print(dwix.__version__)"],
                   cwd=os.environ["QORN_DWIX_DIR"])
        self.assertEqual((dwix.returncode, dwix.stdout), (0, version + "\n"), dwix.stderr)


class HelpWithoutDisplay(unittest.TestCase):
    def test_both_programs_print_usage_and_version_and_exit_0(self):
        _, figure = expected_figure()
        programs = [
            (os.environ["QORN_RUNTIME_PROGRAM"], "Tervalis " + figure,
             ["usage: ", "--headless", "--exefs", "--romfs", "--build-pipelines", "exit codes"]),
            (os.environ["QORN_LAUNCHER"], "Tervalis-launcher " + figure,
             ["usage: Tervalis-launcher", "--prepare --game", "--report"]),
        ]
        for program, first, words in programs:
            for flag in ("--help", "-h"):
                got = run([program, flag])
                name = "%s %s" % (os.path.basename(program), flag)
                self.assertEqual(got.returncode, 0, name + ": " + got.stderr)
                self.assertIn(first + "\n", got.stdout, name)
                for word in words:
                    self.assertIn(word, got.stdout, name)
                self.assertNotIn("unknown argument", got.stderr, name)
                self.assertNotIn("no display", got.stderr, name)


if __name__ == "__main__":
    unittest.main()
