"""The source folder installs as an ordinary package with pip, offline, and the installed
module works."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import support


class PipInstall(unittest.TestCase):
    def test_install_into_a_target_folder(self):
        with tempfile.TemporaryDirectory() as tmp:
            # A copy keeps setuptools' build folders out of the source tree.
            src = os.path.join(tmp, "dwix")
            shutil.copytree(support.SOURCE_DIR, src, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
            site = os.path.join(tmp, "site")
            env = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_CACHE_DIR="1")
            env.pop("PYTHONPATH", None)
            built = subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-build-isolation",
                                    "--no-index", "--no-deps", "--target", site, src],
                                   capture_output=True, text=True, env=env, timeout=150)
            self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
            check = subprocess.run([sys.executable, "-c",
                                    "import dwix, sys; sys.stdout.buffer.write(dwix.compress(b'abc' * 1000)); "
                                    "print(dwix.__file__, file=sys.stderr)"],
                                   capture_output=True, env=dict(env, PYTHONPATH=site), cwd=tmp, timeout=30)
            self.assertEqual(check.returncode, 0, check.stderr)
            self.assertTrue(check.stderr.decode().startswith(site), check.stderr)
            self.assertEqual(support.zstd_decompress(check.stdout), b"abc" * 1000)


if __name__ == "__main__":
    unittest.main()
