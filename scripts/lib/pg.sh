# Throwaway PostgreSQL 15 clusters for the tests and the demo.
#   pg_start DIR [-c name=value ...]  make and start a cluster in DIR; exports
#                                     PGHOST, PGPORT, PGUSER, PGPASSWORD, PGDATABASE
#   pg_stop DIR                       stop it and remove DIR
# The server refuses to run as root, so as root it runs as the postgres user.

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}

_pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

pg_start() {
  local dir=$1; shift
  mkdir -p "$dir"
  local password
  password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  printf '%s\n' "$password" >"$dir/pw"
  if [ "$(id -u)" -eq 0 ]; then chown -R postgres: "$dir"; fi
  chmod 700 "$dir"
  _pg_as_owner "$PG_BIN/initdb" -D "$dir/data" -U postgres --auth=scram-sha-256 \
    --pwfile="$dir/pw" -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
    || { cat "$dir/initdb.log" >&2; return 1; }
  # A random port; one that another program holds makes the server stop at
  # once, and another is tried. pg_ctl waits until the server takes
  # connections (five minutes at most: a start that takes longer hangs).
  local port tries=0
  while :; do
    port=$(( 20000 + RANDOM % 30000 ))
    if _pg_as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 300 \
         -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=off $*" start >/dev/null 2>&1; then
      break
    fi
    tries=$((tries + 1))
    if [ $tries -ge 5 ] || [ -f "$dir/data/postmaster.pid" ]; then cat "$dir/server.log" >&2; return 1; fi
  done
  export PGHOST=127.0.0.1 PGPORT=$port PGUSER=postgres PGPASSWORD=$password PGDATABASE=postgres
  export PG_TEST_DIR=$dir PG_BIN
}

pg_stop() {
  local dir=$1
  [ -d "$dir/data" ] && _pg_as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -m immediate -w -t 300 stop >/dev/null 2>&1
  rm -rf "$dir"
}
