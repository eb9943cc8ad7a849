#!/usr/bin/env bash
# The Windows build's hottest system paths under Wine against the same programs on Linux, in one
# run: bench_guest_calls and bench_platform_ratios of build/ and of build-win/ (made when
# missing), each benchmark's time on both and the Wine/Linux ratio. Wine is not Windows: a
# sanity ratio, not a goal.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QORN_BUILD_DIR:-$here/build}"
win="${QORN_WIN_BUILD_DIR:-$here/build-win}"
cmake --build "$build" --target bench_guest_calls bench_platform_ratios >/dev/null
if [ ! -f "$win/build.ninja" ]; then
  cmake -S "$here" -B "$win" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" -DQORN_HOST_BUILD_DIR="$build" >/dev/null
fi
cmake --build "$win" --target bench_guest_calls bench_platform_ratios >/dev/null
[ -f "$win/wineprefix/system.reg" ] || "$win/wine-run" --make-prefix
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
for b in guest_calls platform_ratios; do
  "$build/bench/bench_$b" --benchmark_format=json >"$tmp/linux_$b.json"
  "$win/wine-run" "$win/bench/bench_$b.exe" --benchmark_format=json >"$tmp/wine_$b.json"
done
python3 - "$tmp" <<'PY'
import glob, json, os, sys
def times(side):
    out = {}
    for path in sorted(glob.glob(os.path.join(sys.argv[1], side + "_*.json"))):
        out.update({b["name"].split("/")[0]: b["real_time"] for b in json.load(open(path))["benchmarks"]})
    return out
linux, wine = times("linux"), times("wine")
print(f"{'benchmark':32} {'Linux ns':>12} {'Wine ns':>12} {'Wine/Linux':>11}")
for name, t in linux.items():
    if name in wine:
        print(f"{name:32} {t:12.2f} {wine[name]:12.2f} {wine[name] / t:10.2f}x")
PY
