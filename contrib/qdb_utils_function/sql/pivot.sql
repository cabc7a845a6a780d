-- PIVOT written in SQL.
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
-- show() prints the column definition list of a query and then every row
-- (also used by the unpivot suite).
CREATE FUNCTION public.show(q text) RETURNS SETOF text LANGUAGE plpgsql AS $$
DECLARE
  r text;
BEGIN
  EXECUTE 'CREATE TEMP VIEW show_v AS ' || q;
  RETURN NEXT 'columns: ' || (SELECT string_agg(quote_ident(attname) || ' ' || format_type(atttypid, -1), ', '
                                                ORDER BY attnum)
                              FROM pg_attribute WHERE attrelid = 'show_v'::regclass AND attnum > 0);
  FOR r IN EXECUTE 'SELECT s::text FROM show_v s' LOOP
    RETURN NEXT r;
  END LOOP;
  DROP VIEW show_v;
END $$;

CREATE TABLE sales (region text, quarter text, amount numeric);
INSERT INTO sales VALUES
  ('east', 'Q1', 10), ('east', 'Q2', 20), ('east', 'Q1', 5),
  ('west', 'Q1', 7), ('west', 'Q3', 1),       -- Q3 is no category: dropped
  (NULL, 'Q2', 3),                             -- a NULL group is a group
  ('north', NULL, 4),                          -- no category: row skipped
  ('south', 'Q3', 2);                          -- no matching category: all NULL

-- as users write it
SELECT * FROM sales PIVOT (sum(amount) FOR quarter IN ('Q1' AS q1, 'Q2' AS q2));
SELECT p.region, p.q2 FROM sales PIVOT (sum(amount) FOR quarter IN ('Q1' q1, 'Q2' q2)) AS p
WHERE p.q2 IS NOT NULL ORDER BY 1;
-- the same through one GROUP BY ... FILTER query
SELECT region, sum(amount) FILTER (WHERE quarter = 'Q1') AS q1,
       sum(amount) FILTER (WHERE quarter = 'Q2') AS q2
FROM sales WHERE quarter IS NOT NULL GROUP BY region ORDER BY region;
-- a sub-select source, joined like any FROM item; an alias with column names
SELECT s.region, s.first, r.n FROM (SELECT region, quarter, amount FROM sales WHERE amount > 4)
  PIVOT (sum(amount) FOR quarter IN ('Q1' AS q1, 'Q2' AS q2)) AS s (region, first, second)
  JOIN (VALUES ('east', 1), ('west', 2)) AS r (region, n) ON r.region = s.region
ORDER BY 1;
-- a category without alias is named by its value
SELECT show($$SELECT * FROM sales PIVOT (max(amount) FOR quarter IN ('Q1', 'Q3'))$$);

-- aggregates and their result types; the aggregate's alias
SELECT show($$SELECT * FROM sales PIVOT (sum(amount) AS total FOR quarter IN ('Q1' AS q1, 'Q2' AS q2))$$);
SELECT show($$SELECT * FROM sales PIVOT (count(*) FOR quarter IN ('Q1', 'Q2'))$$);
SELECT show($$SELECT * FROM sales PIVOT (count(amount) FOR quarter IN ('Q1', 'Q2'))$$);
SELECT show($$SELECT * FROM sales PIVOT (array_agg(amount) FOR quarter IN ('Q1'))$$);
SELECT show($$SELECT * FROM sales PIVOT (count(1) FOR quarter IN ('Q2'))$$);
SELECT show($$SELECT * FROM sales PIVOT (count() FOR quarter IN ('Q2'))$$);
SELECT show($$SELECT * FROM (SELECT region, quarter FROM sales) PIVOT (count('x') FOR quarter IN ('Q2'))$$);
SELECT show($$SELECT * FROM (SELECT region, quarter FROM sales) PIVOT (count(-2.5) FOR quarter IN ('Q2'))$$);

