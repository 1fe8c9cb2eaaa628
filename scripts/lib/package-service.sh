# shellcheck shell=bash
# shellcheck disable=SC2154  # root, units, scratch, debs: the stage's
# The nightly service and the package's life, for scripts/test.d/25-packages,
# which sources this after unpacking the packages. It uses the stage's
# $root (the unpacked packages), $units (their systemd units), $scratch,
# the built packages ${debs[@]} (libcorvane1, libcorvane-dev, corvane-tools,
# corvane-tools-gui)
# and fail.
#   play_service       the service's ExecStart run as systemd would run it
#   package_lifecycle  install, remove and purge with dpkg in a throwaway root
source "$ROOT/scripts/lib/pg.sh"
source "$ROOT/scripts/lib/wait.sh"

# The first id from $1 up that is neither a user's nor a group's.
_free_id() {
  local id=$1
  while getent passwd "$id" >/dev/null || getent group "$id" >/dev/null; do id=$((id + 1)); done
  echo "$id"
}

# A setting of the service's unit.
_unit_setting() { sed -n "s/^$1=//p" "$units/gatetally-settlement.service"; }

play_service() {
  local play="$scratch/service"
  mkdir -p "$play"
  chmod 755 "$play"
  [ "$(_unit_setting User)" = gatetally ] && [ "$(_unit_setting Group)" = gatetally ] ||
    fail "the service does not run as user and group gatetally"
  # Stand-ins for the user gatetally and its group (one number for both, as
  # the package makes them), an operator in the group and an outsider: ids no
  # one on this machine has.
  local uid operator outsider
  uid=$(_free_id 61000)
  operator=$(_free_id $((uid + 1)))
  outsider=$(_free_id $((operator + 1)))

  # The package's paths, moved below $play: the settings file as the package
  # ships it, /var/lib/gatetally and /var/log/gatetally as systemd makes them.
  relocate() {
    sed -e "s|/etc/gatetally|$play/etc/gatetally|g" -e "s|/var/lib/gatetally|$play/var/lib/gatetally|g" \
      -e "s|/var/log/gatetally|$play/var/log/gatetally|g" -e "s|/usr/bin/gatetally|$root/usr/bin/gatetally|g"
  }
  install -d -m 755 "$play/etc/gatetally"
  relocate <"$root/etc/gatetally/gatetally.conf" >"$play/etc/gatetally/gatetally.conf"
  chmod 644 "$play/etc/gatetally/gatetally.conf"
  local name mode
  mode=$(_unit_setting StateDirectoryMode)
  for name in $(_unit_setting StateDirectory); do
    install -d -o "$uid" -g "$uid" -m "$mode" "$play/var/lib/$name"
  done
  mode=$(_unit_setting LogsDirectoryMode)
  for name in $(_unit_setting LogsDirectory); do
    install -d -o "$uid" -g "$uid" -m "$mode" "$play/var/log/$name"
  done

  # The role of docs/operating.md on a throwaway server: the parking tables
  # (without the claims table, which its set-up command creates) and payments.
  pg_start "$scratch/pg"
  local password
  password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  psql -XqAt -v ON_ERROR_STOP=1 -c 'CREATE DATABASE parkir' >/dev/null
  PGDATABASE=parkir psql -Xq -v ON_ERROR_STOP=1 -f gatetally/tests/fixture/schema.sql >/dev/null
  PGDATABASE=parkir psql -Xq -v ON_ERROR_STOP=1 -f gatetally/tests/fixture/sample-data.sql >/dev/null
  # Its SQL block, the superuser's.
  awk '/^### The role the tool needs/ { f = 1; next } f && /^#/ { exit } f && /^```sql/ { g = 1; next } g && /^```/ { g = 0; next } g' docs/operating.md |
    sed "s/'choose one'/'$password'/" | PGDATABASE=parkir psql -Xq -v ON_ERROR_STOP=1 -f - >/dev/null ||
    fail "the role statements of docs/operating.md fail"
  # The tables' owner's part: the section's first sh block, the set-up
  # command, here as the server's superuser (who owns the tables) instead of
  # the manual's owner role.
  local owner_line words
  owner_line=$(awk '/^### The role the tool needs/ { f = 1; next } f && /^#/ { exit } f && /^```sh/ { g = 1; next } g && /^```/ { exit } g' docs/operating.md)
  read -ra words <<<"${owner_line/ --user parkir_owner/ --conninfo dbname=parkir}"
  [ "${words[0]}" = gatetally ] && [ "${words[1]}" = --setup ] || fail "the owner part of docs/operating.md is no gatetally --setup: $owner_line"
  "$root/usr/bin/gatetally" "${words[@]:1}" >/dev/null || fail "the set-up command of docs/operating.md fails"

  # The server file as docs/operating.md has it written (root's own, 0600), and the
  # copy systemd gives the service (LoadCredential): its own, 0400.
  (umask 077 && printf '127.0.0.1\r\n-\r\n%s\r\nparkir\r\n%s\r\n' "$password" "$PGPORT" >"$play/etc/gatetally/server.ex")
  local credential cred="$play/credentials"
  credential=$(_unit_setting LoadCredential)
  [ "${credential%%:*}" = server.ex ] || fail "the service's credential is not server.ex"
  install -d -o "$uid" -g "$uid" -m 500 "$cred"
  install -o "$uid" -g "$uid" -m 400 "$(relocate <<<"${credential#*:}")" "$cred/server.ex"

  # ExecStart, %d its credentials folder; in the working folder, with the
  # umask and the bare environment of the unit, in the confinement of
  # scripts/lib/confine.sh: its own /tmp, /dev and /proc, no home folders,
  # everything read-only but the state and log folders; no capabilities, no
  # new privileges. The system call filter, the address families and
  # MemoryDenyWriteExecute need systemd: the first run is traced instead,
  # and every call it made must be one the unit allows (_check_trace).
  local command argv working umask
  command=$(_unit_setting ExecStart | relocate)
  command=${command//%d/$cred}
  case $command in *\"* | *\'* | *\\*) fail "ExecStart has quotes this play does not read" ;; esac
  read -ra argv <<<"$command"
  working=$(_unit_setting WorkingDirectory | relocate)
  umask=$(_unit_setting UMask)
  local writable=() trace="$play/trace"
  install -d -o "$uid" -g "$uid" -m 700 "$trace"
  for name in $(_unit_setting StateDirectory); do writable+=("$play/var/lib/$name"); done
  for name in $(_unit_setting LogsDirectory); do writable+=("$play/var/log/$name"); done
  [ -z "$(_unit_setting ReadWritePaths)" ] || fail "the service has ReadWritePaths, which this play does not give"
  # COMMAND... as the service's user in the service's confinement.
  confined() {
    (cd "$working" && umask "$umask" &&
      exec env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$working" USER=gatetally LOGNAME=gatetally \
        SHELL=/usr/sbin/nologin CREDENTIALS_DIRECTORY="$cred" \
        STATE_DIRECTORY="$play/var/lib/gatetally:$play/var/lib/gatetally/bank_report" \
        LOGS_DIRECTORY="$play/var/log/gatetally" \
        unshare --mount --pid --fork --propagation private \
        "$ROOT/scripts/lib/confine.sh" "$scratch" "${writable[@]}" "$trace" -- \
        setpriv --reuid="$uid" --regid="$uid" --clear-groups --no-new-privs --bounding-set=-all \
        --inh-caps=-all -- "$@")
  }
  local status=0
  confined strace -f -qq -o "$trace/run.strace" "${argv[@]}" >"$play/run.out" 2>"$play/run.err" || status=$?
  [ "$status" -eq 0 ] || { cat "$play/run.out" "$play/run.err"; fail "the service's run exited $status"; }
  _check_trace "$trace/run.strace" "${argv[0]}"
  ! grep -rqF -- "$password" "$play/run.out" "$play/run.err" "$play/var" ||
    fail "the service's run shows the password"

  local reports="$play/var/lib/gatetally/bank_report" files file
  [ "$(stat -c '%a %u %g' "$reports")" = "2770 $uid $uid" ] || fail "the report folder is $(stat -c '%a %u %g' "$reports")"
  files=$(find "$reports" -type f | sort)
  [ "$(wc -l <<<"$files")" -ge 3 ] || fail "the service wrote $(wc -l <<<"$files") report files, not 3: $files"
  [ "$(PGDATABASE=parkir psql -XAtc 'SELECT count(*) FROM gatetally_claims')" -ge 3 ] ||
    fail "the service's run claimed fewer than 3 groups"
  while read -r file; do
    [ "$(stat -c '%a %u %g' "$file")" = "640 $uid $uid" ] ||
      fail "$(basename "$file") is $(stat -c '%a %u %g' "$file"), not 640 of the service's user and group"
    setpriv --reuid="$operator" --regid="$operator" --groups="$uid" -- cat "$file" >/dev/null ||
      fail "a member of the group can't read $(basename "$file")"
    ! setpriv --reuid="$outsider" --regid="$outsider" --clear-groups -- cat "$file" >/dev/null 2>&1 ||
      fail "a user outside the group reads $(basename "$file")"
  done <<<"$files"
  [ -s "$play/var/log/gatetally/settlement.log" ] || fail "the service wrote no log"
  grep -q " run ended, exit status 0: settled: $(wc -l <<<"$files") report files written, " \
    "$play/var/log/gatetally/settlement.log" || fail "the service's log has no end line with its totals"

  # A message of the server file names the operator's file, not the copy the
  # service reads: a copy cut short after its fourth line.
  chmod u+w "$cred/server.ex" "$cred"
  head -n 4 "$play/etc/gatetally/server.ex" >"$cred/server.ex"
  chmod 400 "$cred/server.ex"
  chmod 500 "$cred"
  status=0
  confined "${argv[@]}" >"$play/short.out" 2>"$play/short.err" || status=$?
  [ "$status" -eq 66 ] || { cat "$play/short.out" "$play/short.err"; fail "the service's run with a short server file exited $status"; }
  [ "$(cat "$play/short.err")" = "gatetally: $play/etc/gatetally/server.ex: line 5 is missing (the server file has 4 lines, it needs 5)" ] ||
    fail "the service's message does not name the operator's server file: $(cat "$play/short.err")"
  echo "packages: the service's ExecStart as user $uid, group $uid, role settlement, confined: $(wc -l <<<"$files") report files," \
    "0640, read by a member of the group, not by user $outsider"

  _play_operator_window "$play" "$uid" "$operator" "$outsider"
  pg_stop "$scratch/pg"
}

# The system calls of filter sets (@system-service, ...), their groups
# expanded, one a line.
_syscall_set() {
  local word name
  for word in "$@"; do
    systemd-analyze syscall-filter "$word" | tail -n +2 | grep -v '^\s*#' | while read -r name; do
      case $name in @*) _syscall_set "$name" ;; ?*) echo "$name" ;; esac
    done
  done | sort -u
}

# What the unit's SystemCallFilter=, RestrictAddressFamilies= and
# MemoryDenyWriteExecute= would have stopped in a traced run (strace -f, its
# log $1), from the start of the program $2 on: every call one the filter
# allows, every socket of an allowed family, no memory both writable and
# executable.
_check_trace() {
  local log=$1 program=$2 filter words allowed denied used outside families family
  allowed=$(mktemp) denied=$(mktemp) used=$(mktemp)
  : >"$denied"
  while read -r filter; do
    case $filter in
      "~"*) read -ra words <<<"${filter#\~}"; _syscall_set "${words[@]}" >>"$denied" ;;
      *) read -ra words <<<"$filter"; _syscall_set "${words[@]}" >>"$allowed" ;;
    esac
  done < <(_unit_setting SystemCallFilter)
  [ -s "$allowed" ] || fail "the service has no SystemCallFilter allow list"
  sort -u -o "$denied" "$denied"
  sort -u "$allowed" | comm -23 - "$denied" >"$allowed.net"
  # From the program's own start (the tracer's child runs a few calls first).
  awk -v p="execve(\"$program\"" 'index($0, p) { on = 1 } on' "$log" >"$log.program"
  [ -s "$log.program" ] || fail "the trace does not show $program starting"
  sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' "$log.program" | sort -u >"$used"
  outside=$(comm -23 "$used" "$allowed.net")
  rm -f "$allowed" "$allowed.net" "$denied" "$used"
  [ -z "$outside" ] || fail "the service's run made system calls its SystemCallFilter refuses: $(tr '\n' ' ' <<<"$outside")"
  families=$(sed -nE 's/^[0-9]+ +socket\((AF_[A-Z0-9]+),.*/\1/p' "$log.program" | sort -u)
  grep -qx AF_INET <<<"$families" || fail "the trace shows no connection to the server (AF_INET)"
  for family in $families; do
    grep -qw -- "$family" <<<"$(_unit_setting RestrictAddressFamilies)" ||
      fail "the service's run opened an $family socket, which RestrictAddressFamilies refuses"
  done
  [ "$(_unit_setting MemoryDenyWriteExecute)" = yes ] || fail "the service allows writable executable memory"
  ! grep -E '^[0-9]+ +(mmap|mprotect|pkey_mprotect)\(.*PROT_WRITE\|PROT_EXEC|^[0-9]+ +(mmap|mprotect|pkey_mprotect)\(.*PROT_EXEC\|PROT_WRITE' \
    "$log.program" || fail "the service's run made memory writable and executable"
  echo "packages: the service's run made $(sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' "$log.program" | sort -u | wc -l)" \
    "kinds of system call, all in its SystemCallFilter; sockets: $(tr '\n' ' ' <<<"$families")"
}

