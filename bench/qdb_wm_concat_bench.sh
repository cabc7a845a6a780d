#!/usr/bin/env bash
# Times the comma-joining aggregate wm_concat of qdb_utils_function against
# PostgreSQL's own string_agg(v, ',') over the same 1,000,000 rows in one
# throw-away server, and prints both times and their ratio.  Not part of
# the test run.  See qdb_bench_lib.sh for how the server is made.
#   ROWS=...   number of rows (default 1000000)
#   RUNS=...   timed runs per aggregate, the best one counts (default 5)
set -euo pipefail
# shellcheck source=qdb_bench_lib.sh
source "$(dirname "$0")/qdb_bench_lib.sh"
rows=${ROWS:-1000000}

start_server
psql_q -c "CREATE TABLE bench_rows AS SELECT md5(i::text) AS v FROM generate_series(1, $rows) AS i" \
       -c "VACUUM ANALYZE bench_rows"

same=$(psql_q -c "SELECT wm_concat(v) = string_agg(v, ',') FROM bench_rows")
wm=$(best_ms "SELECT length(wm_concat(v)) FROM bench_rows")
sa=$(best_ms "SELECT length(string_agg(v, ',')) FROM bench_rows")
echo "rows: $rows, same result: $same"
ratio wm_concat "$wm" string_agg "$sa"
