# Shared by the qdb_*_bench.sh scripts (sourced, not run): builds and
# installs the contrib libraries (as root, or with sudo), starts one
# throw-away server (as "postgres" when started by root) that is stopped
# on exit, and times statements inside it.
#   RUNS=...   timed runs per statement, the best one counts (default 5)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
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

# start_server: build, install, initdb and start, with qdb_utils_function created
start_server() {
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
  psql_q -c "CREATE EXTENSION qdb_utils_function"
}

psql_q() { as_server psql -h "$tmp/sock" -d postgres -X -q -At -v ON_ERROR_STOP=1 "$@"; }

# best_ms STATEMENT [SETTINGS]: the best of $runs runs of a statement, in
# milliseconds, measured inside the server; SETTINGS (SET commands) run
# first in the same session
best_ms() {
  psql_q -c "${2:-SELECT}" -c "DO \$bench\$
DECLARE t0 timestamptz; best float8 := 'Infinity';
BEGIN
  FOR i IN 1..$runs LOOP
    t0 := clock_timestamp();
    EXECUTE \$stmt\$$1\$stmt\$;
    best := least(best, extract(epoch FROM clock_timestamp() - t0) * 1000);
  END LOOP;
  RAISE NOTICE '%', round(best::numeric, 1);
END \$bench\$" 2>&1 | sed -n 's/^NOTICE:  //p'
}

# ratio NAME_A MS_A NAME_B MS_B: prints both times and A / B
ratio() {
  echo "$1: $2 ms"
  echo "$3: $4 ms"
  awk -v a="$2" -v b="$4" -v n="$1 / $3" 'BEGIN { printf "ratio %s: %.2f\n", n, a / b }'
}
