-- PIVOT and UNPIVOT bind their source relation, their aggregate and the
-- extension's function when the statement is parsed, as any other view or
-- statement binds what it names.
CREATE SCHEMA regress_pv;
CREATE SCHEMA regress_pv_first;
CREATE TABLE regress_pv.s (g text, cat text, v int);
INSERT INTO regress_pv.s VALUES ('a', 'x', 1), ('a', 'y', 2), ('b', 'x', 3);
CREATE TABLE regress_pv.u (g text, q1 int, q2 int);
INSERT INTO regress_pv.u VALUES ('a', 1, NULL), ('b', 3, 4);
CREATE AGGREGATE regress_pv.total(int) (SFUNC = int4pl, STYPE = int, INITCOND = '0');
SET search_path = regress_pv, public;
CREATE VIEW regress_pv.pv AS SELECT * FROM s PIVOT (total(v) FOR cat IN ('x' AS x, 'y' AS y));
CREATE VIEW regress_pv.uv AS SELECT * FROM u UNPIVOT (v FOR q IN (q1 AS 'Q1', q2 AS 'Q2'));
CREATE VIEW regress_pv.sv AS
  SELECT * FROM (SELECT g, cat, v FROM regress_pv.s) PIVOT (total(v) FOR cat IN ('x' AS x));
-- a sub-select naming its table and functions without a schema
CREATE VIEW regress_pv.sv_unqualified AS
  SELECT * FROM (SELECT g, cat, v FROM s WHERE lower(g) <> 'z') PIVOT (total(v) FOR cat IN ('x' AS x));
CREATE VIEW regress_pv.uv_unqualified AS
  SELECT * FROM (SELECT g, q1, q2 FROM u) UNPIVOT (v FOR q IN (q1 AS 'Q1', q2 AS 'Q2'));
RESET search_path;

-- read with another search path, or one that puts a table and an aggregate
-- of the same names first: the view reads what it was made over
SELECT * FROM regress_pv.pv ORDER BY g;
SELECT * FROM regress_pv.uv ORDER BY g, q;
CREATE TABLE regress_pv_first.s (g text, cat text, v int);
INSERT INTO regress_pv_first.s VALUES ('intruder', 'x', 100);
CREATE TABLE regress_pv_first.u (g text, q1 int, q2 int);
INSERT INTO regress_pv_first.u VALUES ('intruder', 100, 100);
CREATE AGGREGATE regress_pv_first.total(int) (SFUNC = int4mi, STYPE = int, INITCOND = '1000');
SET search_path = regress_pv_first, regress_pv, public;
SELECT * FROM regress_pv.pv ORDER BY g;
SELECT * FROM regress_pv.uv ORDER BY g, q;
SELECT * FROM regress_pv.sv ORDER BY g;
SELECT * FROM regress_pv.sv_unqualified ORDER BY g;
SELECT * FROM regress_pv.uv_unqualified ORDER BY g, q;
RESET search_path;
SELECT * FROM regress_pv.sv_unqualified ORDER BY g;
SELECT * FROM regress_pv.uv_unqualified ORDER BY g, q;

-- the views depend on the relations and the aggregate: no DROP without
-- CASCADE; a renamed table is still the one read
DROP TABLE regress_pv.s;
DROP TABLE regress_pv.u;
DROP AGGREGATE regress_pv.total(int);
ALTER TABLE regress_pv.s RENAME TO s_old;
CREATE TABLE regress_pv.s (g text, cat text, v int);
INSERT INTO regress_pv.s VALUES ('new', 'x', 7);
SELECT * FROM regress_pv.pv ORDER BY g;
SELECT pg_describe_object(refclassid, refobjid, refobjsubid) AS depends_on
FROM pg_depend d JOIN pg_rewrite r ON d.classid = 'pg_rewrite'::regclass AND d.objid = r.oid
WHERE r.ev_class = 'regress_pv.pv'::regclass AND d.refobjid <> 'regress_pv.pv'::regclass
ORDER BY 1;

