"""The release package made from the build, as a player gets it: unpacked by unzip into an empty
folder, the launcher in it runs in package mode, sets the demo's dump up with the package's own
Python and tools, and then updates itself from a newer package made the same way, served by the
launcher tests' HTTPS server. The set-up's outside tools are our stand-in (standin.py).

Environment: QORN_SOURCE_DIR, QORN_BUILD_DIR, QORN_DEMO_RUN (the demo's run folder with its
exefs and romfs), QORN_HTTPS_RIG, QORN_PYTHON."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_package  # noqa: E402

SOURCE = os.environ["QORN_SOURCE_DIR"]
BUILD = os.environ["QORN_BUILD_DIR"]
DEMO = os.environ["QORN_DEMO_RUN"]
STANDIN = os.path.join(SOURCE, "tools", "setup_standin", "standin.py")
MODULES = ["main", "sdk", "subsdk0", "subsdk1", "subsdk2", "rtld"]


def version():
    with open(os.path.join(SOURCE, "VERSION"), encoding="ascii") as f:
        return f.read().strip()


def main_build_id(nso):
    # The NSO header's module id (offset 0x40); its first 20 bytes are the build id.
    with open(nso, "rb") as f:
        return f.read(0x60)[0x40:0x54].hex().upper()


def standin_tools(folder, marker, extra=None):
    """The set-up's outside tools as our stand-in provides them."""
    for rel in ("build/qorn_build.py", "shaders/extract_corpus.py", "shaders/lighting_edit.py",
                "spirv_harness/spirv_harness"):
        os.makedirs(os.path.dirname(os.path.join(folder, rel)), exist_ok=True)
        shutil.copy(STANDIN, os.path.join(folder, rel))
    os.chmod(os.path.join(folder, "spirv_harness/spirv_harness"), 0o755)
    with open(os.path.join(folder, "build/dump_hashes.json"), "w") as f:
        json.dump({"main_build_id": main_build_id(os.path.join(DEMO, "exefs", "main")), "version": "1.0.0"}, f)
    with open(os.path.join(folder, "build/notes.txt"), "w") as f:
        f.write(marker)
    if extra:
        with open(os.path.join(folder, extra), "w") as f:
            f.write("only in " + marker)
    return folder


def unzip(archive, into):
    os.makedirs(into)
    subprocess.run(["unzip", "-q", archive, "-d", into], check=True)
    return into


class Bridge:
    """The launcher with its browser bridge and no window; commands over HTTP."""

    def __init__(self, exe, env, out):
        self.out = out
        self.out_file = open(out, "w")
        self.proc = subprocess.Popen([exe, "--browser-bridge", "--no-window"], stdout=self.out_file,
                                     stderr=subprocess.STDOUT, env=env, cwd=os.path.dirname(exe))
        deadline = time.monotonic() + 60
        while True:
            found = re.search(r"browser bridge: (http://127\.0\.0\.1:\d+)/\?token=([0-9a-f]{64})\n", self.log())
            if found:
                self.base, self.token = found.groups()
                return
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the launcher did not start its bridge:\n" + self.log())
            time.sleep(0.05)

    def log(self):
        with open(self.out, encoding="utf-8", errors="replace") as f:
            return f.read()

    def cmd(self, name, body=None):
        request = urllib.request.Request(self.base + "/cmd/" + name, data=json.dumps(body or {}).encode(),
                                         headers={"X-Tervalis-Token": self.token}, method="POST")
        try:
            with urllib.request.urlopen(request, timeout=120) as answer:
                return json.loads(answer.read())
        except urllib.error.HTTPError as e:
            raise AssertionError("%s answered %d: %s" % (name, e.code, e.read().decode()))

    def wait(self, name, state=lambda s: s["state"]):
        while True:
            status = self.cmd(name)
            if state(status) != "running":
                return status
            time.sleep(0.1)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)
        self.out_file.close()


class ReleasePackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="package_test_")
        cls.old_tools = standin_tools(os.path.join(cls.tmp, "tools-old"), "old", extra="shaders/old-only.txt")
        cls.new_tools = standin_tools(os.path.join(cls.tmp, "tools-new"), "new")
        python = os.environ["QORN_PYTHON"]
        cls.old_zip, _ = make_package.make_package(BUILD, cls.old_tools, os.path.join(cls.tmp, "old"), python)
        cls.new_zip, cls.new_digest = make_package.make_package(BUILD, cls.new_tools, os.path.join(cls.tmp, "new"),
                                                                python)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def folder(self, name):
        path = os.path.join(self.tmp, name)
        shutil.rmtree(path, ignore_errors=True)
        return path

    def test_the_package_has_the_layout_the_self_update_checks(self):
        name = "Tervalis-%s-linux-x64.zip" % version()
        self.assertEqual(os.path.basename(self.new_zip), name)
        listed = subprocess.run(["unzip", "-Z1", self.new_zip], capture_output=True, text=True, check=True)
        entries = listed.stdout.split()
        top = "Tervalis-%s/" % version()
        self.assertEqual({e.split("/")[0] + "/" for e in entries}, {top})
        self.assertEqual(entries[0], top, "the top folder has its own entry")
        for rel in ("Tervalis-launcher", "libqorn_rt.so", "tools/build/qorn_build.py", "tools/build/dump_hashes.json",
                    "tools/python/bin/python3", "tools/python/pyvenv.cfg", "tools/spirv_harness/spirv_harness",
                    "tools/shaders/extract_corpus.py", "tools/shaders/lighting_edit.py"):
            self.assertIn(top + rel, entries)
        with open(self.new_zip + ".sha256") as f:
            self.assertEqual(f.read(), "%s  %s\n" % (self.new_digest, name))
        self.assertEqual(subprocess.run(["sha256sum", self.new_zip], capture_output=True, text=True).stdout[:64],
                         self.new_digest)

        root = os.path.join(unzip(self.new_zip, self.folder("layout")), top)
        # Nothing of the machine that made it: no scratch folder of the packager, no source path.
        with open(os.path.join(root, "tools/python/pyvenv.cfg"), encoding="utf-8") as f:
            cfg = f.read()
        self.assertNotIn(os.path.dirname(self.new_zip), cfg)
        self.assertIn("home = ", cfg)
        for rel in ("Tervalis-launcher", "libqorn_rt.so"):
            strings = subprocess.run(["strings", "-a", os.path.join(root, rel)], capture_output=True, text=True,
                                     check=True).stdout
            self.assertNotIn(SOURCE, strings, rel)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "PYTHONPATH")}
        env["XDG_CONFIG_HOME"] = self.folder("layout-home")
        got = subprocess.run([os.path.join(root, "Tervalis-launcher"), "--report"], capture_output=True, text=True,
                             env=env, timeout=60)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertTrue(got.stdout.startswith("Tervalis-launcher %s (" % version()), got.stdout)
        self.assertIn("mode           release package\n", got.stdout)
        self.assertIn("repository     %s\n" % root.rstrip("/"), got.stdout)
        # The package's Python, isolated as the set-up runs it, imports the build's dwix.
        probe = subprocess.run([os.path.join(root, "tools/python/bin/python3"), "-I", "-c",
                                "import dwix, sys; print(dwix.__version__, sys.prefix)"],
                               capture_output=True, text=True, env=env, cwd="/", timeout=60)
        self.assertEqual(probe.returncode, 0, probe.stderr)
        self.assertEqual(probe.stdout, "%s %s\n" % (version(), os.path.join(root, "tools/python")))

    def test_what_the_step_refuses(self):
        # A Windows build (the mingw toolchain) has no launcher and no dwix: no package, said so.
        win = self.folder("build-win")
        os.makedirs(os.path.join(win, "generated"))
        os.makedirs(os.path.join(win, "runtime"))
        with open(os.path.join(win, "CMakeCache.txt"), "w") as f:
            f.write("CMAKE_TOOLCHAIN_FILE:FILEPATH=/src/cmake/mingw-w64-x86_64.cmake\n")
        shutil.copy(os.path.join(BUILD, "generated", "qorn_version.h"), os.path.join(win, "generated"))
        open(os.path.join(win, "runtime", "qorn_rt.dll"), "w").close()
        cases = [
            (win, self.new_tools, "no Windows package: the Windows build %s lacks launcher/Tervalis-launcher.exe, "
                                  "python/dwix/dwix*.pyd" % win),
            (BUILD, "", "the set-up's tools are not part of this repository: pass --setup-tools DIR"),
            (BUILD, self.folder("empty-tools"), "lacks build/qorn_build.py, build/dump_hashes.json"),
        ]
        for build, tools, message in cases:
            with self.assertRaises(make_package.PackageError) as refused:
                make_package.make_package(build, tools, self.folder("refused"), os.environ["QORN_PYTHON"])
            self.assertIn(message, str(refused.exception))
            self.assertFalse(os.path.exists(os.path.join(self.tmp, "refused")))

    def test_the_unpacked_launcher_sets_up_the_game_and_updates_itself(self):
        top = "Tervalis-%s" % version()
        launcher = os.path.join(unzip(self.old_zip, self.folder("player")), top)
        dump = self.folder("dump")
        shutil.copytree(os.path.join(DEMO, "exefs"), os.path.join(dump, "exefs"))
        shutil.copytree(os.path.join(DEMO, "romfs"), os.path.join(dump, "romfs"))
        romfs_files = sum(len(files) for _, _, files in os.walk(os.path.join(dump, "romfs")))
        home = self.folder("home")
        os.makedirs(os.path.join(home, "com.tervalis.launcher"))
        with open(os.path.join(home, "com.tervalis.launcher", "launcher.json"), "w") as f:
            json.dump({"dump_dir": dump, "skip_update_check": True}, f)

        rig_dir = self.folder("rig")
        os.makedirs(rig_dir)
        # The rig serves until its standard input ends.
        rig = subprocess.Popen([sys.executable, os.environ["QORN_HTTPS_RIG"], "--dir", rig_dir],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (rig.stdin.close(), rig.wait(), rig.stdout.close()))
        port = rig.stdout.readline().split()[1]
        base = "https://127.0.0.1:" + port
        asset = os.path.basename(self.new_zip)
        release = {"tag_name": "v" + version(), "name": top, "html_url": base + "/page",
                   "assets": [{"name": asset, "browser_download_url": base + "/dl/" + asset,
                               "size": os.path.getsize(self.new_zip), "digest": "sha256:" + self.new_digest}]}
        with open(os.path.join(rig_dir, "routes.tmp"), "w") as f:
            json.dump({"/repos/owner/repo/releases/latest": {"body": json.dumps(release)},
                       "/dl/" + asset: {"file": self.new_zip}}, f)
        os.replace(os.path.join(rig_dir, "routes.tmp"), os.path.join(rig_dir, "routes.json"))

        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "PYTHONPATH", "STANDIN_LOG", "STANDIN_PLAN", "VULKAN_SDK")}
        env.update(XDG_CONFIG_HOME=home, CURL_CA_BUNDLE=os.path.join(rig_dir, "ca.pem"), TERVALIS_RELEASE_API=base,
                   TERVALIS_RELEASE_OWNER="owner", TERVALIS_RELEASE_REPO="repo", QORN_BUILD_CPU="compat",
                   QORN_LAUNCHER_PRETEND_VERSION="0.0.1", ZELK_FS_ROMFS_FILES=str(romfs_files),
                   TMPDIR=self.folder("launcher-tmp"))
        os.makedirs(env["TMPDIR"])
        bridge = Bridge(os.path.join(launcher, "Tervalis-launcher"), env, os.path.join(self.tmp, "launcher.out"))
        self.addCleanup(lambda: bridge.proc.poll() is None and bridge.stop())

        overview = bridge.cmd("get_overview")
        self.assertTrue(overview["repo_ok"], overview)
        self.assertEqual(overview["game_dir"], launcher)
        steps = bridge.cmd("setup_status")
        self.assertEqual([s["id"] for s in steps["steps"]], ["build", "shaders", "ini"], steps)
        bridge.cmd("start_setup")
        status = bridge.wait("setup_status", lambda s: s["progress"]["state"])
        self.assertEqual(status["progress"]["state"], "done", json.dumps(status) + "\n" + bridge.log())
        self.assertTrue(status["package"])
        self.assertTrue(all(s["state"] == "done" for s in status["steps"]), status)
        for made in ("Tervalis", "Tervalis.ini", "build/done.json", "setup.log"):
            self.assertTrue(os.path.isfile(os.path.join(launcher, made)), made)

        check = bridge.cmd("check_update")
        self.assertEqual((check["package"], check["newer"], check["latest"]["asset_name"]), (True, True, asset), check)
        bridge.cmd("start_update", {"release": check["latest"]})
        status = bridge.wait("update_status")
        self.assertEqual(status["state"], "done", json.dumps(status) + "\n" + bridge.log())
        self.assertEqual((status["rebuild"], status["rebuild_reason"]), (False, "up to date"))
        bridge.stop()

        new_root = os.path.join(unzip(self.new_zip, self.folder("fresh")), top)
        for rel in ("Tervalis-launcher", "libqorn_rt.so", "tools/build/notes.txt", "tools/python/bin/python3"):
            self.assertEqual(subprocess.run(["cmp", "-s", os.path.join(new_root, rel), os.path.join(launcher, rel)]
                                            ).returncode, 0, rel)
        self.assertFalse(os.path.exists(os.path.join(launcher, "tools/shaders/old-only.txt")))
        with open(os.path.join(launcher, "update/old/tools/build/notes.txt")) as f:
            self.assertEqual(f.read(), "old")
        self.assertTrue(os.path.isfile(os.path.join(launcher, "update/old/tools/shaders/old-only.txt")))
        # What the set-up made stays; the swapped-in Python still finds its dwix.
        self.assertTrue(os.path.isfile(os.path.join(launcher, "Tervalis")))
        probe = subprocess.run([os.path.join(launcher, "tools/python/bin/python3"), "-I", "-c", "import dwix"],
                               capture_output=True, text=True, env=env, timeout=60)
        self.assertEqual(probe.returncode, 0, probe.stderr)

        # The restarted launcher clears what the update left and still counts the game as set up.
        again = Bridge(os.path.join(launcher, "Tervalis-launcher"), env, os.path.join(self.tmp, "launcher2.out"))
        self.addCleanup(lambda: again.proc.poll() is None and again.stop())
        self.assertFalse(os.path.exists(os.path.join(launcher, "update")))
        # The game stays built; the new package's lighting-edit script makes the set-up redo the edit.
        steps = {s["id"]: s["state"] for s in again.cmd("setup_status")["steps"]}
        self.assertEqual(steps, {"build": "done", "shaders": "todo", "ini": "done"})
        again.stop()


if __name__ == "__main__":
    unittest.main()
