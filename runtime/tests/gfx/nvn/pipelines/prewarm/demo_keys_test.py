#!/usr/bin/env python3
"""The demo title's pipelines from one run to the next, in a copy of its run folder as a player
starts a game: a play run records the key of every pipeline its draws built, the build run the
launcher starts before play builds those keys into the pipeline cache, and the next play run
builds them ahead at start-up so that its draws take them instead of compiling. The files are
read with read_lists.py (struct), the code keys are the sha1sum of the draw area's shaders."""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

EXE, RUN_DIR, SHADER_DIR, READER = (os.path.abspath(a) for a in sys.argv[1:5])
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def code_key(name):
    return int(hashlib.sha1(open(os.path.join(SHADER_DIR, name), "rb").read()).hexdigest()[:16], 16)


def read(kind, path):
    return json.loads(subprocess.check_output([sys.executable, READER, kind, path], text=True))


def run(folder, args):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ZELK_", "QORN_", "DEMO_"))}
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env["QORN_NO_MSGBOX"] = "1"
    # No time limit: how long a run takes depends on the machine's load; ctest's timeout bounds
    # the test, and ends the title with it.
    p = subprocess.run([EXE] + args, cwd=folder, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    return p.returncode, p.stdout


def log_lines(path):
    # Without the "[time level thread]" prefix.
    return [re.sub(r"^\[[^]]*\] ", "", l) for l in open(path, errors="replace").read().splitlines()]


def line_with(lines, prefix):
    return next((l for l in lines if l.startswith(prefix)), "")


def status(path):
    return dict(l.partition(": ")[::2] for l in open(path).read().splitlines())


BUILD = ["--build-pipelines", "--status", "pipeline_build.txt", "--log", "pipeline_build.log"]


def main():
    folder = tempfile.mkdtemp(prefix="zelk_demo_keys_")
    try:
        # The build's shader records only, not the pack a run in the build folder leaves there.
        for part in ("Tervalis.ini", "exefs", "romfs", os.path.join("shader_cache", "spirv")):
            src = os.path.join(RUN_DIR, part)
            os.makedirs(os.path.dirname(os.path.join(folder, part)), exist_ok=True)
            (shutil.copytree if os.path.isdir(src) else shutil.copy)(src, os.path.join(folder, part))
        # The copy's INI without the demo's wall-clock deadline (exit 124 on a loaded machine).
        ini = os.path.join(folder, "Tervalis.ini")
        text = open(ini).read()
        open(ini, "w").write(re.sub(r"(?m)^max_seconds = .*$", "max_seconds = 0", text))
        keys = os.path.join(folder, "pipeline_keys.bin")
        draw = (code_key("draw.vert"), code_key("draw.frag"))

        # A first play: nothing is recorded yet; every pipeline a draw builds is recorded.
        code, _ = run(folder, ["--headless"])
        log = log_lines(os.path.join(folder, "zelk.log"))
        check(code == 0, "first play exit %s" % code)
        check(line_with(log, "nvn.prewarm: prewarm: 0 recorded pipelines from pipeline_keys.bin,") != "",
              "first play starts with no records")
        size = os.path.getsize(keys) if os.path.exists(keys) else 0
        k = (size - 16) // 304
        check(k >= 1 and size == 16 + 304 * k, "key file of %d bytes is not 16 + 304 k with k >= 1" % size)
        recorded = read("keys", keys)
        check(recorded["tail"] == 0 and len(recorded["records"]) == k, "key file records %s" % recorded)
        check(any((r["vs"], r["fs"]) == draw for r in recorded["records"]),
              "the draw area's program (%016x, %016x) is recorded: %s" % (draw + (recorded["records"],)))
        digests = sorted(r["digest"] for r in recorded["records"])
        seen = read("seen", keys + ".seen")
        check(seen["session"] == 1 and sorted(int(d) for d in seen["entries"]) == digests, "seen list %s" % seen)
        check(line_with(log, "nvn.prewarm: prewarm: %d recorded, 0 loaded, 0 queued, 0 built ahead (0 failed), 0 taken" % k) != "",
              "first play's final prewarm line")

        # The launcher's build run builds every recorded key into the cache and lists them.
        code, out = run(folder, BUILD)
        st = status(os.path.join(folder, "pipeline_build.txt"))
        blog = log_lines(os.path.join(folder, "pipeline_build.log"))
        check(code == 0 and st.get("state") == "done", "build run %s %s" % (code, st))
        check((st.get("keys"), st.get("built"), st.get("failed")) == (str(k), str(k), "0"), "build run counts %s" % st)
        check(re.search(r"^build-pipelines: start keys=%d total=%d threads=\d+$" % (k, k), out, re.M) is not None,
              "build start line %r" % out)
        check(re.search(r"^build-pipelines: done built=%d failed=0 total=%d seconds=" % (k, k), out, re.M) is not None,
              "build summary line %r" % out)
        check(line_with(blog, "nvn.prewarm: pipeline build: %d of %d recorded keys to build on" % (k, k)) != "",
              "build log line")
        built = read("built", keys + ".built")
        check(built["digests"] == digests, "built list %s against %s" % (built["digests"], digests))
        check(built["identity"].startswith("10005:0000:76616c2d257300000000000000000000 driver=1 "),
              "built identity %s" % built["identity"])
        check(built["cache_size"] == os.path.getsize(os.path.join(folder, "pipeline_cache.bin")), "built cache size")

        # The next play builds the recorded pipelines ahead and its draws take them; nothing new is
        # recorded.
        before = open(keys, "rb").read()
        code, _ = run(folder, ["--headless"])
        log = log_lines(os.path.join(folder, "zelk.log"))
        check(code == 0, "second play exit %s" % code)
        check(line_with(log, "nvn.prewarm: prewarm: %d recorded pipelines from pipeline_keys.bin," % k) != "",
              "second play loads the records")
        final = line_with(log, "nvn.prewarm: prewarm: 0 recorded, ")
        m = re.match(r"nvn\.prewarm: prewarm: 0 recorded, (\d+) loaded, (\d+) queued, (\d+) built ahead \((\d+) failed\), "
                     r"(\d+) taken \(\d+ waited [\d.]+ ms\), (\d+) linked from parts while building, (\d+) taken over by a draw$", final)
        check(m is not None, "second play's final prewarm line: %s" % [l for l in log if "prewarm: " in l])
        if m:
            loaded, queued, built_ahead, failed, taken, linked, taken_over = (int(g) for g in m.groups())
            check((loaded, queued, failed) == (k, k, 0), "second play loads and queues every record: %s" % final)
            # A draw takes each pipeline (after waiting for its build, or linking from parts
            # meanwhile), unless it came before a worker started on it: then the draw builds it
            # itself. Which one depends on timing; every key is used one of these ways.
            check(taken + linked + taken_over == k and built_ahead >= taken, "second play's draws and the prewarm: %s" % final)
        check(open(keys, "rb").read() == before, "the second play recorded nothing new")
        check(read("seen", keys + ".seen")["session"] == 2, "second session in the seen list")

        # A second build run has nothing to do.
        code, out = run(folder, BUILD)
        st = status(os.path.join(folder, "pipeline_build.txt"))
        check(code == 0 and st.get("state") == "ready", "second build run %s %s" % (code, st))
        check(st.get("message") == "every recorded pipeline is already built for this GPU and driver",
              "second build message %s" % st.get("message"))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("failures:", len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
