# Shared by the server benchmarks (sourced, not run): installs the contrib
# libraries into the benchmark build of the project's server (as root, or
# with sudo; built once and then only rebuilt where a source changed),
# starts one throw-away server (as "postgres" when started by root) that is
# stopped on exit, and times statements inside it.
#   RUNS=...   timed runs per statement, the median counts (default 5)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${RUNS:-5}
# the project's server (contrib/server) in its build without assertions,
# built when not cached
PG_CONFIG=${PG_CONFIG:-$("$root/contrib/server/build-server" bench-pg-config)}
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

# install_extensions DIR...: the contrib libraries DIR (host, vaultline,
# vaultline/cipherlib, ...) built in a kept copy of the sources beside the
# benchmark server (file times kept, so make rebuilds only what changed)
# and installed into it.
ext_build=$(dirname "$(dirname "$PG_CONFIG")")/../bench-extensions
install_extensions() {
  mkdir -p "$ext_build"
  tar -C "$root/contrib" --exclude=./server --exclude='*.o' --exclude='*.so' -cf - . | tar -C "$ext_build" -xf -
  local d
  for d in "$@"; do
    make -C "$ext_build/$d" -s PG_CONFIG="$PG_CONFIG" with_llvm=no -j2 >/dev/null
    "${sudo[@]}" make -C "$ext_build/$d" -s PG_CONFIG="$PG_CONFIG" with_llvm=no install >/dev/null
  done
}

# start_server: install, initdb and start, with qdb_utils_function created
start_server() {
  install_extensions host qdb_utils_function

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

# median_ms A B [SETTINGS]: runs statements A and B $runs times each,
# alternating (A first in odd rounds, B first in even ones), measured
# inside the server, and prints the two medians in milliseconds; SETTINGS
# (SET commands) run first in the same session
median_ms() {
  psql_q -c "${3:-SELECT}" -c "DO \$bench\$
DECLARE t0 timestamptz; ta float8[] := '{}'; tb float8[] := '{}'; a float8; b float8;
BEGIN
  FOR i IN 1..$runs LOOP
    IF i % 2 = 1 THEN
      t0 := clock_timestamp(); EXECUTE \$stmt\$$1\$stmt\$; a := extract(epoch FROM clock_timestamp() - t0) * 1000;
      t0 := clock_timestamp(); EXECUTE \$stmt\$$2\$stmt\$; b := extract(epoch FROM clock_timestamp() - t0) * 1000;
    ELSE
      t0 := clock_timestamp(); EXECUTE \$stmt\$$2\$stmt\$; b := extract(epoch FROM clock_timestamp() - t0) * 1000;
      t0 := clock_timestamp(); EXECUTE \$stmt\$$1\$stmt\$; a := extract(epoch FROM clock_timestamp() - t0) * 1000;
    END IF;
    ta := ta || a; tb := tb || b;
  END LOOP;
  RAISE NOTICE '% %',
    round((SELECT percentile_disc(0.5) WITHIN GROUP (ORDER BY x) FROM unnest(ta) x)::numeric, 1),
    round((SELECT percentile_disc(0.5) WITHIN GROUP (ORDER BY x) FROM unnest(tb) x)::numeric, 1);
END \$bench\$" 2>&1 | sed -n 's/^NOTICE:  //p'
}

# same_result A B: fails loudly unless statements A and B return the same
# rows (as multisets)
same_result() {
  local diff
  diff=$(psql_q -c "SELECT count(*) FROM ((($1) EXCEPT ALL ($2)) UNION ALL (($2) EXCEPT ALL ($1))) d")
  if [[ $diff != 0 ]]; then
    echo "the two sides give different results ($diff rows differ)" >&2
    exit 1
  fi
}

# ratio NAME_A MS_A NAME_B MS_B: prints both times and A / B
ratio() {
  echo "$1: $2 ms"
  echo "$3: $4 ms"
  awk -v a="$2" -v b="$4" -v n="$1 / $3" 'BEGIN { printf "ratio %s: %.2f\n", n, a / b }'
}
