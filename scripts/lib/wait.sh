# shellcheck shell=bash
# Waiting for what a stage expects, never for a fixed time: a check is
# repeated until it holds, and a bound on the clock (minutes) only ends a
# hang, saying what never came.
#   wait_until WHAT COMMAND...   runs COMMAND every tenth of a second until
#                                it succeeds; returns 1 with "WHAT did not
#                                come within N s" on standard error once
#                                CORVANE_WAIT_BOUND seconds (default 300)
#                                have passed without it
#   wait_for_file WHAT FILE      until FILE exists and is not empty

CORVANE_WAIT_BOUND=${CORVANE_WAIT_BOUND:-300}

wait_until() {
  local what=$1 deadline=$((SECONDS + CORVANE_WAIT_BOUND))
  shift
  until "$@"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "${STAGE_NAME:-wait}: $what did not come within $CORVANE_WAIT_BOUND s" >&2
      return 1
    fi
    sleep 0.1
  done
}

wait_for_file() {
  wait_until "$1" test -s "$2"
}
