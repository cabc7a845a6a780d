#!/usr/bin/env bash
# Times a SELECT over 1,000,000 labelled rows read through tagwarden's
# label mediation against the same SELECT over the same rows protected by
# PostgreSQL's own row security with an equivalent policy, in one
# throw-away server, and prints both times and the ratio tagwarden / row
# security, once with parallel query as configured (the server's default
# of two workers per gather) and once with it off.  Not part of the test
# run.  The server and its folder come from qdb_bench_lib.sh, which
# installs tagwarden into it (as root, or with sudo); it is preloaded.
#   ROWS=...   number of rows (default 1000000)
#   RUNS=...   timed runs per statement, alternating, the median counts (default 5)
set -euo pipefail
# shellcheck source=qdb_bench_lib.sh
source "$(dirname "$0")/qdb_bench_lib.sh"
rows=${ROWS:-1000000}

start_server
install_extensions tagwarden
# the rewriter filters in sessions that have the module loaded: preload it
cat >>"$tmp/data/postgresql.conf" <<CONF
shared_preload_libraries = 'quorlen_host,tagwarden'
tagwarden.enable_mac = on
quorlen_host.security_admin_role = 'bench_secadmin'
# parallel query as the server ships it (the shared set-up turns it off);
# the second round turns it off per session
max_parallel_workers_per_gather = 2
CONF
as_server pg_ctl -D "$tmp/data" -l "$tmp/server.log" -w restart >/dev/null

# three levels, labels 10, 20 and 30; the reader reads up to level 2
psql_q >/dev/null <<SQL
CREATE ROLE bench_secadmin;
CREATE ROLE bench_reader LOGIN;
CREATE EXTENSION tagwarden;
SET ROLE bench_secadmin;
SELECT tagwarden.CreatePolicyMac('bp', 'lab', false);
SELECT tagwarden.CreateLevel('bp', 'l' || i, i::int2) FROM generate_series(1, 3) i;
SELECT tagwarden.CreateLabel('bp', 'l' || i || ':', i * 10) FROM generate_series(1, 3) i;
SELECT tagwarden.SetUserLabels('bp', 'bench_reader', 'l2:', 'l2:', 'l2:', 'l2:', 'l2:');
RESET ROLE;
CREATE TABLE mac_rows (id int, body text, lab int);
INSERT INTO mac_rows SELECT i, md5(i::text), 10 * (1 + i % 3) FROM generate_series(1, $rows) i;
CREATE TABLE rls_rows AS SELECT * FROM mac_rows;
SET ROLE bench_secadmin;
SELECT tagwarden.ApplyPolicy('bp', 'public', 'mac_rows');
RESET ROLE;
ALTER TABLE rls_rows ENABLE ROW LEVEL SECURITY;
CREATE POLICY read_up_to_level_2 ON rls_rows FOR SELECT USING (lab IN (10, 20));
GRANT SELECT ON mac_rows, rls_rows TO bench_reader;
VACUUM ANALYZE mac_rows;
VACUUM ANALYZE rls_rows;
SQL

# both statements run in the reader's session (psql takes PGUSER)
reader() { PGUSER=bench_reader psql_q -c "$1"; }

query='SELECT count(*), sum(length(body)) FROM'
mac_result=$(reader "$query mac_rows")
rls_result=$(reader "$query rls_rows")
echo "rows: $rows, visible: $mac_result (tagwarden), $rls_result (row security)"
[[ $mac_result == "$rls_result" ]] || { echo "the two policies disagree" >&2; exit 1; }
# the plan of the protected scan, to show whether it runs in workers
PGUSER=bench_reader psql_q -c "EXPLAIN (COSTS OFF) $query mac_rows" | sed 's/^/  /'
for parallel in on off; do
  opts=
  [[ $parallel == off ]] && opts='-c max_parallel_workers_per_gather=0'
  echo "parallel query $parallel:"
  read -r mac rls < <(PGOPTIONS=$opts PGUSER=bench_reader median_ms "$query mac_rows" "$query rls_rows")
  ratio "tagwarden (parallel $parallel)" "$mac" "row_security (parallel $parallel)" "$rls"
done
