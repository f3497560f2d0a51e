#!/usr/bin/env bash
# Runs every test: the normal build's C++ and Python tests, then (unless LORIMET_TEST_FAST)
# the engine and daemon tests under ASan+UBSan and under TSan, and a short run of every fuzz target
# (LORIMET_FUZZ_SECONDS in all, shared between the targets).
set -uo pipefail
build=$1
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
failed=0
passed_steps=0
failed_steps=0

step() {  # step NAME COMMAND...: runs one step and counts it.
  local name=$1; shift
  echo "== $name"
  local start=$SECONDS
  if "$@"; then
    passed_steps=$((passed_steps + 1))
    echo "== $name: ok ($((SECONDS - start)) s)"
  else
    echo "!! $name failed ($((SECONDS - start)) s)"
    failed_steps=$((failed_steps + 1))
  fi
}

ctest_in() { ctest --test-dir "$1" --output-on-failure --no-tests=error -j "$jobs" --timeout 900; }

# Each step fails when it finds no test to run (pytest's status 5, CTest's --no-tests=error): a
# step that ran nothing has checked nothing.
pytest_run() {
  LORIMET_BUILD_DIR="$build" /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/tests/python"
}

step "layer check" python3 "$root/scripts/check_layers.py"
step "C++ tests" ctest_in "$build"
step "Python tests" pytest_run

node_tests() {
  local files=("$root"/tests/node/*.test.mjs)
  [[ -e ${files[0]} ]] || { echo "no tests/node/*.test.mjs"; return 1; }
  bash "$root/scripts/node_deps.sh" &&
    LORIMET_BUILD_DIR="$build" node --test --test-concurrency=1 "${files[@]}"
}
step "MCP interop tests" node_tests

if [[ -z ${LORIMET_TEST_FAST:-} ]]; then
  sanitized() {  # sanitized KIND DIR TESTDIRS
    # build.sh configures a folder only once: a changed list of test folders is set here.
    if [[ -f $2/CMakeCache.txt ]] && ! grep -qxF "LORIMET_TEST_DIRS:STRING=$3" "$2/CMakeCache.txt"; then
      cmake -S "$root" -B "$2" -DLORIMET_TEST_DIRS="$3" >/dev/null || return 1
    fi
    bash "$root/scripts/build.sh" "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLORIMET_SANITIZE="$1" \
      -DLORIMET_TEST_DIRS="$3" -DLORIMET_BENCH=OFF -DLORIMET_PYTHON=OFF &&
      ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest_in "$2"
  }
  step "ASan+UBSan tests" sanitized address "$root/build-asan" "support;core;brain;daemon;daemon/client"
  step "TSan tests" sanitized thread "$root/build-tsan" "core;board;cli;mcp;daemon;daemon/client;proxy;clients/registry;autopilot/engine"
  fuzz() {
    CC=clang-19 CXX=clang++-19 bash "$root/scripts/build.sh" "$root/build-fuzz" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLORIMET_FUZZ=ON || return 1
    local ok=0
    # One time budget shared by every target, so adding a target does not lengthen the run.
    local targets=("$root"/build-fuzz/fuzz/*_fuzz)
    local each=$(( ${LORIMET_FUZZ_SECONDS:-150} / ${#targets[@]} ))
    (( each < 3 )) && each=3
    for t in "${targets[@]}"; do
      [[ -x $t ]] || continue
      local corpus="$root/build-fuzz/corpus/$(basename "$t")"
      mkdir -p "$corpus"
      local seeds="$root/fuzz/seeds/$(basename "$t")"
      [[ -d $seeds ]] || seeds=
      if "$t" -max_total_time="$each" -rss_limit_mb=2048 -print_final_stats=0 \
          "$corpus" $seeds >"$corpus.log" 2>&1; then
        echo "fuzz $(basename "$t"): clean"
      else
        echo "fuzz $(basename "$t"): FAILED"; tail -40 "$corpus.log"; ok=1
      fi
    done
    return $ok
  }
  step "fuzz targets" fuzz
fi

echo "test steps: $passed_steps passed, $failed_steps failed"
[[ $failed_steps -eq 0 ]]
