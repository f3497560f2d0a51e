#!/usr/bin/env bash
# build.sh BUILD_DIR [cmake options...]: configures (once) and builds with Ninja.
set -euo pipefail
build=$1; shift
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
fi
cmake --build "$build" -j "${JOBS:-$(nproc)}"
