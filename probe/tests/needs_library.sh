#!/usr/bin/env bash
# corvane_probe depends on libcorvane at load time: the library is a NEEDED
# entry, the four exports are imported by name and bound when the program is
# loaded, and without the library (or with one that lacks an export) the
# program does not start.
#   needs_library.sh PROBE LIBCORVANE PARTIAL_LIBCORVANE
set -euo pipefail
probe=$1 library=$2 partial=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

dynamic=$(readelf -d -W "$probe")
grep -q 'NEEDED.*\[libcorvane\.so\.1\]' <<<"$dynamic" || fail "libcorvane.so.1 is not NEEDED: $dynamic"
grep -Eq 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || fail "imports are not bound at load time"

imports=$(readelf --dyn-syms -W "$probe" | awk '$7 == "UND" && $8 ~ /^Generate_Settlement_/ {print $8}' | sed 's/@.*//' | sort)
expected=$'Generate_Settlement_BCA\nGenerate_Settlement_BNI\nGenerate_Settlement_BRI\nGenerate_Settlement_MANDIRI'
[ "$imports" = "$expected" ] || fail "imports are: $imports"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cp "$probe" "$work/bin/corvane_probe"

# Runs the copy; it must be refused by the loader with a message matching $2.
expect_refused() {
  local err rc
  set +e
  err=$(cd "$work" && timeout 30 "$work/bin/corvane_probe" 2>&1 >/dev/null)
  rc=$?
  set -e
  [ $rc -eq 127 ] || fail "started $1 (exit $rc): $err"
  grep -q "$2" <<<"$err" || fail "unexpected error $1: $err"
}

# No library where the program looks for it.
expect_refused "without libcorvane" 'libcorvane\.so\.1: cannot open shared object file'

# A library without Generate_Settlement_BCA.
mkdir "$work/corvane"
cp "$partial" "$work/corvane/libcorvane.so.1"
expect_refused "with a library lacking an export" 'undefined symbol: Generate_Settlement_BCA'

# The real library in the same place resolves every import.
cp "$library" "$work/corvane/libcorvane.so.1"
resolved=$(LD_TRACE_LOADED_OBJECTS=1 LD_BIND_NOW=1 LD_WARN=yes "$work/bin/corvane_probe" 2>&1)
grep -Eq "libcorvane\.so\.1 => $work/(bin/\.\./)?corvane/libcorvane\.so\.1" <<<"$resolved" || fail "not resolved: $resolved"
if grep -q 'undefined symbol' <<<"$resolved"; then fail "unresolved imports: $resolved"; fi
echo "corvane_probe needs libcorvane.so.1 at load time"
