#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping those already there.
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config ccache make python3-dev python3-pytest
  # runs the Python tests several at a time: most of their time is spent waiting on daemons
  python3-pytest-xdist
  libboost-dev libssl-dev libfmt-dev nlohmann-json3-dev libtomlplusplus-dev libre2-dev
  libicu-dev librust-blake3-dev b3sum libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev clang-19 libclang-rt-19-dev
  # names the files and lines in the clang build's sanitizer and fuzzer reports: a symbolizer of
  # the compiler's own version (an older one fails on what the runtime asks of it)
  llvm-19
  # shells whose completion scripts the command-line tests check
  zsh fish elvish
  # the headless browser that the Brain page's tests drive (playwright-core only steers it)
  chromium
  # the git program, which only tests run: they make the repositories the git reader reads
  git)
# Node.js and npm run the test-only MCP clients; keep a newer Node that is already there.
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
