"""cmake --install puts the runtime's shared library and public headers, the launcher and dwix
under the prefix, and nothing of the tests (the static runtime stays in the build); the programs
come as the release package ships them (no debug sections, symbols kept); the installed launcher
says what it is; a program built against the installed headers links the installed library.

Environment: QORN_BUILD_DIR, QORN_SOURCE_DIR, QORN_PYTHON, QORN_PYTHONDIR (dwix's folder under
the prefix), CXX."""
import os
import subprocess
import tempfile
import unittest

BUILD = os.environ["QORN_BUILD_DIR"]


class Install(unittest.TestCase):
    def test_the_prefix_holds_the_deliverables(self):
        with tempfile.TemporaryDirectory() as prefix:
            done = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            files = sorted(os.path.relpath(os.path.join(root, f), prefix)
                           for root, _, names in os.walk(prefix) for f in names)
            dwix = [f for f in files if f.startswith(os.environ["QORN_PYTHONDIR"] + "/dwix")]
            self.assertEqual(len(dwix), 1, files)
            self.assertEqual(files, sorted(["bin/Tervalis-launcher", "include/qorn/entry.h", "include/qorn/mod_api.h",
                                            "include/velorecomp/ctx", "lib/libqorn_rt.so"] + dwix))

            for rel in ["bin/Tervalis-launcher", "lib/libqorn_rt.so"] + dwix:
                sections = subprocess.run(["readelf", "-S", "-W", os.path.join(prefix, rel)], capture_output=True,
                                          text=True, check=True).stdout
                self.assertFalse(" .debug_info" in sections, rel + " keeps its debug sections")
                self.assertTrue(" .symtab" in sections, rel + " lost its symbols")

            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "PYTHONPATH")}
            env["XDG_CONFIG_HOME"] = os.path.join(prefix, "home")
            launcher = subprocess.run([os.path.join(prefix, "bin/Tervalis-launcher"), "--report"],
                                      capture_output=True, text=True, env=env, timeout=30)
            self.assertEqual(launcher.returncode, 0, launcher.stderr)
            self.assertIn("mode           installed in %s\n" % prefix, launcher.stdout)
            self.assertIn("runtime        %s\n" % os.path.join(prefix, "lib/libqorn_rt.so"), launcher.stdout)
            module = subprocess.run([os.environ["QORN_PYTHON"], "-c", "import dwix; print(dwix.__file__)"],
                                    capture_output=True, text=True, timeout=30, cwd=prefix,
                                    env=dict(env, PYTHONPATH=os.path.join(prefix, os.environ["QORN_PYTHONDIR"])))
            self.assertEqual(module.stdout.strip(), os.path.join(prefix, dwix[0]), module.stderr)

            # A game executable's side of the entry, against the installed files only.
            source = os.path.join(prefix, "exe.cpp")
            with open(source, "w") as f:
                f.write("#include <qorn/entry.h>\n#include <qorn/mod_api.h>\n"
                        "int main(int argc, char** argv) { return argc > 99 ? "
                        "qorn_rt_main(argc, argv, nullptr) : static_cast<int>(sizeof(ExeDescriptor) > 0) - 1; }\n")
            exe = os.path.join(prefix, "exe")
            built = subprocess.run([os.environ.get("CXX", "c++"), "-std=c++20", "-Wall",
                                    "-I", os.path.join(prefix, "include"), source, "-o", exe,
                                    "-L", os.path.join(prefix, "lib"), "-lqorn_rt",
                                    "-Wl,-rpath," + os.path.join(prefix, "lib")], capture_output=True, text=True)
            self.assertEqual(built.returncode, 0, built.stderr)
            ran = subprocess.run([exe], capture_output=True, text=True, env=env, timeout=30)
            self.assertEqual(ran.returncode, 0, ran.stderr)


if __name__ == "__main__":
    unittest.main()