-- the columns the clause reads (the aggregated, the FOR and the grouping
-- columns; the columns UNPIVOT reads and passes on) are bound by number, as
-- an ordinary view binds its columns, from a relation or a sub-select: a
-- swap of two column names keeps each view reading the same columns
CREATE TABLE regress_pv.b (g int, cat text, v int, u int);
INSERT INTO regress_pv.b
  SELECT 1 + i % 3, (ARRAY['x', 'y'])[1 + (i * 7) % 2], (i * 37) % 11, 100 + (i * 53) % 17
  FROM generate_series(1, 12) AS i;
CREATE VIEW regress_pv.b_plain AS
  SELECT g, sum(v) FILTER (WHERE cat = 'x') AS x, sum(v) FILTER (WHERE cat = 'y') AS y
  FROM regress_pv.b GROUP BY g;
CREATE VIEW regress_pv.b_pivot AS
  SELECT * FROM regress_pv.b PIVOT (sum(v) FOR cat IN ('x' AS x, 'y' AS y));
CREATE VIEW regress_pv.b_pivot_sub AS
  SELECT * FROM (SELECT g, cat, v FROM regress_pv.b) PIVOT (sum(v) FOR cat IN ('x' AS x, 'y' AS y));
CREATE VIEW regress_pv.b_unpivot AS
  SELECT * FROM regress_pv.b UNPIVOT (val FOR col IN (v AS 'V', u AS 'U'));
CREATE VIEW regress_pv.b_unpivot_sub AS
  SELECT * FROM (SELECT g, v, u FROM regress_pv.b) UNPIVOT (val FOR col IN (v AS 'V', u AS 'U'));
CREATE TEMP TABLE b_before AS
  SELECT 'pivot' AS view, format('%s', p) AS r FROM regress_pv.b_pivot p
  UNION ALL SELECT 'pivot_sub', format('%s', p) FROM regress_pv.b_pivot_sub p
  UNION ALL SELECT 'unpivot', format('%s', p) FROM regress_pv.b_unpivot p
  UNION ALL SELECT 'unpivot_sub', format('%s', p) FROM regress_pv.b_unpivot_sub p;
PREPARE b_prepared AS SELECT * FROM regress_pv.b_pivot ORDER BY g, u;
EXECUTE b_prepared;
-- (planned once more, a statement prepared before reads the same columns)
ALTER TABLE regress_pv.b RENAME COLUMN v TO tmp;
ALTER TABLE regress_pv.b RENAME COLUMN u TO v;
ALTER TABLE regress_pv.b RENAME COLUMN tmp TO u;
EXECUTE b_prepared;
SELECT * FROM regress_pv.b_plain ORDER BY g;
SELECT * FROM regress_pv.b_pivot_sub ORDER BY g;
SELECT view, count(*) AS changed_rows FROM (
  (SELECT * FROM b_before
   EXCEPT ALL
   (SELECT 'pivot' AS view, format('%s', p) AS r FROM regress_pv.b_pivot p
    UNION ALL SELECT 'pivot_sub', format('%s', p) FROM regress_pv.b_pivot_sub p
    UNION ALL SELECT 'unpivot', format('%s', p) FROM regress_pv.b_unpivot p
    UNION ALL SELECT 'unpivot_sub', format('%s', p) FROM regress_pv.b_unpivot_sub p))
) AS d GROUP BY view ORDER BY view;
-- a plain rename: the definitions show the columns' current names
ALTER TABLE regress_pv.b RENAME COLUMN cat TO category;
SELECT * FROM regress_pv.b_pivot ORDER BY g, u;
SELECT * FROM regress_pv.b_unpivot_sub ORDER BY g, col, val;
SELECT pg_get_viewdef('regress_pv.b_pivot');
SELECT pg_get_viewdef('regress_pv.b_unpivot_sub');
-- a definition as a dump writes it makes the same view again
SELECT format('CREATE VIEW regress_pv.b_restored AS %s', pg_get_viewdef('regress_pv.b_pivot_sub')) AS restore \gset
:restore
SELECT (SELECT array_agg(p ORDER BY g) FROM regress_pv.b_restored p)::text =
       (SELECT array_agg(p ORDER BY g) FROM regress_pv.b_pivot_sub p)::text AS same_rows;
