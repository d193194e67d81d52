#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need on a Debian 12 machine.
# Safe to run twice; a ready machine returns in seconds.
#
#   scripts/deps.sh        the build, the tests and the benchmarks
#   scripts/deps.sh fuzz   also clang 16 with libFuzzer and its sanitizer runtimes, and llvm 16
#                          for its symbolizer, so crash reports name functions and lines (make fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

debs=(
  g++ cmake ninja-build make pkg-config
  libyaml-dev libre2-dev libutf8proc-dev
  libssl-dev libzstd-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nodejs
  chromium
  libflatbuffers-dev
  unzip libarchive-tools python3
)
if [ "${1:-}" = "fuzz" ]; then
  debs+=(clang-16 libclang-rt-16-dev llvm-16)
fi

missing=()
for p in "${debs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "deps: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Debian's nodejs comes without npm; other builds of node (NodeSource) bring their own.
if ! command -v npm >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends npm
fi

# npm test peers, pinned in tools/package-lock.json.
if [ -f tools/package.json ] && command -v npm >/dev/null 2>&1; then
  if [ ! -d tools/node_modules ] || [ tools/package-lock.json -nt tools/node_modules/.package-lock.json ]; then
    echo "deps: installing npm packages in tools/"
    (cd tools && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
