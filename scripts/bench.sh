#!/usr/bin/env bash
# Runs every benchmark program; figures go to standard output.
set -euo pipefail
build=$1
for b in "$build"/bench/*_bench; do
  [[ -x $b ]] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true "${@:2}"
done
for p in "$(dirname "$0")"/../bench/*/*_bench.py; do
  [[ -f $p ]] || continue
  echo "== $(basename "$p")"
  /usr/bin/python3 "$p"
done
# Node scripts drive MCP servers through the SDK client (the test folder's pinned packages).
for m in "$(dirname "$0")"/../bench/*/*_bench.mjs; do
  [[ -f $m ]] || continue
  echo "== $(basename "$m")"
  bash "$(dirname "$0")/node_deps.sh" || { echo "skipped: the npm packages are missing"; continue; }
  LORIMET_BUILD_DIR="$build" node "$m"
done
