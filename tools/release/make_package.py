#!/usr/bin/env python3
"""Makes the release package the launcher's self-update and its package mode read, from a build.

    make_package.py --build BUILD --setup-tools TOOLS [--out DIR] [--windows-python DIR]

The package is one zip, Tervalis-<version>-linux-x64.zip (or -win64.zip from a Windows build),
holding one folder Tervalis-<version>/ with:
  Tervalis-launcher            the launcher (Tervalis-launcher.exe on Windows)
  libqorn_rt.so                the runtime library the game executable links (qorn_rt.dll)
  tools/python/                the set-up's Python with dwix: a venv over the system's
                               Python 3 here (bin/python3), the embeddable CPython on Windows
                               (python.exe, given with --windows-python)
  tools/build/qorn_build.py    the game's build script and dump_hashes.json, the shader
  tools/spirv_harness/...      translator and tools/shaders/*.py: the set-up's outside tools,
  tools/shaders/...            which are not part of this repository (--setup-tools names them)
The version is the build's (its generated qorn_version.h, the VERSION it was built from).
Prints the package's path, size and SHA-256, and writes <package>.sha256 beside it.
"""
import argparse
import glob
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import zipfile

# What each system's package holds beside the launcher; the self-update checks the first four.
SYSTEMS = {
    "linux": {
        "suffix": "-linux-x64.zip",
        "launcher": "Tervalis-launcher",
        "runtime": "libqorn_rt.so",
        "python": "tools/python/bin/python3",
        "harness": "spirv_harness/spirv_harness",
        "dwix": "dwix*.so",
    },
    "windows": {
        "suffix": "-win64.zip",
        "launcher": "Tervalis-launcher.exe",
        "runtime": "qorn_rt.dll",
        "python": "tools/python/python.exe",
        "harness": "spirv_harness/spirv_harness.exe",
        "dwix": "dwix*.pyd",
    },
}


class PackageError(Exception):
    pass


def build_version(build):
    header = os.path.join(build, "generated", "qorn_version.h")
    try:
        with open(header, encoding="utf-8") as f:
            text = f.read()
    except OSError:
        raise PackageError("%s is missing: build the project first (cmake --build %s)" % (header, build))
    found = re.search(r'#define QORN_VERSION "([0-9]+\.[0-9]+\.[0-9]+)"', text)
    if not found:
        raise PackageError("%s names no version" % header)
    return found.group(1)


