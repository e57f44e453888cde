#!/usr/bin/env bash
# Runs a command (the benchmark binary) with KOVIRA_BENCH_PG_URL naming a database in a throw-away PostgreSQL
# cluster: initdb into a temporary folder, a unix socket inside that folder (no TCP port, so nothing can
# clash), stopped and removed when the command ends, however it ends. A KOVIRA_BENCH_PG_URL already set is
# used as it is. Without the PostgreSQL server binaries the command runs alone and the PostgreSQL benchmarks
# report that they were skipped.
#   bench/with_pg.sh build/kovira_bench [benchmark options...]
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi

if [ -n "${KOVIRA_BENCH_PG_URL:-}" ]; then
  exec "$@"
fi

bindir=""
for v in 17 16 15 14 13; do
  if [ -x "/usr/lib/postgresql/$v/bin/initdb" ] && [ -x "/usr/lib/postgresql/$v/bin/pg_ctl" ]; then
    bindir="/usr/lib/postgresql/$v/bin"
    break
  fi
done
if [ -z "$bindir" ]; then
  echo "with_pg: PostgreSQL server binaries not found (install the postgresql package); running without it" >&2
  exec "$@"
fi

port=54330  # names the socket file inside our own folder
dir=$(mktemp -d "${TMPDIR:-/tmp}/kovira-bench-pg-XXXXXX")

# initdb refuses to run as root: the cluster then belongs to the postgres user.
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}
if [ "$(id -u)" -eq 0 ]; then
  chown postgres: "$dir"
fi

started=0
cleanup() {
  if [ "$started" -eq 1 ]; then
    as_pg "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if ! as_pg "$bindir/initdb" -D "$dir/data" -A trust -U postgres -E UTF8 --locale=C --no-sync >"$dir/initdb.log" 2>&1; then
  cat "$dir/initdb.log" >&2
  echo "with_pg: initdb failed" >&2
  exit 1
fi
if ! as_pg "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-F -k $dir -p $port -c listen_addresses=''" start >/dev/null 2>&1; then
  cat "$dir/server.log" >&2 || true
  echo "with_pg: the PostgreSQL server did not start" >&2
  exit 1
fi
started=1
as_pg "$bindir/createdb" -h "$dir" -p "$port" -U postgres kovira_bench

export KOVIRA_BENCH_PG_URL="postgresql:///kovira_bench?host=$dir&port=$port&user=postgres"
status=0
"$@" || status=$?
exit "$status"
