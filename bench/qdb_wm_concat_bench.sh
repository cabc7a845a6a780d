#!/usr/bin/env bash
# Times the comma-joining aggregate wm_concat of qdb_utils_function against
# PostgreSQL's own string_agg(v, ',') over the same 1,000,000 rows in one
# throw-away server, in a serial plan and in a parallel one (two workers),
# and prints the times and the ratio of each.  Not part of the test run.
# See qdb_bench_lib.sh for how the server is made.
#   ROWS=...   number of rows (default 1000000)
#   RUNS=...   timed runs per aggregate, alternating, the median counts (default 5)
set -euo pipefail
# shellcheck source=qdb_bench_lib.sh
source "$(dirname "$0")/qdb_bench_lib.sh"
rows=${ROWS:-1000000}
serial="SET max_parallel_workers_per_gather = 0"
parallel="SET max_parallel_workers_per_gather = 2; SET parallel_setup_cost = 0;
  SET parallel_tuple_cost = 0; SET min_parallel_table_scan_size = 0"

start_server
psql_q -c "CREATE TABLE bench_rows AS SELECT md5(i::text) AS v FROM generate_series(1, $rows) AS i" \
       -c "VACUUM ANALYZE bench_rows"

same=$(psql_q -c "SELECT wm_concat(v) = string_agg(v, ',') FROM bench_rows")
[[ $same == t ]] || { echo "wm_concat and string_agg give different results" >&2; exit 1; }
psum=$(psql_q -c "$parallel" -c "SELECT sum(length(x)) FROM (SELECT wm_concat(v) AS x FROM bench_rows) s" \
  -c "EXPLAIN (COSTS OFF) SELECT length(wm_concat(v)) FROM bench_rows" | tr '\n' ' ')
echo "rows: $rows, same result"
echo "parallel plan of wm_concat: $psum"
for mode in serial parallel; do
  read -r wm sa < <(median_ms "SELECT length(wm_concat(v)) FROM bench_rows" \
    "SELECT length(string_agg(v, ',')) FROM bench_rows" "${!mode}")
  echo "-- $mode plan"
  ratio wm_concat "$wm" string_agg "$sa"
done