def build_system(build):
    cache = os.path.join(build, "CMakeCache.txt")
    try:
        with open(cache, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        raise PackageError("%s is not a CMake build folder (no CMakeCache.txt)" % build)
    return "windows" if re.search(r"^CMAKE_TOOLCHAIN_FILE:[^=]*=.*mingw", text, re.M) else "linux"


def build_outputs(build, names):
    """The launcher, the runtime library and the dwix module of the build, or what is missing."""
    outputs, missing = {}, []
    for key, where in (("launcher", ["launcher"]), ("runtime", ["runtime"]), ("dwix", ["python", "dwix"])):
        pattern = os.path.join(build, *where, names[key])
        hits = sorted(p for p in glob.glob(pattern) if os.path.isfile(p))
        if hits:
            outputs[key] = hits[0]
        else:
            missing.append(os.path.relpath(pattern, build))
    return outputs, missing


def check_setup_tools(tools, names):
    if not tools:
        raise PackageError(
            "the set-up's tools are not part of this repository: pass --setup-tools DIR, a folder with "
            "build/qorn_build.py and build/dump_hashes.json (the game's build script and its supported "
            "build), %s (the shader translator) and shaders/extract_corpus.py and shaders/lighting_edit.py"
            % names["harness"])
    required = ["build/qorn_build.py", "build/dump_hashes.json", names["harness"], "shaders/extract_corpus.py",
                "shaders/lighting_edit.py"]
    missing = [r for r in required if not os.path.isfile(os.path.join(tools, r))]
    if missing:
        raise PackageError("the set-up tools folder %s lacks %s" % (tools, ", ".join(missing)))
    if os.path.exists(os.path.join(tools, "python")):
        raise PackageError("the set-up tools folder %s holds python/: the package brings its own" % tools)
    try:
        with open(os.path.join(tools, "build", "dump_hashes.json"), encoding="utf-8") as f:
            hashes = json.load(f)
    except (OSError, ValueError) as e:
        raise PackageError("build/dump_hashes.json cannot be read: %s" % e)
    if not (isinstance(hashes, dict) and isinstance(hashes.get("main_build_id"), str)
            and isinstance(hashes.get("version"), str)):
        raise PackageError('build/dump_hashes.json needs the texts "main_build_id" and "version"')


def copy_program(src, dst):
    """Copies an ELF program or library without its debug sections (the symbols stay for crash
    reports); anything else as it is."""
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    with open(src, "rb") as f:
        elf = f.read(4) == b"\x7fELF"
    strip = shutil.which("strip")
    if elf and strip and subprocess.run([strip, "--strip-debug", "-o", dst, src]).returncode == 0:
        shutil.copymode(src, dst)
        return
    shutil.copy2(src, dst)


def make_linux_python(target, python, dwix):
    """A venv over the system's Python (the one dwix was built for) with dwix in it. Only
    bin/python3 and pyvenv.cfg matter: the interpreter finds its site-packages from there, so the
    folder works wherever the package is unpacked."""
    made = subprocess.run([python, "-m", "venv", "--copies", "--without-pip", target], capture_output=True, text=True)
    if made.returncode != 0:
        raise PackageError("cannot make the package's Python with %s: %s" % (python, made.stderr.strip()))
    bin_dir = os.path.join(target, "bin")
    for name in os.listdir(bin_dir):
        if name != "python3":
            os.remove(os.path.join(bin_dir, name))
    lib64 = os.path.join(target, "lib64")
    if os.path.islink(lib64):
        os.remove(lib64)
    sites = glob.glob(os.path.join(target, "lib", "python3*", "site-packages"))
    if len(sites) != 1:
        raise PackageError("the venv made by %s has no single site-packages folder" % python)
    copy_program(dwix, os.path.join(sites[0], os.path.basename(dwix)))
    # The command that made the venv names the packager's scratch folder; the interpreter reads
    # only home, version and the site-packages switch.
    cfg = os.path.join(target, "pyvenv.cfg")
    with open(cfg, encoding="utf-8") as f:
        lines = [line for line in f if not line.split("=", 1)[0].strip() == "command"]
    with open(cfg, "w", encoding="utf-8") as f:
        f.writelines(lines)


def make_windows_python(target, embeddable, dwix):
    if not embeddable or not os.path.isfile(os.path.join(embeddable, "python.exe")):
        raise PackageError("the Windows package needs --windows-python DIR: the embeddable CPython "
                           "(a folder with python.exe) that its set-up runs")
    shutil.copytree(embeddable, target)
    shutil.copy2(dwix, os.path.join(target, os.path.basename(dwix)))


def zip_folder(folder, archive):
    """Every entry under the one top folder, sorted, with its Unix mode, so bsdtar and unzip give
    the programs back executable."""
    parent = os.path.dirname(folder)
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        # The top folder has an entry of its own, so unpackers give it its mode and time too.
        top = zipfile.ZipInfo(os.path.basename(folder) + "/", date_time=(2020, 1, 1, 0, 0, 0))
        top.create_system = 3
        top.external_attr = ((os.lstat(folder).st_mode & 0xFFFF) << 16) | 0x10
        z.writestr(top, b"")
        for root, dirs, files in os.walk(folder):
            dirs.sort()
            for name in [d + "/" for d in dirs] + sorted(files):
                path = os.path.join(root, name.rstrip("/"))
                rel = os.path.relpath(path, parent).replace(os.sep, "/") + ("/" if name.endswith("/") else "")
                st = os.lstat(path)
                info = zipfile.ZipInfo(rel, date_time=(2020, 1, 1, 0, 0, 0))
                info.create_system = 3
                info.external_attr = (st.st_mode & 0xFFFF) << 16
                if stat.S_ISDIR(st.st_mode):
                    info.external_attr |= 0x10
                    z.writestr(info, b"")
                else:
                    info.compress_type = zipfile.ZIP_DEFLATED
                    with open(path, "rb") as f:
                        z.writestr(info, f.read())


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def make_package(build, setup_tools, out, python, windows_python=None):
    build = os.path.abspath(build)
    system = build_system(build)
    names = SYSTEMS[system]
    version = build_version(build)
    outputs, missing = build_outputs(build, names)
    if missing:
        if system == "windows":
            raise PackageError("no Windows package: the Windows build %s lacks %s (it makes the runtime, the "
                               "demo and the tests; the launcher and dwix are built for Linux only)"
                               % (build, ", ".join(missing)))
        raise PackageError("the build %s lacks %s: build the targets Tervalis-launcher, qorn_rt and dwix"
                           % (build, ", ".join(missing)))
    check_setup_tools(setup_tools, names)
    top = "Tervalis-" + version
    archive = os.path.join(os.path.abspath(out), top + names["suffix"])
    os.makedirs(os.path.dirname(archive), exist_ok=True)
    with tempfile.TemporaryDirectory(dir=os.path.dirname(archive)) as scratch:
        root = os.path.join(scratch, top)
        copy_program(outputs["launcher"], os.path.join(root, names["launcher"]))
        copy_program(outputs["runtime"], os.path.join(root, names["runtime"]))
        shutil.copytree(setup_tools, os.path.join(root, "tools"), symlinks=False)
        if system == "linux":
            make_linux_python(os.path.join(root, "tools", "python"), python, outputs["dwix"])
        else:
            make_windows_python(os.path.join(root, "tools", "python"), windows_python, outputs["dwix"])
        if not os.path.isfile(os.path.join(root, names["python"])):
            raise PackageError("the package's Python %s was not made" % names["python"])
        part = archive + ".part"
        zip_folder(root, part)
        os.replace(part, archive)
    digest = sha256_of(archive)
    with open(archive + ".sha256", "w", encoding="ascii") as f:
        f.write("%s  %s\n" % (digest, os.path.basename(archive)))
    return archive, digest


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="the CMake build folder")
    parser.add_argument("--setup-tools", default=os.environ.get("TERVALIS_SETUP_TOOLS", ""),
                        help="folder of the set-up's outside tools (default: $TERVALIS_SETUP_TOOLS)")
    parser.add_argument("--out", help="where the package goes (default: BUILD/packages)")
    parser.add_argument("--python", default="/usr/bin/python3",
                        help="the Python the build's dwix is for (Linux package)")
    parser.add_argument("--windows-python", help="the embeddable CPython folder (Windows package)")
    args = parser.parse_args()
    try:
        archive, digest = make_package(args.build, args.setup_tools, args.out or os.path.join(args.build, "packages"),
                                       args.python, args.windows_python)
    except PackageError as e:
        print("make_package: " + str(e), file=sys.stderr)
        return 1
    print("package  %s" % archive)
    print("size     %d" % os.path.getsize(archive))
    print("sha256   %s" % digest)
    return 0


if __name__ == "__main__":
    sys.exit(main())
