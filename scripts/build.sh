#!/usr/bin/env bash
# build.sh BUILD_DIR [cmake options...] [-- targets...]: configures (once) and builds with Ninja:
# the targets named after `--`, or everything.
set -euo pipefail
build=$1; shift
root=$(cd "$(dirname "$0")/.." && pwd)
options=()
while (($#)) && [[ $1 != -- ]]; do options+=("$1"); shift; done
targets=()
if (($#)); then shift; targets=(--target "$@"); fi
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja "${options[@]}" >/dev/null
fi
cmake --build "$build" -j "${JOBS:-$(nproc)}" "${targets[@]}"
