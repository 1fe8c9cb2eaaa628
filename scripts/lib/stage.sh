# shellcheck shell=bash
# What every stage of scripts/test.d sources first, after `set -euo pipefail`:
#   source "$(dirname "$0")/../lib/stage.sh"
# so that a stage runs the same under scripts/test and alone, from any folder:
#   ROOT          the checkout (default: the one this file is in)
#   WORK          the scratch folder (default: a fresh one in /tmp, 0755 so
#                 that the postgres user can reach a server's folder in it,
#                 removed when the stage ends)
#   CORVANE_JOBS  parallel jobs (default: the number of processors)
#   STAGE_NAME    the stage's file name, for its messages
#   stage_build [TARGET...]  build these targets of build/ (or all of it),
#                 configuring build/ first when it is not; make does nothing
#                 when they are up to date. With CORVANE_NO_BUILD set (as
#                 scripts/test sets it, having built or been told not to) it
#                 builds nothing and only checks that build/ is there.

STAGE_NAME=$(basename "$0")
ROOT=${ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
CORVANE_JOBS=${CORVANE_JOBS:-$(nproc)}
export ROOT CORVANE_JOBS

# A scratch folder made here is removed when the stage exits, after the
# stage's own EXIT trap: the stage's `trap CMD EXIT` is kept aside and run
# (in a subshell) by the one trap set here.
if [ -z "${WORK:-}" ]; then
  WORK=$(mktemp -d "/tmp/corvane-$STAGE_NAME.XXXXXX")
  chmod 755 "$WORK"
  export WORK
  _stage_on_exit=""
  _stage_exit() {
    local status=$? cleanup=0
    if [ -n "$_stage_on_exit" ]; then (eval "$_stage_on_exit") || cleanup=$?; fi
    rm -rf --one-file-system "$WORK"
    [ "$status" -ne 0 ] || status=$cleanup
    exit "$status"
  }
  trap() {
    [ "${1:-}" != -- ] || shift
    # shellcheck disable=SC2064
    if [ $# -lt 2 ] || [[ $1 == -?* ]]; then builtin trap "$@"; return; fi
    local command=$1 signal
    shift
    for signal in "$@"; do
      case $signal in
        EXIT | SIGEXIT | 0) if [ "$command" = - ]; then _stage_on_exit=""; else _stage_on_exit=$command; fi ;;
        *) builtin trap -- "$command" "$signal" ;;
      esac
    done
  }
  builtin trap _stage_exit EXIT
fi

stage_build() {
  local build=$ROOT/build
  if [ -n "${CORVANE_NO_BUILD:-}" ]; then
    [ -f "$build/CMakeCache.txt" ] && return 0
    echo "$STAGE_NAME: $build is not built, and CORVANE_NO_BUILD (scripts/test --no-build) says not to build it" >&2
    exit 1
  fi
  if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "$STAGE_NAME: configuring $build"
    cmake -S "$ROOT" --preset default >/dev/null ||
      { echo "$STAGE_NAME: configuring $build failed" >&2; exit 1; }
  fi
  local targets=()
  [ $# -eq 0 ] || targets=(--target "$@")
  echo "$STAGE_NAME: building ${*:-all of build/}"
  cmake --build "$build" -j"$CORVANE_JOBS" "${targets[@]}" | sed '/\] Built target /d' ||
    { echo "$STAGE_NAME: building ${*:-build/} failed" >&2; exit 1; }
}