-- the columns under the views cannot be dropped or retyped, as under an
-- ordinary view; a new column changes nothing
ALTER TABLE regress_pv.b DROP COLUMN category;
ALTER TABLE regress_pv.b DROP COLUMN u;
ALTER TABLE regress_pv.b ALTER COLUMN v TYPE text;
ALTER TABLE regress_pv.b ALTER COLUMN g TYPE bigint;
ALTER TABLE regress_pv.b ADD COLUMN w int DEFAULT 5;
SELECT * FROM regress_pv.b_pivot ORDER BY g, u;
SELECT * FROM regress_pv.b_unpivot ORDER BY g, cat, col, val;
-- a view that a sub-select reads stays that view: it reads the table as
-- its owner, so SELECT on it is enough
CREATE ROLE regress_pv_inner;
CREATE VIEW regress_pv.b_inner AS SELECT g, category, u FROM regress_pv.b;
CREATE VIEW regress_pv.b_over_view AS
  SELECT * FROM (SELECT g, category, u FROM regress_pv.b_inner) PIVOT (max(u) FOR category IN ('x' AS x));
GRANT USAGE ON SCHEMA regress_pv TO regress_pv_inner;
GRANT SELECT ON regress_pv.b_inner, regress_pv.b_over_view TO regress_pv_inner;
SET ROLE regress_pv_inner;
SELECT * FROM regress_pv.b_over_view ORDER BY g;
SELECT * FROM regress_pv.b;
RESET ROLE;
ALTER TABLE regress_pv.b_inner RENAME COLUMN u TO amount;
SELECT * FROM regress_pv.b_over_view ORDER BY g;
DROP VIEW regress_pv.b_inner;
DROP VIEW regress_pv.b_over_view, regress_pv.b_inner;
DROP TABLE b_before;
DEALLOCATE b_prepared;
REVOKE ALL ON SCHEMA regress_pv FROM regress_pv_inner;
DROP ROLE regress_pv_inner;

-- a search path without the extension's schema: in a session that has not
-- loaded the library yet, and in one that has
\c -
SET search_path = regress_pv;
SELECT * FROM s_old PIVOT (total(v) FOR cat IN ('x' AS x, 'y' AS y)) ORDER BY g;
SELECT * FROM u UNPIVOT (v FOR q IN (q1 AS 'Q1')) ORDER BY g;
RESET search_path;

-- the clause's query runs with the rights of the role reading the view:
-- SELECT on the view alone is not enough
CREATE ROLE regress_pv_reader;
GRANT USAGE ON SCHEMA regress_pv TO regress_pv_reader;
GRANT SELECT ON regress_pv.pv TO regress_pv_reader;
SET ROLE regress_pv_reader;
SELECT * FROM regress_pv.pv ORDER BY g;
RESET ROLE;
GRANT SELECT ON regress_pv.s_old TO regress_pv_reader;
SET ROLE regress_pv_reader;
SELECT * FROM regress_pv.pv ORDER BY g;
RESET ROLE;

-- the sub-select runs on its own, so parameters and variables cannot be
-- used in it: refused when the statement is parsed
SET search_path = regress_pv, public;
PREPARE p2(int) AS SELECT * FROM (SELECT g, cat, v FROM s_old WHERE v > $1)
  PIVOT (sum(v) FOR cat IN ('x' AS x));
PREPARE p3(int) AS SELECT * FROM (SELECT g, q1, q2 FROM u WHERE q1 > $1)
  UNPIVOT (v FOR q IN (q1 AS 'Q1', q2 AS 'Q2'));
DO $$
DECLARE
  lim int := 1;
  n int;
BEGIN
  SELECT count(*) INTO n FROM (SELECT g, cat, v FROM s_old WHERE v > lim) PIVOT (sum(v) FOR cat IN ('x' AS x));
END $$;
-- outside the sub-select they are fine
PREPARE p4(int) AS SELECT * FROM (SELECT g, cat, v FROM s_old WHERE v > 1)
  PIVOT (sum(v) FOR cat IN ('x' AS x)) p WHERE p.x > $1;
EXECUTE p4(0);
DO $$
DECLARE
  lim int := 0;
  n int;
BEGIN
  SELECT count(*) INTO n FROM (SELECT g, cat, v FROM s_old WHERE v > 1) PIVOT (sum(v) FOR cat IN ('x' AS x)) p
  WHERE p.x > lim;
  RAISE NOTICE 'rows: %', n;