-- the aggregate is the one the query finds on the search path
CREATE SCHEMA regress_agg_a;
CREATE SCHEMA regress_agg_b;
CREATE AGGREGATE regress_agg_a.pick(numeric) (SFUNC = numeric_larger, STYPE = numeric);
CREATE FUNCTION regress_agg_b.pick_sfunc(text, numeric) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT coalesce($1 || '+', '') || $2 $$;
CREATE AGGREGATE regress_agg_b.pick(numeric) (SFUNC = regress_agg_b.pick_sfunc, STYPE = text);
SET search_path = regress_agg_b, regress_agg_a, regress_pivot, public;
SELECT show($$SELECT * FROM sales PIVOT (pick(amount) FOR quarter IN ('Q1'))$$);
SET search_path = regress_agg_a, regress_agg_b, regress_pivot, public;
SELECT show($$SELECT * FROM sales PIVOT (pick(amount) FOR quarter IN ('Q1'))$$);
SET search_path = regress_pivot, public;

-- several FOR columns: one category per member, named by its alias or by
-- its values joined with "_"
CREATE TABLE sales2 (region text, yr int, quarter text, amount int);
INSERT INTO sales2 VALUES ('east', 2020, 'Q1', 1), ('east', 2020, 'Q2', 2),
  ('east', 2021, 'Q1', 3), ('west', 2021, 'Q1', 4), ('west', NULL, 'Q1', 5),
  ('west', 2020, NULL, 6);
SELECT show($$SELECT * FROM sales2
  PIVOT (sum(amount) FOR (yr, quarter) IN ((2020, 'Q1') AS first, (2020, 'Q2'), (2021, 'Q1')))$$);
SELECT show($$SELECT * FROM (SELECT region, yr, quarter, amount FROM sales2)
  PIVOT (sum(amount) AS s FOR (yr, quarter) IN ((2020, 'Q1') AS a, (2021, 'Q1') AS b))$$);

-- no group columns: every row folds into one
CREATE TABLE bare (quarter text, amount int);
INSERT INTO bare VALUES ('Q1', 1), ('Q2', 2), ('Q1', 3);
SELECT * FROM bare PIVOT (sum(amount) FOR quarter IN ('Q1' AS q1, 'Q2' AS q2));

-- no rows, or no row with a category
SELECT show($$SELECT * FROM (SELECT region, quarter, amount FROM sales WHERE false)
  PIVOT (sum(amount) FOR quarter IN ('Q1', 'Q2'))$$);
SELECT show($$SELECT * FROM (SELECT region, quarter, amount FROM sales WHERE quarter IS NULL)
  PIVOT (sum(amount) FOR quarter IN ('Q1', 'Q2'))$$);

-- sub-select sources: qualified names, expressions with aliases, literals,
-- a comment at the end
CREATE SCHEMA regress_src;
CREATE TABLE regress_src.facts (k int, cat text, v int);
INSERT INTO regress_src.facts VALUES (1, 'a', 10), (1, 'b', 20), (2, 'a', -1);
SELECT show($$SELECT * FROM (SELECT f.k, f.cat, f.v - -1 AS adj, 'it''s' AS note, 2.50 AS rate, B'101' AS bits
                FROM regress_src.facts AS f (k, cat, v) WHERE f.v > 0) -- keeps two rows
  PIVOT (sum(adj) FOR cat IN ('a', 'b'))$$);
-- a qualified relation
SELECT * FROM regress_src.facts PIVOT (sum(v) FOR cat IN ('a' AS a, 'b' AS b));

-- quotes and odd characters in names, categories and aliases
CREATE TABLE "we""ird" ("re gion" text, "qu'arter" text, "amo""unt) FROM x; --" int);
INSERT INTO "we""ird" VALUES ('r', 'it''s', 1), ('r', 'x"y', 2), ('r', '--', 3);
SELECT show($$SELECT * FROM regress_pivot."we""ird"
  PIVOT (sum("amo""unt) FROM x; --") FOR "qu'arter" IN ('it''s' AS "a'b", 'x"y' AS "c""d", '--' AS "e) --"))$$);

-- a view keeps the clause; the column named pivot, and the alias pivot
CREATE VIEW quarters AS SELECT * FROM sales PIVOT (sum(amount) FOR quarter IN ('Q1' AS q1, 'Q2' AS q2)) p;
SELECT * FROM quarters WHERE region = 'east';
CREATE TABLE pivot (pivot text, unpivot int);
INSERT INTO pivot VALUES ('a', 1), ('b', 2);
SELECT pivot, unpivot FROM pivot pivot WHERE pivot.pivot = 'a';
SELECT pivot.pivot FROM pivot AS pivot (pivot) ORDER BY 1;
SELECT * FROM pivot PIVOT (sum(unpivot) FOR pivot IN ('a' AS pivot, 'b' AS unpivot));
SELECT 1 AS pivot, 2 unpivot;

