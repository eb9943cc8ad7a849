#!/usr/bin/python3
"""Stand-in for every outside tool the launcher's set-up runs (uv, git, pwsh,
sh, dotnet, the interpreters and their scripts, the shader translator).

Installed under each tool's name in a scratch folder first on PATH (and at the
interpreter and translator paths the set-up uses), or as a script a real Python
runs (a release package's tools/build/qorn_build.py and tools/shaders/*.py).
Each run:
  * appends one JSON line to $STANDIN_LOG: its name, argv, working folder and
    the variables the set-up sets (NX_JOBS, QORN_SITES, PYTHONUNBUFFERED,
    NINJA_STATUS);
  * takes the first rule of $STANDIN_PLAN (a JSON list) that fits it, counting
    uses in "<plan>.used": {"tool": name, "match": [words in argv], "times": n,
    "lines": [...], "stderr": [...], "raw": "text as is", "burst": n,
    "pidfile": path, "grandchild": true, "sleep": seconds, "exit": code,
    "effects": false, "results": "results.tsv text"};
  * writes what the set-up's done-checks look for (below), unless the rule
    says "effects": false or exits non-zero;
  * prints the rule's lines, sleeps, and exits with its code (0 by default).
"""
import json
import os
import shutil
import sys
import time

NAME = os.path.basename(sys.argv[0])
ARGS = sys.argv[1:]
MODULES = ["main", "sdk", "subsdk0", "subsdk1", "subsdk2", "rtld"]


def record():
    log = os.environ.get("STANDIN_LOG")
    if not log:
        return
    env = {k: os.environ[k] for k in ("NX_JOBS", "QORN_SITES", "PYTHONUNBUFFERED", "NINJA_STATUS") if k in os.environ}
    with open(log, "a", encoding="utf-8") as f:
        f.write(json.dumps({"tool": NAME, "argv": ARGS, "cwd": os.getcwd(), "env": env}) + "\n")


def pick_rule():
    plan_path = os.environ.get("STANDIN_PLAN")
    if not plan_path or not os.path.exists(plan_path):
        return {}
    with open(plan_path, encoding="utf-8") as f:
        plan = json.load(f)
    used_path = plan_path + ".used"
    used = {}
    if os.path.exists(used_path):
        with open(used_path, encoding="utf-8") as f:
            used = json.load(f)
    for i, rule in enumerate(plan):
        if rule.get("tool", NAME) != NAME:
            continue
        if not all(any(m in a for a in ARGS) for m in rule.get("match", [])):
            continue
        if "times" in rule and used.get(str(i), 0) >= rule["times"]:
            continue
        used[str(i)] = used.get(str(i), 0) + 1
        with open(used_path, "w", encoding="utf-8") as f:
            json.dump(used, f)
        return rule
    return {}


def arg_after(flag):
    return ARGS[ARGS.index(flag) + 1] if flag in ARGS and ARGS.index(flag) + 1 < len(ARGS) else None


def write(path, data=b"x"):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def nso_header():
    return b"NSO0" + bytes(252)


def run_as(script):
    """True when this run is that script: an interpreter stand-in given it, or a real Python
    running this file under its name."""
    return any(a.endswith(script) for a in [NAME] + ARGS)


def effects(rule):
    joined = " ".join(ARGS)
    if NAME == "uv" and ARGS[:1] == ["venv"]:
        target = os.path.join(os.getcwd(), "tools", ".venv", "bin", "python")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy(os.path.abspath(sys.argv[0]), target)
    elif "tools/nso/prepare_exefs.py" in ARGS:
        src, out = arg_after("--exefs"), arg_after("--out")
        os.makedirs(out, exist_ok=True)
        for m in MODULES:
            s = os.path.join(src, m)
            if os.path.isfile(s):
                shutil.copy(s, os.path.join(out, m))
            else:
                write(os.path.join(out, m), nso_header())
        write(os.path.join(out, "source.txt"), src.replace("\\", "/") + "\n")
    elif run_as("qorn_build.py"):
        game = arg_after("--game")
        done = os.path.join(game, "build", "done.json")
        if "--check" in ARGS:
            # The last line says why, as the update's rebuild check reads it.
            built = os.path.isfile(done)
            print(json.dumps({"reason": "up to date" if built else "not built yet"}))
            sys.exit(0 if built else 1)
        write(done, "{}")
        write(os.path.join(game, "Tervalis"), "exe")
    elif run_as("extract_corpus.py"):
        write(os.path.join(arg_after("--out"), "unique.tsv"), "hash\tstage\n")
    elif run_as("lighting_edit.py"):
        write(os.path.join(arg_after("--out"), "lighting.spv"))
    elif NAME == "sh" and any(a.endswith("build_game.sh") for a in ARGS):
        for m in MODULES:
            write(os.path.join(os.getcwd(), "work", "build", "qorn", "libqorn_" + m + ".a"))
    elif "fetch_third_party.ps1" in joined:
        write(os.path.join(os.getcwd(), "tools", "textures", "third_party", "astc-encoder", "Source", "astcenc.h"))
    elif "build_qorn.ps1" in joined:
        write(os.path.join(os.getcwd(), "game-build", "qorn", "build", "release", "Tervalis"))
    elif "setup_translator.ps1" in joined:
        os.makedirs(os.path.join(os.getcwd(), "tools", "shaders", "third_party", "translator"), exist_ok=True)
    elif NAME == "git" and ARGS[:1] == ["clone"]:
        os.makedirs(ARGS[-1], exist_ok=True)
    elif NAME == "dotnet" and ARGS[:1] == ["build"]:
        write(os.path.join(os.getcwd(), "tools", "shaders", "build", "bin", "Release", "net10.0", "spirv_harness.dll"))
    elif "--batch" in ARGS:
        write(os.path.join(arg_after("--out"), "results.tsv"),
              rule.get("results", "hash\tstage\tbytes\tms\tstatus\nk\ta\tb\tc\tok\n"))


def main():
    record()
    rule = pick_rule()
    code = rule.get("exit", 0)
    if rule.get("grandchild"):
        pid = os.fork()
        if pid == 0:
            time.sleep(rule.get("sleep", 30))
            os._exit(0)
        # Whole or not at all: the test reads the file as soon as it exists.
        write(rule["pidfile"] + ".grandchild.tmp", str(pid))
        os.replace(rule["pidfile"] + ".grandchild.tmp", rule["pidfile"] + ".grandchild")
    if rule.get("effects", True) and code == 0:
        effects(rule)
    out = sys.stdout
    for line in rule.get("lines", []):
        out.write(line + "\n")
    for i in range(rule.get("burst", 0)):
        out.write("burst %d\n" % i)
    if "raw" in rule:
        out.write(rule["raw"])
    out.flush()
    for line in rule.get("stderr", []):
        sys.stderr.write(line + "\n")
    sys.stderr.flush()
    if "pidfile" in rule:
        write(rule["pidfile"] + ".tmp", str(os.getpid()))
        os.replace(rule["pidfile"] + ".tmp", rule["pidfile"])
    if "sleep" in rule:
        time.sleep(rule["sleep"])
    sys.exit(code)


if __name__ == "__main__":
    main()
