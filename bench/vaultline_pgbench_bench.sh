#!/usr/bin/env bash
# Runs the same pgbench read-write workload (TPC-B like) on an encrypted
# and on a plain tablespace of one throw-away server, with data larger
# than shared_buffers so that pages go through the cipher on their way to
# and from the files, and prints both rates and the ratio encrypted /
# plain.  Not part of the test run.  The server (the build without
# assertions) and its folder come from qdb_bench_lib.sh, which installs
# vaultline and its cipher library into it (as root, or with sudo).  The
# two databases run in turn, alternating which goes first; the medians of
# ROUNDS runs each count.  Afterwards the balances of each database must
# add up to its history (pgbench's transactions keep them so), or the
# benchmark fails.
#   SCALE=...     pgbench scale of each database (default 10, about 150 MB)
#   SECONDS_RUN=. seconds of each timed run (default 20)
#   CLIENTS=...   pgbench clients (default 4)
#   ROUNDS=...    timed runs of each database (default 3)
set -euo pipefail
# shellcheck source=qdb_bench_lib.sh
source "$(dirname "$0")/qdb_bench_lib.sh"
scale=${SCALE:-10}
duration=${SECONDS_RUN:-20}
clients=${CLIENTS:-4}
password='Bench-pw-2026'

rounds=${ROUNDS:-3}
install_extensions vaultline vaultline/cipherlib

mkdir -m 700 "$tmp/sock"
[[ -n ${run[*]} ]] && chown -R postgres "$tmp"
as_server initdb -D "$tmp/data" -E UTF8 --locale=C.UTF-8 --auth-local=trust --auth-host=reject --no-sync >/dev/null
as_server "$ext_build/vaultline/tools/vaultline_initwallet" -D "$tmp/data" <<<"$password"
cat >>"$tmp/data/postgresql.conf" <<CONF
listen_addresses = ''
unix_socket_directories = '$tmp/sock'
shared_preload_libraries = 'vaultline'
allow_in_place_tablespaces = on
shared_buffers = 16MB
max_wal_size = 1GB
synchronous_commit = off
CONF
as_server pg_ctl -D "$tmp/data" -l "$tmp/server.log" -w start >/dev/null
started=1
psql_q -c "CREATE EXTENSION vaultline" -c "WALLET OPEN PASSWORD '$password'" >/dev/null
psql_q -c "CREATE TABLESPACE enc LOCATION '' WITH (encryption = true)" \
       -c "CREATE TABLESPACE plain LOCATION ''" \
       -c "CREATE DATABASE bench_enc TABLESPACE enc" -c "CREATE DATABASE bench_plain TABLESPACE plain"
for db in bench_enc bench_plain; do
  as_server pgbench -h "$tmp/sock" -i -q -s "$scale" "$db" >/dev/null 2>&1
  as_server vacuumdb -h "$tmp/sock" -q -z "$db"
done
psql_q -c "CHECKPOINT"
size=$(psql_q -c "SELECT pg_size_pretty(pg_database_size('bench_enc'))")
echo "scale $scale ($size per database), shared_buffers 16MB, $clients clients, ${duration} s per run"
# the machine's load beside the figures: a shared machine's rates move with it
echo "load average before: $(cut -d ' ' -f 1-3 /proc/loadavg)"

# tps of one timed run
tps() {
  as_server pgbench -h "$tmp/sock" -n -M prepared -c "$clients" -j 2 -T "$duration" "$1" 2>/dev/null |
    sed -n 's/^tps = \([0-9.]*\).*/\1/p'
}
# the two databases in turn, the first of each round alternating; the
# median run of each counts
enc=()
plain=()
for ((round = 1; round <= rounds; round++)); do
  if ((round % 2)); then
    plain+=("$(tps bench_plain)"); enc+=("$(tps bench_enc)")
  else
    enc+=("$(tps bench_enc)"); plain+=("$(tps bench_plain)")
  fi
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# pgbench's transactions keep the sum of balances equal across its tables;
# a database whose sums differ read back something else than was written
for db in bench_enc bench_plain; do
  ok=$(as_server psql -h "$tmp/sock" -d "$db" -X -q -At -c \
    "SELECT (SELECT sum(abalance) FROM pgbench_accounts) = (SELECT sum(delta) FROM pgbench_history)
        AND (SELECT sum(bbalance) FROM pgbench_branches) = (SELECT sum(delta) FROM pgbench_history)")
  [[ $ok == t ]] || { echo "$db: the balances do not add up" >&2; exit 1; }
done
echo "load average after: $(cut -d ' ' -f 1-3 /proc/loadavg)"
echo "plain runs: ${plain[*]}; encrypted runs: ${enc[*]}"
me=$(median "${enc[@]}")
mp=$(median "${plain[@]}")
echo "plain tablespace: median $mp tps of $rounds runs"
echo "encrypted tablespace: median $me tps of $rounds runs"
awk -v a="$me" -v b="$mp" 'BEGIN { printf "ratio encrypted / plain: %.2f\n", a / b }'
