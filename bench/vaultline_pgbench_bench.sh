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
# benchmark fails.  Beside the rates it reports the server's processor
# time per transaction (all its processes), which a loaded machine moves
# far less than the rates.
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

# clock ticks of processor time the server has used: the postmaster's own
# and its ended children's (which it has waited for), and its live
# children's
hz=$(getconf CLK_TCK)
server_ticks() {
  local pm child total
  pm=$(head -n 1 "$tmp/data/postmaster.pid")
  total=$(sed 's/^.*) //' "/proc/$pm/stat" | awk '{ print $12 + $13 + $14 + $15 }')
  for child in $(ps -o pid= --ppid "$pm"); do
    total=$((total + $(sed 's/^.*) //' "/proc/$child/stat" 2>/dev/null | awk '{ print $12 + $13 }' || echo 0)))
  done
  echo "$total"
}
# one timed run: its rate, and the server's processor time per transaction
# in microseconds (what the cipher costs, whatever else the machine runs)
run_db() {
  local before after out n
  before=$(server_ticks)
  out=$(as_server pgbench -h "$tmp/sock" -n -M prepared -c "$clients" -j 2 -T "$duration" "$1" 2>/dev/null)
  sleep 1  # the backends of the run end and are waited for
  after=$(server_ticks)
  n=$(sed -n 's/^number of transactions actually processed: \([0-9]*\).*/\1/p' <<<"$out")
  rate=$(sed -n 's/^tps = \([0-9.]*\).*/\1/p' <<<"$out")
  [[ -n $n && $n -gt 0 && -n $rate ]] || { echo "pgbench on $1 failed" >&2; exit 1; }
  cpu=$(awk -v t="$((after - before))" -v hz="$hz" -v n="$n" 'BEGIN { printf "%.0f", t * 1e6 / hz / n }')
}
# the two databases in turn, the first of each round alternating; the
# median run of each counts
enc=()
plain=()
enc_cpu=()
plain_cpu=()
run_plain() { run_db bench_plain; plain+=("$rate"); plain_cpu+=("$cpu"); }
run_enc() { run_db bench_enc; enc+=("$rate"); enc_cpu+=("$cpu"); }
for ((round = 1; round <= rounds; round++)); do
  if ((round % 2)); then
    run_plain; run_enc
  else
    run_enc; run_plain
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
echo "plain runs: ${plain[*]} tps, ${plain_cpu[*]} us of server processor time per transaction"
echo "encrypted runs: ${enc[*]} tps, ${enc_cpu[*]} us of server processor time per transaction"
me=$(median "${enc[@]}")
mp=$(median "${plain[@]}")
ce=$(median "${enc_cpu[@]}")
cp=$(median "${plain_cpu[@]}")
echo "plain tablespace: median $mp tps, $cp us per transaction, of $rounds runs"
echo "encrypted tablespace: median $me tps, $ce us per transaction, of $rounds runs"
# the second figure holds on a loaded machine too: the rate a server bound
# by its processors would reach, encrypted beside plain
awk -v a="$ce" -v b="$cp" 'BEGIN { printf "ratio plain / encrypted processor time per transaction: %.2f\n", b / a }'
awk -v a="$me" -v b="$mp" 'BEGIN { printf "ratio encrypted / plain: %.2f\n", a / b }'
