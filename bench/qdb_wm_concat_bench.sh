#!/usr/bin/env bash
# Times the comma-joining aggregate wm_concat of qdb_utils_function against
# PostgreSQL's own string_agg(v, ',') over the same 1,000,000 rows in one
# throw-away server, and prints both times and their ratio.  Not part of
# the test run.  See qdb_bench_lib.sh for how the server is made.
#   ROWS=...   number of rows (default 1000000)
#   RUNS=...   timed runs per aggregate, alternating, the median counts (default 5)
set -euo pipefail
# shellcheck source=qdb_bench_lib.sh
source "$(dirname "$0")/qdb_bench_lib.sh"
rows=${ROWS:-1000000}

start_server
psql_q -c "CREATE TABLE bench_rows AS SELECT md5(i::text) AS v FROM generate_series(1, $rows) AS i" \
       -c "VACUUM ANALYZE bench_rows"

same=$(psql_q -c "SELECT wm_concat(v) = string_agg(v, ',') FROM bench_rows")
[[ $same == t ]] || { echo "wm_concat and string_agg give different results" >&2; exit 1; }
read -r wm sa < <(median_ms "SELECT length(wm_concat(v)) FROM bench_rows" "SELECT length(string_agg(v, ',')) FROM bench_rows")
echo "rows: $rows, same result"
ratio wm_concat "$wm" string_agg "$sa"
