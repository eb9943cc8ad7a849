#!/usr/bin/env python3
"""The build-pipelines mode end to end: the demo title started the way the launcher starts it,
on lavapipe, with a shader cache of glslang-made modules and a key file written here with
struct; the status file is polled every 200 ms as the launcher polls it."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

EXE = os.path.abspath(sys.argv[1])
VS = "#version 450\nvoid main() { vec2 p = vec2((gl_VertexIndex & 1) * 2 - 1, (gl_VertexIndex >> 1) * 2 - 1); gl_Position = vec4(p, 0, 1); }\n"
FS = "#version 450\nlayout(location = 0) out vec4 c; void main() { c = vec4(1, 0, 0, 1); }\n"
VS_KEY, FS_KEY, MISSING_KEY = 0xA1, 0xB2, 0xC3
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def record(vs, fs, n):
    state = bytearray(280)
    struct.pack_into("<I", state, 0, 37)      # colour target 0: R8G8B8A8_UNORM
    struct.pack_into("<I", state, 4, 1000 + n)  # an unused target slot: a distinct key per n
    struct.pack_into("<I", state, 32, 1)      # one colour target
    struct.pack_into("<I", state, 44, 1)      # one sample
    state[252] = 0xF                          # write mask of target 0
    state[262] = 3                            # triangle list
    return struct.pack("<QQQ", vs, fs, 0) + bytes(state)


def write_keys(path, count, missing=0):
    with open(path, "wb") as f:
        f.write(b"NXPKEYS1" + struct.pack("<II", 280, 0))
        for n in range(count):
            f.write(record(VS_KEY, FS_KEY, n))
        for n in range(missing):
            f.write(record(MISSING_KEY, FS_KEY, n))


def read_status(path):
    try:
        text = open(path).read()
    except OSError:
        return {}
    out = {}
    for line in text.splitlines():
        k, _, v = line.partition(": ")
        out[k] = v
    return out


def run(folder, args, env_extra=None, stop_when=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZELK_")}
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env.update({"ZELK_NVN_SHADER_CACHE": os.path.join(folder, "spirv")})
    env.update(env_extra or {})
    cmd = [EXE, "--build-pipelines", "--status", "pipeline_build.txt", "--log", "pipeline_build.log"] + args
    status_path = os.path.join(folder, "pipeline_build.txt")
    if os.path.exists(status_path):
        os.remove(status_path)
    p = subprocess.Popen(cmd, cwd=folder, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    states, stop_at = [], None
    while p.poll() is None:
        s = read_status(status_path).get("state")
        if s and (not states or states[-1] != s):
            states.append(s)
        if stop_when and stop_at is None and stop_when(read_status(status_path)):
            open(status_path + ".stop", "w").close()
            stop_at = time.monotonic()
        time.sleep(0.2)
    out = p.stdout.read()
    final = read_status(status_path).get("state")
    if final and (not states or states[-1] != final):
        states.append(final)
    ended = time.monotonic()
    return p.returncode, out, states, read_status(status_path), (ended - stop_at if stop_at else None)


def main():
    folder = tempfile.mkdtemp(prefix="zelk_build_mode_")
    try:
        spirv = os.path.join(folder, "spirv")
        os.makedirs(spirv)
        for src, stage, key in ((VS, "vert", VS_KEY), (FS, "frag", FS_KEY)):
            glsl = os.path.join(folder, "s." + stage)
            open(glsl, "w").write(src)
            subprocess.check_call(["glslangValidator", "-V", "--target-env", "vulkan1.3", "-S", stage, glsl, "-o",
                                   os.path.join(spirv, "%016x.spv" % key)], stdout=subprocess.DEVNULL)
        open(os.path.join(spirv, "results.tsv"), "w").write("key\tresources\n")
        keys = os.path.join(folder, "pipeline_keys.bin")

        # Nothing recorded yet.
        code, out, _, st, _ = run(folder, [])
        check(code == 0 and st.get("state") == "ready", "no keys: ready, 0 (%s %s)" % (code, st))
        check(st.get("message") == "no pipelines are recorded yet: play first", "no keys message: %s" % st.get("message"))
        check("build-pipelines: ready keys=0\n" in out, "no keys line: %r" % out)

        # A first build: 300 keys plus 2 whose vertex shader the cache does not have.
        write_keys(keys, 300, missing=2)
        code, out, states, st, _ = run(folder, ["--threads", "1"])
        print("first run states:", states, flush=True)
        check(code == 0, "first run exit %s" % code)
        # A 200 ms poller may miss a short state; what it sees comes in this order and ends in "done".
        order = ["starting", "running", "done"]
        check(states[-1:] == ["done"] and states == sorted(states, key=order.index) and len(set(states)) == len(states),
              "first run states %s" % states)
        check(st.get("built") == "300" and st.get("failed") == "2" and st.get("total") == "302", "first run counts %s" % st)
        check(st.get("identity", "").startswith("10005:0000:") and " driver=" in st.get("identity", ""), "identity %s" % st.get("identity"))
        print("identity:", st.get("identity"), flush=True)
        check(st.get("message") == "2 pipelines could not be built (2 without a usable shader in the cache); the game builds those when it needs them",
              "first run message %s" % st.get("message"))
        check("build-pipelines: start keys=302 total=302 threads=1\n" in out, "start line %r" % out[:200])
        check(out.rstrip().splitlines()[-1].startswith("build-pipelines: done built=300 failed=2 total=302 seconds="), "summary %r" % out[-200:])
        check(os.path.exists(keys + ".built") and os.path.exists(os.path.join(folder, "pipeline_cache.bin")), "built list and cache file")
        log = open(os.path.join(folder, "pipeline_build.log")).read()
        check("pipeline build: 302 of 302 recorded keys to build on 1 threads" in log, "build log line")
        check("build-pipelines: peak memory" in log, "peak line")

        # A second run: ready, nothing to do; a leftover stop file does not stop it.
        open(os.path.join(folder, "pipeline_build.txt.stop"), "w").close()
        code, out, _, st, _ = run(folder, [])
        check(code == 0 and st.get("state") == "ready", "second run %s %s" % (code, st))
        check(st.get("message") == "every recorded pipeline is already built for this GPU and driver", "second message %s" % st.get("message"))
        check(not os.path.exists(os.path.join(folder, "pipeline_build.txt.stop")), "leftover stop file deleted")

        # A forced run stopped through the stop file.
        write_keys(keys, 3000)
        code, out, states, st, after = run(folder, ["--force", "--threads", "1"],
                                           stop_when=lambda s: s.get("state") == "running" and int(s.get("done", "0")) > 0)
        print("stop run: exit %s, %.2f s after the stop file" % (code, after or -1), flush=True)
        check(code == 5 and st.get("state") == "stopped", "stopped run %s %s" % (code, st))
        check(st.get("message") == "stopped: what was built is kept", "stopped message")
        check(0 < int(st.get("built", "0")) < 3000, "stopped built %s" % st.get("built"))
        check(not os.path.exists(os.path.join(folder, "pipeline_build.txt.stop")), "stop file deleted at the end")

        # "window" without a display falls back to headless with the warning.
        write_keys(keys, 2)
        code, out, _, st, _ = run(folder, ["--force"], {"ZELK_BOOT_GFX": "window"})
        log = open(os.path.join(folder, "pipeline_build.log")).read()
        check(code == 0, "window fallback exit %s" % code)
        check("build-pipelines: no window could be made: the device starts headless (on a PC with two GPUs it may pick another one)" in log,
              "window fallback warning")

        # The error table.
        errors = [
            (["--no-nvn"], {}, "[boot] nvn is off: there is no graphics device to build pipelines with"),
            ([], {"ZELK_BOOT_GFX": "none"}, "[boot] gfx is none: there is no graphics device to build pipelines with"),
            ([], {"ZELK_NVN_PIPELINE_CACHE": ""}, "[nvn] pipeline_cache is empty: there is no pipeline cache file to build into"),
            ([], {"ZELK_NVN_PIPELINE_KEYS": ""}, "[nvn] pipeline_keys is empty: no keys are recorded"),
            ([], {"ZELK_NVN_SHADER_CACHE": os.path.join(folder, "none")}, "no shader cache is open ([nvn] shader_cache)"),
        ]
        for args, env, message in errors:
            code, out, _, st, _ = run(folder, args, env)
            check(code == 1 and st.get("state") == "error" and st.get("message") == message, "error %s: %s %s" % (message, code, st))
            check(("build-pipelines: error " + message + "\n") in out, "error line %r" % out)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("failures:", len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