# An operator in the group gatetally runs the window with the package's
# settings file, as docs/operating.md says (Scheduling: the nightly timer): a
# server file of the operator's own, given with --server-file, and the
# window started on a display of its own (Xvfb), Return on its picture. The
# settings file's log-file line gets one note, no usage error; the new
# day's groups are settled into the service's report folder, their files
# 0640, the operator's and of the group gatetally (the folder's setgid),
# read by the service's user and by no one outside the group.
_play_operator_window() {
  local play=$1 uid=$2 operator=$3 outsider=$4
  local home="$play/home/operator" reports="$play/var/lib/gatetally/bank_report"
  install -d -o "$operator" -g "$operator" -m 700 "$home"
  # root: install -m 600 -o alice /etc/gatetally/server.ex ~alice/server.ex
  install -o "$operator" -g "$operator" -m 600 "$play/etc/gatetally/server.ex" "$home/server.ex"
  PGDATABASE=parkir psql -Xq -v ON_ERROR_STOP=1 >/dev/null <<'SQL'
INSERT INTO transaksi_parkir
    (waktu_keluar, bayar_keluar, no_pol, cara_bayar, rep_bank, rep_content, rep_has_settle, id_pintu_keluar)
VALUES
    ('2026-12-20 08:15:00', 6000, 'B 5001 AB', 3, '1', '010000000000012345TERM00120123456789ABCDEF0123456789ABCD000017700123456789ABCDEF', NULL, '12'),
    ('2026-12-20 09:05:00', 7000, 'B 5002 CD', 3, '2', '010000000000012345TERM00140123456789ABCDEF0123456789ABCD00001B580123456789ABCDEF', NULL, '14');
SQL
  local before
  before=$(find "$reports" -type f | sort)

  local display_file="$play/display" xvfb_pid
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" >"$play/xvfb.log" 2>&1 &
  xvfb_pid=$!
  wait_for_file "Xvfb's display number" "$display_file" || { cat "$play/xvfb.log"; fail "Xvfb did not start"; }
  local display
  display=":$(cat "$display_file")"
  (cd "$home" && umask 022 &&
    exec env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$home" USER=operator DISPLAY="$display" \
      QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$home" \
      setpriv --reuid="$operator" --regid="$operator" --groups="$uid" -- \
      timeout 600 "$root/usr/bin/gatetally" --config "$play/etc/gatetally/gatetally.conf" \
      --server-file "$home/server.ex") >"$play/window.out" 2>"$play/window.err" &
  local window_pid=$! id
  shown() { id=$(DISPLAY=$display xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1) && [ -n "$id" ]; }
  gone() { ! kill -0 "$window_pid" 2>/dev/null; }
  if ! wait_until "the operator's window" shown 'SETTLEMENT v2.3'; then
    cat "$play/window.err"
    fail "the operator's window did not open"
  fi
  DISPLAY=$display xdotool windowfocus --sync "$id" key Return
  wait_until "the closing message" shown 'KAV settlement' || { cat "$play/window.err"; fail "no closing message"; }
  # The box goes on the key's press: the rest of the key may find it gone.
  DISPLAY=$display xdotool windowfocus --sync "$id" key Return 2>/dev/null || true
  # The run has ended; the window (still open: no exit 64) is let go.
  gone && { cat "$play/window.err"; fail "the operator's window ended by itself"; }
  kill "$window_pid" 2>/dev/null || true
  wait "$window_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  local conf="$play/etc/gatetally/gatetally.conf" line
  line=$(grep -n '^log-file' "$conf" | cut -d: -f1)
  grep -qxF "gatetally: note: $conf, line $line: log-file: for --run and --dry-run only; the window does not use it" \
    "$play/window.err" || { cat "$play/window.err"; fail "the window's note on log-file"; }

  local new file
  new=$(find "$reports" -type f | sort | comm -13 <(echo "$before") -)
  [ "$(grep -c . <<<"$new")" -eq 2 ] || fail "the operator's window wrote $(grep -c . <<<"$new") report files, not 2: $new"
  while read -r file; do
    [ "$(stat -c '%a %u %g' "$file")" = "640 $operator $uid" ] ||
      fail "$(basename "$file") is $(stat -c '%a %u %g' "$file"), not 640 of the operator and the group"
    setpriv --reuid="$uid" --regid="$uid" --clear-groups -- cat "$file" >/dev/null ||
      fail "the service's user can't read the operator's $(basename "$file")"
    ! setpriv --reuid="$outsider" --regid="$outsider" --clear-groups -- cat "$file" >/dev/null 2>&1 ||
      fail "a user outside the group reads $(basename "$file")"
  done <<<"$new"
  # shellcheck disable=SC2086  # the files' paths hold no blanks
  "$root/usr/bin/corvane" verify $new >/dev/null || fail "corvane verify on the operator's report files"
  [ "$(PGDATABASE=parkir psql -XAtc "SELECT count(*) FROM transaksi_parkir WHERE waktu_keluar >= '2026-12-20' AND rep_has_settle = 1")" -eq 2 ] ||
    fail "the operator's window did not mark the new day's payments"
  echo "packages: an operator in the group ran the window with the package's settings file (one note on" \
    "log-file): 2 report files in the service's folder, 0640, the operator's and of the group gatetally"
}

