"""The source folder installs as an ordinary package with pip, offline, and the installed
module works and carries the project's metadata."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import support

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(support.SOURCE_DIR)))


def project_version():
    with open(os.path.join(ROOT, "VERSION"), encoding="ascii") as f:
        return f.read().strip()


def copy_tree(tmp):
    # A copy keeps setuptools' build folders out of the source tree; setup.py reads the
    # version two folders up, as in the repository.
    src = os.path.join(tmp, "python", "dwix")
    shutil.copytree(support.SOURCE_DIR, src, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    shutil.copy(os.path.join(ROOT, "VERSION"), os.path.join(tmp, "VERSION"))
    return src


ENV = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
ENV.update(PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_CACHE_DIR="1")


class PipInstall(unittest.TestCase):
    def test_install_into_a_target_folder(self):
        with tempfile.TemporaryDirectory() as tmp:
            src = copy_tree(tmp)
            site = os.path.join(tmp, "site")
            built = subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-build-isolation",
                                    "--no-index", "--no-deps", "--target", site, src],
                                   capture_output=True, text=True, env=ENV, timeout=150)
            self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
            check = subprocess.run([sys.executable, "-c",
                                    "import dwix, sys; sys.stdout.buffer.write(dwix.compress(b'abc' * 1000)); "
                                    "print(dwix.__file__, file=sys.stderr)"],
                                   capture_output=True, env=dict(ENV, PYTHONPATH=site), cwd=tmp, timeout=30)
            self.assertEqual(check.returncode, 0, check.stderr)
            self.assertTrue(check.stderr.decode().startswith(site), check.stderr)
            self.assertEqual(support.zstd_decompress(check.stdout), b"abc" * 1000)

    def test_fresh_venv_over_debians_build_tools_gets_the_metadata(self):
        # The offline way the README gives: a venv that sees Debian's setuptools and wheel.
        with tempfile.TemporaryDirectory() as tmp:
            src = copy_tree(tmp)
            venv = os.path.join(tmp, "venv")
            made = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv],
                                  capture_output=True, text=True, env=ENV, timeout=120)
            self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
            python = os.path.join(venv, "bin", "python")
            built = subprocess.run([python, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-index", src],
                                   capture_output=True, text=True, env=ENV, cwd=tmp, timeout=150)
            self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
            probe = ("import dwix, json, importlib.metadata as m; d = m.metadata('dwix'); "
                     "print(json.dumps({'version': dwix.__version__, 'file': dwix.__file__, "
                     "'meta': d['Version'], 'author': d['Author'], 'license': d['License'], "
                     "'urls': d.get_all('Project-URL'), 'classifiers': d.get_all('Classifier')}))")
            got = subprocess.run([python, "-c", probe], capture_output=True, text=True, env=ENV, cwd=tmp, timeout=30)
            self.assertEqual(got.returncode, 0, got.stderr)
            info = json.loads(got.stdout)
            self.assertTrue(info["file"].startswith(venv), info["file"])
            self.assertEqual(info["version"], project_version())
            self.assertEqual(info["meta"], project_version())
            self.assertTrue(info["author"])
            self.assertTrue(info["license"])
            self.assertTrue(info["urls"])
            self.assertIn("Programming Language :: Python :: Implementation :: CPython", info["classifiers"])


if __name__ == "__main__":
    unittest.main()
