"""The release package made from the build, as a player gets it: unpacked by unzip into an empty
folder, the launcher in it runs in package mode, sets the demo's dump up with the package's own
Python and tools, and then updates itself from a newer package made the same way, served by the
launcher tests' HTTPS server. The set-up's outside tools are our stand-in (standin.py).

The package is also tried as a new player would: unpacked into folders whose names the loader or
Tervalis.ini cannot take as they stand, started with a clean environment (HOME, PATH, DISPLAY and
XDG_RUNTIME_DIR alone), prepared with --prepare and played through the bridge with a game linked
by -lqorn_rt and no run path; and with two launchers on one game, with its runtime gone and when
it was extracted in part.

Environment: QORN_SOURCE_DIR, QORN_BUILD_DIR, QORN_DEMO_RUN (the demo's run folder with its
exefs and romfs), QORN_HTTPS_RIG, QORN_PYTHON, QORN_LINKED_GAME (a game program linked against
the runtime by name, without a run path)."""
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


def player_env(home):
    """What the player started the launcher with: nothing but these four (env -i)."""
    return {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": ":0",
            "XDG_RUNTIME_DIR": os.path.join(home, "run")}


def shown(path):
    """A folder as the launcher's sentences show it: a line break as \\n."""
    return path.replace("\n", "\\n")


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

    def refusal(self, name, body=None):
        """The sentence a command is refused with."""
        request = urllib.request.Request(self.base + "/cmd/" + name, data=json.dumps(body or {}).encode(),
                                         headers={"X-Tervalis-Token": self.token}, method="POST")
        try:
            with urllib.request.urlopen(request, timeout=120) as answer:
                raise AssertionError("%s was not refused: %s" % (name, answer.read().decode()))
        except urllib.error.HTTPError as e:
            return json.loads(e.read())

    def play(self):
        """Presses Play and gives the record the run ended with."""
        self.cmd("play")
        return self.wait("game_status", lambda s: "running" if s["state"] in ("running", "building") else s["state"])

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


