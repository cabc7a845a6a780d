#!/usr/bin/env bash
# Times the comma-joining aggregate wm_concat of qdb_utils_function against
# PostgreSQL's own string_agg(v, ',') over the same 1,000,000 rows in one
# throw-away server, and prints both times and their ratio.  Not part of
# the test run.  Builds and installs the contrib libraries first (as root,
# or with sudo); the server runs as "postgres" when started by root.
#   ROWS=...   number of rows (default 1000000)
#   RUNS=...   timed runs per aggregate, the best one counts (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rows=${ROWS:-1000000}
runs=${RUNS:-5}
# the project's server (contrib/server), built when not cached
PG_CONFIG=${PG_CONFIG:-$("$root/contrib/server/build-server" pg-config)}
bindir=$("$PG_CONFIG" --bindir)

sudo=()
run=()
if ((EUID == 0)); then run=(runuser -u postgres --); elif [[ ! -w $("$PG_CONFIG" --pkglibdir) ]]; then sudo=(sudo); fi
as_server() { "${run[@]}" env PATH="$bindir:$PATH" "$@"; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qdb-bench.XXXXXX")
chmod 755 "$tmp"
started=0
cleanup() {
  ((started)) && as_server pg_ctl -D "$tmp/data" -m fast -w stop >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir "$tmp/src" && tar -C "$root/contrib" --exclude=./server/build -cf - . | tar -C "$tmp/src" -xf -
for d in host qdb_utils_function; do
  make -C "$tmp/src/$d" -s PG_CONFIG="$PG_CONFIG" with_llvm=no clean >/dev/null
  make -C "$tmp/src/$d" -s PG_CONFIG="$PG_CONFIG" with_llvm=no -j2 >/dev/null
  "${sudo[@]}" make -C "$tmp/src/$d" -s PG_CONFIG="$PG_CONFIG" with_llvm=no install >/dev/null
done

mkdir -m 700 "$tmp/sock"
[[ -n ${run[*]} ]] && chown -R postgres "$tmp"
as_server initdb -D "$tmp/data" -E UTF8 --locale=C.UTF-8 --auth-local=trust --auth-host=reject --no-sync >/dev/null
cat >>"$tmp/data/postgresql.conf" <<CONF
listen_addresses = ''
unix_socket_directories = '$tmp/sock'
shared_preload_libraries = 'quorlen_host'
fsync = off
work_mem = '256MB'
max_parallel_workers_per_gather = 0
CONF
as_server pg_ctl -D "$tmp/data" -l "$tmp/server.log" -w start >/dev/null
started=1
psql_q() { as_server psql -h "$tmp/sock" -d postgres -X -q -At "$@"; }

psql_q -c "CREATE EXTENSION qdb_utils_function" \
       -c "CREATE TABLE bench_rows AS SELECT md5(i::text) AS v FROM generate_series(1, $rows) AS i" \
       -c "VACUUM ANALYZE bench_rows"

# best of $runs, in milliseconds, measured inside the server
best_ms() {
  psql_q -c "DO \$\$
DECLARE t0 timestamptz; best float8 := 'Infinity'; len int;
BEGIN
  FOR i IN 1..$runs LOOP
    t0 := clock_timestamp();
    SELECT length($1) INTO len FROM bench_rows;
    best := least(best, extract(epoch FROM clock_timestamp() - t0) * 1000);
  END LOOP;
  RAISE NOTICE '%', round(best::numeric, 1);
END \$\$" 2>&1 | sed -n 's/^NOTICE:  //p'
}

same=$(psql_q -c "SELECT wm_concat(v) = string_agg(v, ',') FROM bench_rows")
wm=$(best_ms "wm_concat(v)")
sa=$(best_ms "string_agg(v, ',')")
echo "rows: $rows, same result: $same"
echo "wm_concat:  $wm ms"
echo "string_agg: $sa ms"
awk -v a="$wm" -v b="$sa" 'BEGIN { printf "ratio wm_concat / string_agg: %.2f\n", a / b }'
