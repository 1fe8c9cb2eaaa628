# The library's libFuzzer targets (corvane/fuzz), built with clang into a
# build folder of the checkout: build-fuzz/ with AddressSanitizer and
# UndefinedBehaviorSanitizer, build-fuzz-fast/ with UndefinedBehaviorSanitizer
# alone (the long campaigns of scripts/fuzz).
#   fuzz_build ROOT [DIR SANITIZERS]        configure and build every target
#   fuzz_run ROOT TARGET SECONDS CORPUS OUT [DIR [RUNS [MAX_LEN]]]
#       run one target for SECONDS (and at most RUNS executions, on inputs
#       of at most MAX_LEN bytes, 8192 unless given) on a copy of its seed
#       corpus grown in CORPUS; a finding goes to OUT/ and the run fails
#   fuzz_executions LOG                     the executions a run's log tells
# A target bni, mandiri, bri, bca or single calls its export on the
# system's files; the same name with _memory calls the export's body on
# files in memory.
FUZZ_TARGETS=(bni mandiri bri bca single)
FUZZ_MEMORY_TARGETS=("${FUZZ_TARGETS[@]/%/_memory}")
# Seconds between looks at the corpus folder for inputs other workers added:
# a look lists and reads the times of every file of the corpus (over 10,000
# for Mandiri, some 20 ms a look), a fiftieth of a worker at one a second.
FUZZ_RELOAD=10

fuzz_build() {
  local root=$1 dir=${2:-build-fuzz} sanitizers=${3:-address,undefined}
  CC=clang CXX=clang++ cmake -S "$root" -B "$root/$dir" -DCORVANE_LIBRARY_ONLY=ON \
    -DCORVANE_FUZZ=ON -DCORVANE_FUZZ_SANITIZERS="$sanitizers" -DCORVANE_TESTS=OFF \
    -DCORVANE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || return 1
  cmake --build "$root/$dir" -j"${CORVANE_JOBS:-4}" \
    --target "${FUZZ_TARGETS[@]/#/fuzz_}" "${FUZZ_MEMORY_TARGETS[@]/#/fuzz_}" >/dev/null || return 1
}

fuzz_executions() {
  sed -n 's/^stat::number_of_executed_units: *//p' "$1" | tail -1
}

fuzz_run() {
  local root=$1 target=${2#fuzz_} seconds=$3 corpus=$4 out=$5 dir=${6:-build-fuzz} runs=${7:--1}
  local max_len=${8:-8192}
  local binary=$root/$dir/corvane/fuzz/fuzz_$target
  [ -x "$binary" ] || { echo "fuzz: no target $target" >&2; return 1; }
  mkdir -p "$corpus" "$out"
  local rc=0
  # Each call's folder on a memory file system where there is one: every call
  # flushes its files to stable storage, which on a disk would take most of
  # the run's time.
  local tmp=${TMPDIR:-/tmp}
  [ -d /dev/shm ] && [ -w /dev/shm ] && tmp=/dev/shm
  TMPDIR=$tmp ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$binary" -max_total_time="$seconds" -runs="$runs" -max_len="$max_len" -timeout=20 -rss_limit_mb=4096 \
    -reload="$FUZZ_RELOAD" \
    -print_final_stats=1 -artifact_prefix="$out/$target-" \
    "$corpus" "$root/corvane/fuzz/corpus/${target%_memory}" >"$out/$target.log" 2>&1 || rc=$?
  if [ $rc -ne 0 ]; then
    echo "fuzz: $target found a fault (exit $rc):" >&2
    grep -E 'finding|ERROR|SUMMARY|^    #[0-9]' "$out/$target.log" | head -30 >&2
    for f in "$out/$target"-*; do [ -f "$f" ] && { echo "input $f:" >&2; od -c "$f" | head -20 >&2; }; done
    return 1
  fi
  echo "fuzz: $target $(fuzz_executions "$out/$target.log") runs in" \
    "$(grep -Eo 'Done [0-9]+ runs in [0-9]+ second' "$out/$target.log" | grep -Eo '[0-9]+ second' | head -1)s, no finding"
}
