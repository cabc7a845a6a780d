-- PIVOT through pivot_clause, pivot_columns and pivot_impl.
-- try_rows: the rows of a statement, or its error (also used by the
-- unpivot and pivot_nodes suites)
CREATE FUNCTION public.try_rows(sql text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  result text;
  detail text;
BEGIN
  EXECUTE 'SELECT string_agg(s::text, ''; '') FROM (' || sql || ') s' INTO result;
  RETURN 'ok: ' || coalesce(result, '<no rows>');
EXCEPTION WHEN OTHERS THEN
  GET STACKED DIAGNOSTICS detail = PG_EXCEPTION_DETAIL;
  RETURN SQLSTATE || ': ' || SQLERRM || CASE WHEN detail <> '' THEN ' (' || detail || ')' ELSE '' END;
END $$;
CREATE SCHEMA regress_pivot;
SET search_path = regress_pivot, public;
-- show() prints the column definition list and then every row.
CREATE FUNCTION show(clause text) RETURNS SETOF text LANGUAGE plpgsql AS $$
DECLARE
  r text;
  impl text := CASE WHEN clause LIKE '% :pivot true %' THEN 'pivot_impl' ELSE 'unpivot_impl' END;
BEGIN
  RETURN NEXT 'columns: ' || pivot_columns(clause);
  FOR r IN EXECUTE format('SELECT p::text FROM %s(%L) AS p(%s)', impl, clause, pivot_columns(clause)) LOOP
    RETURN NEXT r;
  END LOOP;
END $$;

CREATE TABLE sales (region text, quarter text, amount numeric);
INSERT INTO sales VALUES
  ('east', 'Q1', 10), ('east', 'Q2', 20), ('east', 'Q1', 5),
  ('west', 'Q1', 7), ('west', 'Q3', 1),       -- Q3 is no category: dropped
  (NULL, 'Q2', 3),                             -- a NULL group is a group
  ('north', NULL, 4),                          -- no category: row skipped
  ('south', 'Q3', 2);                          -- no matching category: all NULL

-- the call form
SELECT pivot_clause('sum', 'amount', '{quarter}', '{Q1,Q2}', '{q1,q2}', relation => 'sales') AS c \gset
SELECT format('SELECT * FROM pivot_impl(%L) AS p(%s)', :'c', pivot_columns(:'c')) \gexec

-- the same through one GROUP BY ... FILTER query
SELECT region, sum(amount) FILTER (WHERE quarter = 'Q1') AS q1,
       sum(amount) FILTER (WHERE quarter = 'Q2') AS q2
FROM sales WHERE quarter IS NOT NULL GROUP BY region ORDER BY region;

-- aggregates and their result types
SELECT show(pivot_clause('sum', 'amount', '{quarter}', '{Q1,Q2}', '{q1,q2}', relation => 'sales',
                         aggregate_alias => 'total'));
SELECT show(pivot_clause('count', '*', '{quarter}', '{Q1,Q2}', relation => 'sales'));
SELECT show(pivot_clause('count', 'amount', '{quarter}', '{Q1,Q2}', relation => 'sales'));
SELECT show(pivot_clause('max', 'amount', '{quarter}', '{Q1}', relation => 'sales'));
SELECT show(pivot_clause('array_agg', 'amount', '{quarter}', '{Q1}', relation => 'sales'));
SELECT show(pivot_clause('count', '1', '{quarter}', '{Q2}', relation => 'sales'));
SELECT show(pivot_clause('count', NULL, '{quarter}', '{Q2}', relation => 'sales'));
SELECT show(pivot_clause('count', '''x''', '{quarter}', '{Q2}', subquery => 'SELECT region, quarter FROM sales'));
SELECT show(pivot_clause('count', '-2.5', '{quarter}', '{Q2}', subquery => 'SELECT region, quarter FROM sales'));

-- the aggregate is the one the query finds on the search path
CREATE SCHEMA regress_agg_a;
CREATE SCHEMA regress_agg_b;
CREATE AGGREGATE regress_agg_a.pick(numeric) (SFUNC = numeric_larger, STYPE = numeric);
CREATE FUNCTION regress_agg_b.pick_sfunc(text, numeric) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT coalesce($1 || '+', '') || $2 $$;
CREATE AGGREGATE regress_agg_b.pick(numeric) (SFUNC = regress_agg_b.pick_sfunc, STYPE = text);
SET search_path = regress_agg_b, regress_agg_a, regress_pivot, public;
SELECT show(pivot_clause('pick', 'amount', '{quarter}', '{Q1}', relation => 'sales'));
SET search_path = regress_agg_a, regress_agg_b, regress_pivot, public;
SELECT show(pivot_clause('pick', 'amount', '{quarter}', '{Q1}', relation => 'sales'));
SET search_path = regress_pivot, public;

-- several FOR columns: one category per member, named by its alias or by
-- its values joined with "_"
CREATE TABLE sales2 (region text, yr int, quarter text, amount int);
INSERT INTO sales2 VALUES ('east', 2020, 'Q1', 1), ('east', 2020, 'Q2', 2),
  ('east', 2021, 'Q1', 3), ('west', 2021, 'Q1', 4), ('west', NULL, 'Q1', 5),
  ('west', 2020, NULL, 6);
SELECT show(pivot_clause('sum', 'amount', '{yr,quarter}', '{{2020,Q1},{2020,Q2},{2021,Q1}}',
                         '{first,NULL,NULL}', relation => 'sales2'));

-- no group columns: every row folds into one
CREATE TABLE bare (quarter text, amount int);
INSERT INTO bare VALUES ('Q1', 1), ('Q2', 2), ('Q1', 3);
SELECT show(pivot_clause('sum', 'amount', '{quarter}', '{Q1,Q2}', relation => 'bare'));

-- no rows, or no row with a category
SELECT show(pivot_clause('sum', 'amount', '{quarter}', '{Q1,Q2}',
                         subquery => 'SELECT region, quarter, amount FROM sales WHERE false'));
SELECT show(pivot_clause('sum', 'amount', '{quarter}', '{Q1,Q2}',
                         subquery => 'SELECT region, quarter, amount FROM sales WHERE quarter IS NULL'));

-- sub-select sources: qualified names, expressions with aliases, literals
CREATE SCHEMA regress_src;
CREATE TABLE regress_src.facts (k int, cat text, v int);
INSERT INTO regress_src.facts VALUES (1, 'a', 10), (1, 'b', 20), (2, 'a', -1);
SELECT show(pivot_clause('sum', 'adj', '{cat}', '{a,b}',
  subquery => $$SELECT f.k, f.cat, f.v - -1 AS adj, 'it''s' AS note, 2.50 AS rate, B'101' AS bits
                FROM regress_src.facts AS f (k, cat, v) WHERE f.v > 0 -- keeps two rows$$));

-- quotes and odd characters in names, categories and labels
CREATE TABLE "we""ird" ("re gion" text, "qu'arter" text, "amo""unt) FROM x; --" int);
INSERT INTO "we""ird" VALUES ('r', 'it''s', 1), ('r', 'x"y', 2), ('r', '--', 3);
SELECT show(pivot_clause('sum', '"amo""unt) FROM x; --"', '{qu''arter}',
                         ARRAY['it''s', 'x"y', '--'], ARRAY['a''b', 'c"d', 'e) --'],
                         relation => 'regress_pivot."we""ird"'));

-- aliases of 62 and 63 characters; duplicate categories
SELECT try_rows(format('SELECT * FROM pivot_impl(%L) AS p(%s)', c, pivot_columns(c)))
FROM (VALUES
  (pivot_clause('sum', 'amount', '{quarter}', '{Q1}', ARRAY[repeat('a', 62)], relation => 'sales'))
) AS t(c);
SELECT try_rows(format('SELECT pivot_columns(%L)', c)) FROM (VALUES
  (pivot_clause('sum', 'amount', '{quarter}', '{Q1}', ARRAY[repeat('a', 63)], relation => 'sales')),
  (pivot_clause('sum', 'amount', '{quarter}', '{Q1,Q2,Q1}', '{x,y,z}', relation => 'sales'))
) AS t(c);
SELECT try_rows(format('SELECT * FROM pivot_impl(%L) AS p(region text, x numeric, y numeric, z numeric)',
                  pivot_clause('sum', 'amount', '{quarter}', '{Q1,Q2,Q1}', '{x,y,z}', relation => 'sales')));
-- long categories: the row keys are cut as the category keys are
CREATE TABLE longcat (g int, cat text, v int);
INSERT INTO longcat VALUES (1, repeat('c', 70), 7), (1, repeat('d', 63), 8);
SELECT show(pivot_clause('sum', 'v', '{cat}', ARRAY[repeat('c', 70), repeat('d', 63)], '{c,d}',
                         relation => 'longcat'));

-- errors of the column definitions and of the call
SELECT try_rows(sql) FROM (VALUES
  ($$SELECT pivot_columns(pivot_clause('sum', 'nosuch', '{quarter}', '{Q1}', relation => 'sales'))$$),
  ($$SELECT pivot_columns(pivot_clause('nosuchagg', 'amount', '{quarter}', '{Q1}', relation => 'sales'))$$),
  ($$SELECT pivot_columns(pivot_clause('lower', 'amount', '{quarter}', '{Q1}', relation => 'sales'))$$),
  ($$SELECT pivot_columns(pivot_clause('sum', 'amount', '{quarter}', '{Q1}', relation => 'bare'))$$),
  ($$SELECT pivot_columns(pivot_clause('sum', 'amount', '{quarter}', '{Q1}', relation => 'nosuchtable'))$$),
  ($$SELECT pivot_columns(pivot_clause('sum', 'v', '{cat}', '{a}', subquery => 'SELECT k, v + 1, cat FROM regress_src.facts'))$$),
  ($$SELECT pivot_columns(pivot_clause('sum', 'v', '{cat}', '{a}', subquery => 'SELECT * FROM regress_src.facts'))$$),
  ($$SELECT pivot_columns(pivot_clause('sum', 'v', '{cat}', '{a}', subquery => 'SELECT f.* FROM regress_src.facts f'))$$),
  ($$SELECT pivot_columns(pivot_clause('sum', 'v', '{cat}', '{a}', subquery => 'SELECT k, cat, v FROM regress_src.facts f JOIN sales s ON true'))$$),
  ($$SELECT pivot_columns(pivot_clause('sum', 'v', '{cat}', '{a}', subquery => 'SELECT k, cat, lower(v) AS v FROM regress_src.facts'))$$),
  ($$SELECT pivot_columns(pivot_clause('sum', 'v', '{cat}', '{a}', subquery => 'SELECT otherdb.regress_src.facts.k, cat, v FROM regress_src.facts'))$$),
  ($$SELECT pivot_columns(pivot_clause('sum', 'v', '{cat}', '{a}', subquery => 'SELECT k, cat, v FROM regress_src.facts UNION SELECT 1, ''a'', 1'))$$),
  ($$SELECT pivot_columns(pivot_clause('sum', 'v', '{cat}', '{a}', subquery => 'DELETE FROM regress_src.facts'))$$),
  ($$SELECT pivot_columns(pivot_clause('sum', 'v', '{cat}', '{a}', subquery => 'SELECT 1 AS k; SELECT 2'))$$),
  ($$SELECT pivot_columns(pivot_clause('sum', 'amount', '{quarter}', '{Q1}', relation => 'sales', subquery => 'SELECT 1'))$$),
  ($$SELECT pivot_columns(pivot_clause('sum', 'amount + 1', '{quarter}', '{Q1}', relation => 'sales'))$$),
  ($$SELECT pivot_columns(pivot_clause('sum', 'amount', '{quarter,region}', '{Q1,east}', relation => 'sales'))$$),
  ($$SELECT * FROM pivot_impl(pivot_clause('sum', 'amount', '{nosuch}', '{Q1}', relation => 'sales')) AS p(region text, quarter text, q1 numeric)$$),
  -- a declared row that does not match the clause
  ($$SELECT * FROM pivot_impl(pivot_clause('sum', 'amount', '{quarter}', '{Q1,Q2}', relation => 'sales')) AS p(region text)$$),
  ($$SELECT * FROM pivot_impl(pivot_clause('sum', 'amount', '{quarter}', '{Q1,Q2}', relation => 'sales')) AS p(a int, b int, c int)$$),
  ($$SELECT * FROM pivot_impl(pivot_clause('sum', 'amount', '{quarter}', '{Q1,Q2}', relation => 'sales'))$$),
  ($$SELECT pivot_impl(pivot_clause('sum', 'amount', '{quarter}', '{Q1,Q2}', relation => 'sales'))$$),
  ($$SELECT * FROM unpivot_impl(pivot_clause('sum', 'amount', '{quarter}', '{Q1,Q2}', relation => 'sales')) AS p(a int)$$)
) AS t(sql);

-- more rows than one fetch batch, grouped and fed in no particular order
SELECT setseed(0.35);
CREATE TABLE big AS
  SELECT i % 12001 AS g, CASE WHEN i % 3 = 0 THEN 'x' WHEN i % 3 = 1 THEN 'y' ELSE 'z' END AS cat, i AS v
  FROM generate_series(1, 36003) AS i ORDER BY random();
SELECT pivot_clause('sum', 'v', '{cat}', '{x,y}', relation => 'big') AS cb \gset
SELECT format($$CREATE TABLE big_pivot AS SELECT * FROM pivot_impl(%L) AS p(%s)$$, :'cb', pivot_columns(:'cb')) \gexec
SELECT count(*) AS rows, count(DISTINCT g) AS groups FROM big_pivot;
SELECT count(*) AS differences FROM (
  (SELECT * FROM big_pivot
   EXCEPT ALL
   SELECT g, sum(v) FILTER (WHERE cat = 'x'), sum(v) FILTER (WHERE cat = 'y') FROM big GROUP BY g)
  UNION ALL
  (SELECT g, sum(v) FILTER (WHERE cat = 'x'), sum(v) FILTER (WHERE cat = 'y') FROM big GROUP BY g
   EXCEPT ALL
   SELECT * FROM big_pivot)) d;

RESET search_path;
SET client_min_messages = warning;
DROP SCHEMA regress_pivot, regress_agg_a, regress_agg_b, regress_src CASCADE;
RESET client_min_messages;
