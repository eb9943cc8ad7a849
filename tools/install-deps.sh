#!/usr/bin/env bash
# Installs every Debian and npm package the build and the tests need: missing Debian packages
# with apt-get, and the launcher page's npm packages (launcher/ui/package-lock.json) into
# launcher/ui/node_modules with npm ci. The first run on a fresh clone needs the package
# registries (Debian's archive, the npm registry); later runs find everything present, install
# nothing and say so in one line. Both README commands call it first.
set -euo pipefail

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build g++ clang-14 clang-format-14 lld llvm libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  zstd lz4 libzstd-dev liblz4-dev brotli libbrotli-dev
  python3-dev python3-setuptools python3-pip python3-zstandard
  libvulkan-dev vulkan-tools mesa-vulkan-drivers vulkan-validationlayers spirv-tools glslang-tools spirv-cross
  libsdl2-dev libimgui-dev libdav1d-dev libarchive-dev libcurl4-openssl-dev
  nlohmann-json3-dev libcpp-httplib-dev
  libglib2.0-dev libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xdotool x11-utils openbox
  chromium jq tzdata binutils file fonts-wqy-zenhei fonts-dejavu-core
  pulseaudio pulseaudio-utils libpulse-dev sox python3-numpy python3-scipy
  libssl-dev
  imagemagick
  zip p7zip-full libarchive-tools
  ffmpeg dav1d libavformat-dev libavcodec-dev libswscale-dev libswresample-dev
  libastcenc-dev astcenc libxxhash-dev xxhash python3-xxhash
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64
  libpng-dev
  x11-apps
  pngcheck python3-pil
  curl openssl
  strace xz-utils
  python3-msgpack
  libsquish-dev
)

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${#missing[@]} Debian package(s) with apt-get (needs Debian's package archive): ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Front-end packages: only when the launcher's page sources are present.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# npm keeps its own copy of the lock file in node_modules: packages or versions that differ from
# the committed lock file mean the installed packages are stale.
ui="$here/launcher/ui"
npm_current() {
  [ -f "$ui/node_modules/.package-lock.json" ] || return 1
  node -e '
    const fs = require("fs");
    const want = JSON.parse(fs.readFileSync(process.argv[1])).packages || {};
    const have = JSON.parse(fs.readFileSync(process.argv[2])).packages || {};
    for (const [k, v] of Object.entries(want))
      if (k && !v.optional && !(have[k] && have[k].version === v.version)) process.exit(1);
  ' "$ui/package-lock.json" "$ui/node_modules/.package-lock.json"
}
fetched=0
if [ -f "$ui/package.json" ] && ! npm_current; then
  if ! command -v npm >/dev/null; then
    echo "install-deps: npm is not installed: the launcher page's packages (launcher/ui) need Node.js and npm" >&2
    exit 1
  fi
  echo "install-deps: fetching the launcher page's npm packages into launcher/ui/node_modules with npm ci" \
    "(from launcher/ui/package-lock.json; needs the npm registry, $(npm config get registry 2>/dev/null))"
  (cd "$ui" && npm ci --no-audit --no-fund --loglevel=error)
  fetched=1
fi
if ((${#missing[@]} == 0 && fetched == 0)); then
  echo "install-deps: every Debian package and the launcher page's npm packages are present: nothing to install"
fi
