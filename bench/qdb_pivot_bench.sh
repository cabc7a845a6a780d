#!/usr/bin/env bash
# Times a PIVOT clause (pivot_impl of qdb_utils_function) over 1,000,000 rows against the
# equivalent hand-written GROUP BY ... FILTER query in one throw-away
# server, with the server's default parallel settings for both sides (the
# shared set-up turns parallel query off), and prints both times and their
# ratio.  Not part of the test run.  See qdb_bench_lib.sh for how the
# server is made.
#   ROWS=...     number of source rows (default 1000000)
#   NGROUPS=...  number of distinct group values (default 10000)
#   RUNS=...     timed runs per query, alternating, the median counts (default 5)
set -euo pipefail
# shellcheck source=qdb_bench_lib.sh
source "$(dirname "$0")/qdb_bench_lib.sh"
rows=${ROWS:-1000000}
groups=${NGROUPS:-10000}

start_server
psql_q -c "CREATE TABLE sales AS
             SELECT 'r' || (i % $groups) AS region, 'Q' || (1 + i % 4) AS quarter, (i % 97)::numeric AS amount
             FROM generate_series(1, $rows) AS i" \
       -c "VACUUM ANALYZE sales"

pivot="SELECT * FROM sales PIVOT (sum(amount) FOR quarter IN ('Q1' AS q1, 'Q2' AS q2, 'Q3' AS q3, 'Q4' AS q4))"
filter="SELECT region, sum(amount) FILTER (WHERE quarter = 'Q1') AS q1,
               sum(amount) FILTER (WHERE quarter = 'Q2') AS q2,
               sum(amount) FILTER (WHERE quarter = 'Q3') AS q3,
               sum(amount) FILTER (WHERE quarter = 'Q4') AS q4
        FROM sales WHERE quarter IN ('Q1', 'Q2', 'Q3', 'Q4') GROUP BY region"

same_result "$pivot" "$filter"
# PostgreSQL's default; both queries may then get a parallel plan
defaults="SET max_parallel_workers_per_gather = 2"
# every column is read: under a bare count(*) the planner drops the FILTER
# query's aggregates, which PIVOT computes
totals="SELECT count(*), sum(q1), sum(q2), sum(q3), sum(q4) FROM"
read -r pm fm < <(median_ms "$totals ($pivot) s" "$totals ($filter) s" "$defaults")
echo "rows: $rows, groups: $groups, same result"
ratio pivot_impl "$pm" "GROUP BY ... FILTER" "$fm"