END $$;
RESET search_path;

-- the clause's query may run in parallel, and gives the rows a serial run
-- gives
CREATE TABLE regress_pv.par AS
  SELECT i % 5003 AS g, (ARRAY['x', 'y', 'z'])[1 + i % 3] AS cat, i AS v
  FROM generate_series(1, 60000) AS i;
ANALYZE regress_pv.par;
SET parallel_setup_cost = 0;
SET parallel_tuple_cost = 0;
SET min_parallel_table_scan_size = 0;
SET max_parallel_workers_per_gather = 2;
EXPLAIN (COSTS OFF) SELECT g, cat, sum(v) FROM regress_pv.par GROUP BY (g, cat) ORDER BY 1, 2, 3;
SELECT count(*) AS differences FROM (
  (SELECT * FROM regress_pv.par PIVOT (sum(v) FOR cat IN ('x' AS x, 'y' AS y))
   EXCEPT ALL
   SELECT g, sum(v) FILTER (WHERE cat = 'x'), sum(v) FILTER (WHERE cat = 'y') FROM regress_pv.par GROUP BY g)
  UNION ALL
  (SELECT g, sum(v) FILTER (WHERE cat = 'x'), sum(v) FILTER (WHERE cat = 'y') FROM regress_pv.par GROUP BY g
   EXCEPT ALL
   SELECT * FROM regress_pv.par PIVOT (sum(v) FOR cat IN ('x' AS x, 'y' AS y)))) d;
SELECT count(*) AS rows FROM regress_pv.par PIVOT (sum(v) FOR cat IN ('x' AS x, 'y' AS y));
RESET parallel_setup_cost;
RESET parallel_tuple_cost;
RESET min_parallel_table_scan_size;
RESET max_parallel_workers_per_gather;

SET client_min_messages = warning;
DROP SCHEMA regress_pv, regress_pv_first CASCADE;
RESET client_min_messages;
DROP ROLE regress_pv_reader;

-- an installation made from the install script before the columns were
-- bound (no pivot_impl_support, none of the forms that use it) binds as
-- it did: the clause with its names
SELECT current_database() AS regdb \gset
CREATE DATABASE regress_pv_earlier TEMPLATE template0;
\c regress_pv_earlier
CREATE EXTENSION qdb_utils_function;
ALTER EXTENSION qdb_utils_function DROP FUNCTION pivot_impl(text, regclass, regprocedure, record);
ALTER EXTENSION qdb_utils_function DROP FUNCTION pivot_impl(text, regprocedure, record);
ALTER EXTENSION qdb_utils_function DROP FUNCTION unpivot_impl(text, regclass, record);
ALTER EXTENSION qdb_utils_function DROP FUNCTION unpivot_impl(text, record);
ALTER EXTENSION qdb_utils_function DROP FUNCTION pivot_impl_support(internal);
DROP FUNCTION pivot_impl(text, regclass, regprocedure, record), pivot_impl(text, regprocedure, record),
  unpivot_impl(text, regclass, record), unpivot_impl(text, record), pivot_impl_support(internal);
CREATE TABLE s (g int, cat text, v int);
INSERT INTO s VALUES (1, 'x', 1), (1, 'y', 2), (2, 'x', 3);
CREATE VIEW pv AS SELECT * FROM s PIVOT (sum(v) FOR cat IN ('x' AS x, 'y' AS y));
CREATE VIEW spv AS SELECT * FROM (SELECT g, cat, v FROM s) PIVOT (sum(v) FOR cat IN ('x' AS x));
CREATE VIEW uv AS SELECT * FROM s UNPIVOT (val FOR col IN (v AS 'V'));
SELECT * FROM pv ORDER BY g;
SELECT * FROM spv ORDER BY g;
SELECT * FROM uv ORDER BY g, cat;
SELECT substring(pg_get_viewdef('pv'), ':forcols 1 "[a-z]*"') AS clause_names,
       pg_get_viewdef('pv') LIKE '%ROW(%' AS columns_passed;
\c :regdb
DROP DATABASE regress_pv_earlier;
