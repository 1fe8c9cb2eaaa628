# The library's libFuzzer targets (corvane/fuzz), built with clang into
# build-fuzz/ of the checkout.
#   fuzz_build ROOT                          configure and build every target
#   fuzz_run ROOT TARGET SECONDS CORPUS OUT  run one target for SECONDS on a
#       copy of its seed corpus grown in CORPUS; a finding goes to OUT/ and
#       the run fails
FUZZ_TARGETS=(bni mandiri bri bca single)

fuzz_build() {
  local root=$1
  CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -DCORVANE_LIBRARY_ONLY=ON \
    -DCORVANE_FUZZ=ON -DCORVANE_TESTS=OFF -DCORVANE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    >/dev/null || return 1
  cmake --build "$root/build-fuzz" -j"${CORVANE_JOBS:-4}" \
    --target "${FUZZ_TARGETS[@]/#/fuzz_}" >/dev/null || return 1
}

fuzz_run() {
  local root=$1 target=${2#fuzz_} seconds=$3 corpus=$4 out=$5
  local binary=$root/build-fuzz/corvane/fuzz/fuzz_$target
  [ -x "$binary" ] || { echo "fuzz: no target $target" >&2; return 1; }
  mkdir -p "$corpus" "$out"
  # Records of the multi-bank layout are 457 characters: room for a few.
  local rc=0
  # Each call's folder on a memory file system where there is one: every call
  # flushes its files to stable storage, which on a disk would take most of
  # the run's time.
  local tmp=${TMPDIR:-/tmp}
  [ -d /dev/shm ] && [ -w /dev/shm ] && tmp=/dev/shm
  TMPDIR=$tmp ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$binary" -max_total_time="$seconds" -max_len=8192 -timeout=20 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$out/$target-" \
    "$corpus" "$root/corvane/fuzz/corpus/$target" >"$out/$target.log" 2>&1 || rc=$?
  if [ $rc -ne 0 ]; then
    echo "fuzz: $target found a fault (exit $rc):" >&2
    grep -E 'finding|ERROR|SUMMARY|^    #[0-9]' "$out/$target.log" | head -30 >&2
    for f in "$out/$target"-*; do [ -f "$f" ] && { echo "input $f:" >&2; od -c "$f" | head -20 >&2; }; done
    return 1
  fi
  echo "fuzz: $target $(grep -Eo 'Done [0-9]+ runs in [0-9]+ second' "$out/$target.log" | head -1)s, no finding"
}