class PlayerTry(unittest.TestCase):
    """The package tried as a new player would: a player's folders, a clean environment,
    --prepare, then Play through the bridge."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="package_try_")
        tools = standin_tools(os.path.join(cls.tmp, "tools"), "try")
        cls.zip, _ = make_package.make_package(BUILD, tools, os.path.join(cls.tmp, "zip"), os.environ["QORN_PYTHON"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def player_package(self, name):
        """The new package unzipped into tmp/try/<name>/, the RomFS check off (the demo's dump is
        a few files of the game's) and a home of its own whose settings name the demo's dump."""
        where = os.path.join(self.tmp, "try", name)
        shutil.rmtree(where, ignore_errors=True)
        root = os.path.join(unzip(self.zip, where), "Tervalis-%s" % version())
        with open(os.path.join(root, "Tervalis.ini"), "w") as f:
            f.write("[fs]\nromfs_files = 0\n")
        home = os.path.join(where + ".home")
        shutil.rmtree(home, ignore_errors=True)
        self.settings(home)
        return root, home

    def settings(self, home):
        os.makedirs(os.path.join(home, ".config", "com.tervalis.launcher"))
        with open(os.path.join(home, ".config", "com.tervalis.launcher", "launcher.json"), "w") as f:
            json.dump({"dump_dir": self.player_dump(), "skip_update_check": True}, f)

    def player_dump(self):
        dump = os.path.join(self.tmp, "try", "dump")
        if not os.path.isdir(dump):
            shutil.copytree(os.path.join(DEMO, "exefs"), os.path.join(dump, "exefs"))
            shutil.copytree(os.path.join(DEMO, "romfs"), os.path.join(dump, "romfs"))
        return dump

    def run_launcher(self, root, home, *args):
        """The package's launcher with the player's environment: its exit code and output lines."""
        got = subprocess.run([os.path.join(root, "Tervalis-launcher")] + list(args), capture_output=True, text=True,
                             env=player_env(home), cwd=home, timeout=200)
        return got.returncode, [line for line in got.stdout.splitlines() if line.strip()], got.stderr

    def prepare(self, root, home):
        return self.run_launcher(root, home, "--prepare", "--game", self.player_dump())

    def bridge(self, root, home, log):
        bridge = Bridge(os.path.join(root, "Tervalis-launcher"), player_env(home), os.path.join(self.tmp, log))
        self.addCleanup(lambda: bridge.proc.poll() is None and bridge.stop())
        return bridge

    def test_a_player_s_folder_sets_up_and_plays_or_is_refused_before_any_tool(self):
        quote_with_comment = 'a double quote (") together with ";", "#" or a blank at its end'
        cases = [  # the folder the zip is unpacked into; what its path holds that Tervalis.ini cannot store
            ("Spiele \u00e4", None),
            ("a ;b", None),  # the loader splits LD_LIBRARY_PATH at ";" and ":"
            ("a :b", None),
            ('q "x ;y', quote_with_comment),
            ('q "x #y', quote_with_comment),
            ("a\nb", "a line break"),
        ]
        for name, holds in cases:
            with self.subTest(folder=name):
                root, home = self.player_package(name)
                code, out, err = self.prepare(root, home)
                if holds:
                    avoid = "no line break" if "\n" in name else "no double quote"
                    self.assertEqual(out[-1:], ["The folder %s cannot be used: its path holds %s, which Tervalis.ini "
                                                "cannot store. Extract the release package into a folder whose path "
                                                "has %s, or choose such a Run folder in Settings, Launcher."
                                                % (shown(root), holds, avoid)], err)
                    self.assertEqual(code, 1)
                    # Said before any tool ran.
                    self.assertFalse(os.path.exists(os.path.join(root, "setup.log")))
                    self.assertFalse(os.path.exists(os.path.join(root, "Tervalis")))
                    continue
                self.assertEqual((code, out[-1:]), (0, ["progress 1.000 Ready to play"]), "\n".join(out) + err)
                # The game as a set-up's build may link it: by the runtime's name, no run path.
                shutil.copy(os.environ["QORN_LINKED_GAME"], os.path.join(root, "Tervalis"))
                end = self.bridge(root, home, "try.out").play()
                self.assertEqual((end["code"], end["message"]), (0, "Tervalis exited normally."), end)

    def test_two_launchers_on_one_game_start_it_once(self):
        root, home = self.player_package("two")
        self.assertEqual(self.prepare(root, home)[0], 0)
        other = os.path.join(self.tmp, "try", "two.home2")
        shutil.rmtree(other, ignore_errors=True)
        self.settings(other)
        # A game that runs until the test lets it end, and counts its starts.
        with open(os.path.join(root, "Tervalis"), "w") as f:
            f.write("#!/bin/sh\necho $$ >> starts.txt\nwhile [ ! -e stop ]; do sleep 0.05; done\n")
        os.chmod(os.path.join(root, "Tervalis"), 0o755)
        starts = os.path.join(root, "starts.txt")
        first, second = self.bridge(root, home, "two1.out"), self.bridge(root, other, "two2.out")
        # Run first at the end: the launchers' games end, so the launchers can.
        self.addCleanup(lambda: open(os.path.join(root, "stop"), "w").close())
        first.cmd("play")
        while not os.path.exists(starts):
            time.sleep(0.05)
        running = "The game is already running in %s: close it first, then press Play again." % root
        self.assertEqual(second.refusal("play"), running)
        self.assertEqual(first.refusal("play"), "The game is already running.")
        # The game holds the lock with its launcher: it still counts once that launcher is gone.
        first.proc.kill()
        first.proc.wait()
        first.out_file.close()
        self.assertEqual(second.refusal("play"), running)
        self.assertEqual(self.bridge(root, home, "two3.out").refusal("play"), running)
        with open(starts) as f:
            self.assertEqual(len(f.read().split()), 1)
        # Once it has ended, the game starts again.
        open(os.path.join(root, "stop"), "w").close()
        while True:
            try:
                second.cmd("play")
                break
            except AssertionError as e:
                self.assertIn(running, str(e))
                time.sleep(0.05)
        end = second.wait("game_status", lambda s: "running" if s["state"] == "running" else s["state"])
        self.assertEqual(end["message"], "Tervalis exited normally.", end)
        with open(starts) as f:
            self.assertEqual(len(f.read().split()), 2)

    def test_without_its_runtime_prepare_says_what_play_says_before_any_step(self):
        for case in ("set up", "fresh"):
            with self.subTest(case=case):
                root, home = self.player_package("no-runtime-" + case.replace(" ", "-"))
                if case == "set up":
                    self.assertEqual(self.prepare(root, home)[0], 0)
                os.remove(os.path.join(root, "libqorn_rt.so"))
                why = ("The game's runtime libqorn_rt.so is missing from %s: the game cannot start without it. "
                       "Extract the release zip again so it is complete." % root)
                code, out, err = self.prepare(root, home)
                self.assertEqual((code, out), (1, [why]), err)
                if case == "fresh":
                    self.assertFalse(os.path.exists(os.path.join(root, "setup.log")), "no step ran")
                else:
                    self.assertEqual(self.bridge(root, home, "no-runtime.out").refusal("play"), why)

    def test_a_package_extracted_in_part_is_told_as_one(self):
        cases = [  # what the unzip left out; what the launcher's folder then lacks
            (["tools"], "tools/build/qorn_build.py, tools/build/dump_hashes.json, tools/python/bin/python3, "
                        "tools/spirv_harness/spirv_harness, tools/shaders/extract_corpus.py, "
                        "tools/shaders/lighting_edit.py"),
            (["tools/build/qorn_build.py", "libqorn_rt.so"], "tools/build/qorn_build.py, libqorn_rt.so"),
        ]
        for left_out, lacks in cases:
            with self.subTest(left_out=left_out):
                root, home = self.player_package("part-" + str(len(left_out)))
                for rel in left_out:
                    path = os.path.join(root, rel)
                    shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
                why = ("This release package is incomplete: %s lacks %s. Extract the release zip again so it is "
                       "complete." % (root, lacks))
                code, out, err = self.run_launcher(root, home, "--report")
                self.assertEqual(code, 0, err)
                self.assertIn("mode           release package (incomplete)", out)
                self.assertIn("repository     " + why, out)
                self.assertEqual(self.prepare(root, home)[:2], (1, [why]))


if __name__ == "__main__":
    unittest.main()