-- aliases of 62 and 63 characters; duplicate categories
SELECT try_rows(format($$SELECT * FROM sales PIVOT (sum(amount) FOR quarter IN ('Q1' AS %s))$$, repeat('a', 62)));
SELECT try_rows(format($$SELECT * FROM sales PIVOT (sum(amount) FOR quarter IN ('Q1' AS %s))$$, repeat('a', 63)));
SELECT try_rows($$SELECT * FROM sales PIVOT (sum(amount) FOR quarter IN ('Q1' AS x, 'Q2' AS y, 'Q1' AS z))$$);
-- long categories: the row keys are cut as the category keys are
CREATE TABLE longcat (g int, cat text, v int);
INSERT INTO longcat VALUES (1, repeat('c', 70), 7), (1, repeat('d', 63), 8);
SELECT show(format($$SELECT * FROM longcat PIVOT (sum(v) FOR cat IN (%L AS c, %L AS d))$$,
                   repeat('c', 70), repeat('d', 63)));

-- errors of the column definitions and of the grammar
SELECT try_rows(sql) FROM (VALUES
  ($$SELECT * FROM sales PIVOT (sum(nosuch) FOR quarter IN ('Q1'))$$),
  ($$SELECT * FROM sales PIVOT (nosuchagg(amount) FOR quarter IN ('Q1'))$$),
  ($$SELECT * FROM sales PIVOT (lower(amount) FOR quarter IN ('Q1'))$$),
  ($$SELECT * FROM bare PIVOT (sum(amount) FOR quarter IN ('Q1'))$$),
  ($$SELECT * FROM nosuchtable PIVOT (sum(amount) FOR quarter IN ('Q1'))$$),
  ($$SELECT * FROM (SELECT k, v + 1, cat FROM regress_src.facts) PIVOT (sum(v) FOR cat IN ('a'))$$),
  ($$SELECT * FROM (SELECT * FROM regress_src.facts) PIVOT (sum(v) FOR cat IN ('a'))$$),
  ($$SELECT * FROM (SELECT f.* FROM regress_src.facts f) PIVOT (sum(v) FOR cat IN ('a'))$$),
  ($$SELECT * FROM (SELECT k, cat, v FROM regress_src.facts f JOIN sales s ON true) PIVOT (sum(v) FOR cat IN ('a'))$$),
  ($$SELECT * FROM (SELECT k, cat, lower(v) AS v FROM regress_src.facts) PIVOT (sum(v) FOR cat IN ('a'))$$),
  ($$SELECT * FROM (SELECT otherdb.regress_src.facts.k, cat, v FROM regress_src.facts) PIVOT (sum(v) FOR cat IN ('a'))$$),
  ($$SELECT * FROM (SELECT k, cat, v FROM regress_src.facts UNION SELECT 1, 'a', 1) PIVOT (sum(v) FOR cat IN ('a'))$$),
  ($$SELECT * FROM (VALUES (1, 'a', 1)) PIVOT (sum(v) FOR cat IN ('a'))$$),
  ($$SELECT * FROM sales PIVOT (sum(amount) FOR nosuch IN ('Q1'))$$),
  ($$SELECT * FROM sales PIVOT (sum(amount) FOR (quarter, region) IN ('Q1'))$$),
  ($$SELECT * FROM sales PIVOT (sum(amount) FOR quarter IN (('Q1', 'east')))$$),
  ($$SELECT * FROM sales PIVOT (sum(amount + 1) FOR quarter IN ('Q1'))$$),
  ($$SELECT * FROM sales PIVOT (sum(amount) FOR quarter IN ())$$),
  ($$SELECT * FROM sales pivot (region, quarter)$$)
) AS t(sql);

-- more rows than one fetch batch, grouped and fed in no particular order
SELECT setseed(0.35);
CREATE TABLE big AS
  SELECT i % 12001 AS g, CASE WHEN i % 3 = 0 THEN 'x' WHEN i % 3 = 1 THEN 'y' ELSE 'z' END AS cat, i AS v
  FROM generate_series(1, 36003) AS i ORDER BY random();
CREATE TABLE big_pivot AS SELECT * FROM big PIVOT (sum(v) FOR cat IN ('x' AS x, 'y' AS y));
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
