#!/usr/bin/env python3
"""tools/play-demo.sh on a copy of the demo's run folder: its standard output lists the demo's
result lines, keeps the demo's expected warnings out, and ends with the paths of the pictures
and the sound the run made, each of them a file that exists.

Usage: play_demo_test.py <repository> <demo run folder>
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile


def main() -> int:
    repo, built = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    with tempfile.TemporaryDirectory(prefix="play_demo_") as tmp:
        run = pathlib.Path(tmp)
        for part in ("Tervalis.ini", "exefs", "romfs", "shader_cache/spirv", "demo_title"):
            src, dst = built / part, run / part
            dst.parent.mkdir(parents=True, exist_ok=True)
            (shutil.copytree if src.is_dir() else shutil.copy2)(src, dst)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ZELK_", "DEMO_"))}
        env["QORN_NO_MSGBOX"] = "1"
        done = subprocess.run(["bash", str(repo / "tools/play-demo.sh"), str(run)], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=280)
        out, faults = done.stdout, []
        if done.returncode != 0:
            faults.append(f"exit code {done.returncode}")
        for want in ("\n  demo: kernel: ", "\n  demo: audio: ", "\n  demo: every check held\n",
                     "warnings of the demo's deliberate error cases and of a software GPU stay in the log.\n",
                     "demo title exited with code 0: "):
            if want not in out:
                faults.append(f"missing {want!r}")
        # Other warnings may show (a machine busy with other runtime processes gives its own).
        for unwanted in ("STUB SERVICE", "cannot read the font", "program not linked", "domain object",
                         "no layout for this target/format/size", "samples through the texture pool"):
            if unwanted in out:
                faults.append(f"shows {unwanted!r}")
        lines = out.rstrip("\n").split("\n")
        tail = lines[lines.index("Its pictures and sound:") + 1:] if "Its pictures and sound:" in lines else []
        kinds = [line.split(": ", 1)[0].strip() for line in tail]
        if kinds != ["presented frame", "presented frame", "album photo", "sound"]:
            faults.append(f"the output does not end with the files: {tail}")
        for line in tail:
            path = pathlib.Path(line.split(": ", 1)[1])
            if not path.is_file() or path.stat().st_size == 0 or run not in path.parents:
                faults.append(f"{path} is not a file of the run")
        if faults:
            print("\n".join(faults) + "\n--- standard output:\n" + out + "--- standard error:\n" + done.stderr)
            return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