package_lifecycle() {
  local t="$scratch/dpkg-root" log="$scratch/dpkg.log"
  mkdir -p "$t/var/lib/dpkg/updates" "$t/var/lib/dpkg/info" "$t/etc"
  touch "$t/var/lib/dpkg/status"
  # Maintainer scripts run here, not chrooted, with DPKG_ROOT=$t; the system
  # libraries are not in this root, hence --force-depends.
  in_root() { dpkg --root="$t" --force-script-chrootless --force-depends "$@" >>"$log" 2>&1 || { cat "$log"; fail "dpkg $*"; }; }
  in_root -i "${debs[@]}"
  grep -q '^gatetally:x:[0-9]*:[0-9]*:.*:/usr/sbin/nologin$' "$t/etc/passwd" || fail "no system user gatetally"
  grep -q '^gatetally:x:' "$t/etc/group" || fail "no group gatetally"
  [ "$(stat -c %a "$t/etc/gatetally/gatetally.conf")" = 644 ] || fail "gatetally.conf is not 0644"
  ! find "$t/etc" -path '*systemd*' -name '*.timer' | grep -q . || fail "installing enabled the timer"

  # The operator, as docs/operating.md says: server file, timer enabled; the
  # service's report files and log.
  (umask 077 && printf 'db\r\n-\r\nsecret\r\nparkir\r\n5432\r\n' >"$t/etc/gatetally/server.ex")
  SYSTEMD_LOG_LEVEL=err systemctl --root="$t" enable gatetally-settlement.timer >>"$log" 2>&1 ||
    { cat "$log"; fail "systemctl --root enable"; }
  local link="$t/etc/systemd/system/timers.target.wants/gatetally-settlement.timer"
  [ -L "$link" ] || fail "systemctl enable made no link"
  install -d -m 2750 "$t/var/lib/gatetally/bank_report" "$t/var/log/gatetally"
  echo report >"$t/var/lib/gatetally/bank_report/20261218_12.txt"
  echo log >"$t/var/log/gatetally/settlement.log"

  in_root -r corvane-tools-gui corvane-tools
  [ ! -L "$link" ] || fail "removing the package leaves the timer's link"
  [ -f "$t/etc/gatetally/gatetally.conf" ] && [ -f "$t/etc/gatetally/server.ex" ] ||
    fail "removing the package (not purging) took the settings"
  in_root -P corvane-tools-gui corvane-tools libcorvane-dev libcorvane1
  [ ! -e "$t/etc/gatetally" ] || fail "purging leaves $(find "$t/etc/gatetally" | tr '\n' ' ')"

  # What is left: the list of docs/operating.md (Installing, "Removing and
  # purging").
  local left unexpected
  left=$(cd "$t" && find . -mindepth 1 \( -type f -o -type l \) -not -path './var/lib/dpkg/*' | sed 's|^\./||' | sort)
  echo "packages: left after the purge: $(tr '\n' ' ' <<<"$left")"
  unexpected=$(grep -v -E '^(etc/(passwd|group|shadow|gshadow)-?|etc/\.pwd\.lock|var/lib/gatetally/.*|var/log/gatetally/.*)$' <<<"$left" || true)
  [ -z "$unexpected" ] || fail "purging leaves what docs/operating.md does not list: $unexpected"
  grep -q '^gatetally:' "$t/etc/passwd" || fail "purging took the user gatetally, which docs/operating.md keeps"
  [ -f "$t/var/lib/gatetally/bank_report/20261218_12.txt" ] || fail "purging took the report files"
  grep -q 'the report folder `/var/lib/gatetally`' docs/operating.md && grep -q 'removes `/etc/gatetally`' docs/operating.md ||
    fail "docs/operating.md does not say what a purge keeps and what it takes"
  echo "packages: dpkg in a throwaway root: user and group made, the timer's link gone on removal," \
    "/etc/gatetally gone on purge, report folder, log and user kept"
}
