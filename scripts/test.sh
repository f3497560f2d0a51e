#!/usr/bin/env bash
# test.sh BUILD_DIR: builds and runs every test, one timed step at a time.
#   1. the normal build's test programs, then its C++, Python and MCP interop tests;
#   unless LORIMET_TEST_FAST:
#   2. an ASan+UBSan build (clang) of the tests tests/sanitize.cmake lists, which also holds the
#      libFuzzer targets, and those tests;
#   3. a TSan build of the tests listed for it, and those tests;
#   4. every fuzz target, LORIMET_FUZZ_SECONDS (90) in all shared between them.
# Any failing step makes the whole run fail; every step runs regardless, so one run shows all.
set -uo pipefail
build=$1
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
passed_steps=0
failed_steps=0
declare -A ok=()

step() {  # step NAME COMMAND...: runs one step, times it and counts it.
  local name=$1; shift
  echo "== $name"
  local start=$SECONDS
  if "$@"; then
    passed_steps=$((passed_steps + 1))
    ok[$name]=1
    echo "== $name: ok ($((SECONDS - start)) s)"
  else
    echo "!! $name failed ($((SECONDS - start)) s)"
    failed_steps=$((failed_steps + 1))
  fi
}

# Fails when the build step it needs did not pass (its programs are missing or stale).
built() { [[ -n ${ok[$1]:-} ]] || { echo "skipped: $1 failed"; return 1; }; }

# Each step fails when it finds no test to run (pytest's status 5, CTest's --no-tests=error): a
# step that ran nothing has checked nothing.
# The normal build's tests mostly wait on the daemons and children they start, so four or more
# run at once; the sanitizer builds' use their whole processor.
ctest_in() {
  local parallel=${2:-$jobs}
  ctest --test-dir "$1" --output-on-failure --no-tests=error -j "$parallel" --timeout 900
}

# The Python tests mostly wait on the daemons and programs they start (a run uses about a third
# of one core), so four or more run at once, each in its own process and folders.
pytest_run() {
  local workers=$((jobs < 4 ? 4 : jobs))
  LORIMET_BUILD_DIR="$build" /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "$workers" \
    "$root/tests/python"
}

node_tests() {
  local files=("$root"/tests/node/*.test.mjs)
  [[ -e ${files[0]} ]] || { echo "no tests/node/*.test.mjs"; return 1; }
  bash "$root/scripts/node_deps.sh" &&
    LORIMET_BUILD_DIR="$build" node --test --test-concurrency=1 "${files[@]}"
}

# configured DIR OPTIONS...: builds DIR, configured with OPTIONS (and the compiler in CXX). A
# folder configured another way before (an older kind of build of the same name) starts afresh.
configured() {
  local dir=$1; shift
  local want="${CXX:-c++} $*"
  if [[ -f $dir/CMakeCache.txt && $(cat "$dir/.lorimet-options" 2>/dev/null) != "$want" ]]; then
    echo "$dir was configured another way: building it afresh"
    rm -rf "$dir"
  fi
  # Recorded before building, so a build that fails is continued next time, not started afresh.
  mkdir -p "$dir" && echo "$want" >"$dir/.lorimet-options" &&
    bash "$root/scripts/build.sh" "$dir" "$@"
}

with_clang() { CC=clang-19 CXX=clang++-19 "$@"; }

# The clang build's reports name files and lines through llvm-symbolizer of clang's own version
# (Debian's llvm-19, which setup.sh installs); the g++ TSan build symbolizes by itself.
export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-19
sanitizer_env() {
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$@"
}

fuzz() {
  local dir=$1
  # The targets are those of the sources (a program left in the folder by a target since
  # removed does not run); one the build did not make fails.
  local sources targets=() src
  mapfile -t sources < <(find "$root/fuzz" -name '*_fuzz.cpp' | sort)
  ((${#sources[@]})) || { echo "no fuzz/**/*_fuzz.cpp"; return 1; }
  for src in "${sources[@]}"; do targets+=("$dir/fuzz/$(basename "$src" .cpp)"); done
  # One time budget shared by every target, so adding a target does not lengthen the run; the
  # targets run $jobs at a time, each for its share of the budget times $jobs.
  local budget=${LORIMET_FUZZ_SECONDS:-90}
  local each=$((budget * jobs / ${#targets[@]}))
  ((each < 3)) && each=3
  echo "${#targets[@]} targets, $each s each, $jobs at a time"
  export dir each root
  printf '%s\0' "${targets[@]}" | xargs -0 -P "$jobs" -n 1 bash -c '
    t=$1; name=$(basename "$t")
    corpus="$dir/corpus/$name"; mkdir -p "$corpus"
    seeds="$root/fuzz/seeds/$name"; [[ -d $seeds ]] || seeds=
    [[ -x $t ]] || { echo "fuzz $name: not built"; exit 1; }
    # A crashing input is kept beside the corpus, not in the folder the run started in.
    if "$t" -max_total_time="$each" -rss_limit_mb=2048 -print_final_stats=0 \
        -artifact_prefix="$corpus-" "$corpus" $seeds >"$corpus.log" 2>&1; then
      echo "fuzz $name: clean"
    else
      echo "fuzz $name: FAILED"; tail -40 "$corpus.log"; exit 1
    fi' _
}

step "layer check" python3 "$root/scripts/check_layers.py"
# The module too: the Python and node tests run the build's own `lorimet`.
step "build" bash "$root/scripts/build.sh" "$build" -- _lorimet lorimet_tests
step "C++ tests" eval 'built build && ctest_in "$build" $((jobs < 4 ? 4 : jobs))'
step "Python tests" pytest_run
step "MCP interop tests" node_tests

if [[ -z ${LORIMET_TEST_FAST:-} ]]; then
  asan=$root/build-asan tsan=$root/build-tsan
  # Like the Release build, both fail on any compiler warning.
  sanitized=(-DLORIMET_BENCH=OFF -DLORIMET_PYTHON=OFF -DLORIMET_WERROR=ON)
  step "ASan+UBSan build" with_clang configured "$asan" -DLORIMET_SANITIZE=address \
    -DLORIMET_FUZZ=ON "${sanitized[@]}"
  step "ASan+UBSan tests" eval 'built "ASan+UBSan build" && sanitizer_env ctest_in "$asan"'
  step "TSan build" configured "$tsan" -DLORIMET_SANITIZE=thread "${sanitized[@]}"
  step "TSan tests" eval 'built "TSan build" && sanitizer_env ctest_in "$tsan"'
  step "fuzz targets" eval 'built "ASan+UBSan build" && fuzz "$asan"'
fi

echo "test steps: $passed_steps passed, $failed_steps failed"
[[ $failed_steps -eq 0 ]]
