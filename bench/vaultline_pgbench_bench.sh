#!/usr/bin/env bash
# Runs the same pgbench read-write workload (TPC-B like) on an encrypted
# and on a plain tablespace of one throw-away server, with data larger
# than shared_buffers so that pages go through the cipher on their way to
# and from the files, and prints both rates and the ratio encrypted /
# plain.  Not part of the test run.  The server and its folder come from
# qdb_bench_lib.sh; vaultline and its cipher library are built and
# installed into it (as root, or with sudo).
#   SCALE=...     pgbench scale of each database (default 10, about 150 MB)
#   SECONDS_RUN=. seconds of each timed run (default 20)
#   CLIENTS=...   pgbench clients (default 4)
set -euo pipefail
# shellcheck source=qdb_bench_lib.sh
source "$(dirname "$0")/qdb_bench_lib.sh"
scale=${SCALE:-10}
duration=${SECONDS_RUN:-20}
clients=${CLIENTS:-4}
password='Bench-pw-2026'

mkdir "$tmp/src" && tar -C "$root/contrib" --exclude=./server/build -cf - host vaultline | tar -C "$tmp/src" -xf -
for d in vaultline vaultline/cipherlib; do
  make -C "$tmp/src/$d" -s PG_CONFIG="$PG_CONFIG" with_llvm=no clean >/dev/null
  make -C "$tmp/src/$d" -s PG_CONFIG="$PG_CONFIG" with_llvm=no -j2 >/dev/null
  "${sudo[@]}" make -C "$tmp/src/$d" -s PG_CONFIG="$PG_CONFIG" with_llvm=no install >/dev/null
done

mkdir -m 700 "$tmp/sock"
[[ -n ${run[*]} ]] && chown -R postgres "$tmp"
as_server initdb -D "$tmp/data" -E UTF8 --locale=C.UTF-8 --auth-local=trust --auth-host=reject --no-sync >/dev/null
as_server "$tmp/src/vaultline/tools/vaultline_initwallet" -D "$tmp/data" <<<"$password"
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

# tps of one timed run
tps() {
  as_server pgbench -h "$tmp/sock" -n -M prepared -c "$clients" -j 2 -T "$duration" "$1" 2>/dev/null |
    sed -n 's/^tps = \([0-9.]*\).*/\1/p'
}
# the two databases in turn, twice; the better run of each counts
best_enc=0
best_plain=0
for round in 1 2; do
  t=$(tps bench_plain); best_plain=$(awk -v a="$best_plain" -v b="$t" 'BEGIN { print (b > a ? b : a) }')
  t=$(tps bench_enc); best_enc=$(awk -v a="$best_enc" -v b="$t" 'BEGIN { print (b > a ? b : a) }')
done
echo "plain tablespace: $best_plain tps"
echo "encrypted tablespace: $best_enc tps"
awk -v a="$best_enc" -v b="$best_plain" 'BEGIN { printf "ratio encrypted / plain: %.2f\n", a / b }'
