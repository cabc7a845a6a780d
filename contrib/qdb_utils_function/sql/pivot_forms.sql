-- PIVOT in many forms beside a reference written by hand: the source
-- grouped by its group and FOR columns first, then one row per group with
-- each category's value taken from its grouped row.  The rows must agree
-- one by one, in order (the clause returns them ordered by their group
-- columns), with parallel plans made cheap and with them off.
CREATE SCHEMA regress_pf;
SET search_path = regress_pf, public;
CREATE TABLE f (g text, h int, cat text, vcat varchar(8), icat int, amount numeric, n int);
INSERT INTO f VALUES
  ('east', 1, 'Q1', 'Q1', 1, 10, 1), ('east', 1, 'Q1', 'Q1', 1, 5, 2), ('east', 1, 'Q2', 'Q2', 2, 20, NULL),
  ('east', 2, 'Q1', 'Q1', 1, NULL, 3),                 -- a category whose values are all NULL
  ('west', 1, 'Q1', 'Q1', 1, 7, 4), ('west', 1, 'Q3', 'Q3', 3, 1, 5),   -- Q3: no category
  (NULL, 1, 'Q2', 'Q2', 2, 3, 6), (NULL, NULL, 'Q1', 'Q1', 1, 2, 7),   -- NULL groups are groups
  ('north', 1, NULL, NULL, NULL, 4, 8),                -- no FOR value: the row is skipped
  ('south', 1, 'Q3', 'Q3', 3, 2, 9),                   -- only other values: a row of NULLs
  ('south', 1, 'q1', 'q1', 11, 6, 10),                 -- looks like Q1, is not
  ('south', 2, '', '', 0, 8, 11),                      -- the empty value is a value
  ('south', 2, 'it''s', 'it''s', 12, 9, 12),
  ('south', 2, 'Q1 ', 'Q1 ', 13, 11, 13);              -- a trailing blank counts
INSERT INTO f SELECT 'bulk' || i % 7, i % 3, (ARRAY['Q1', 'Q2', 'Q3', NULL])[1 + i % 4],
  (ARRAY['Q1', 'Q2', 'Q3', NULL])[1 + i % 4], i % 4, i % 11, i % 13
  FROM generate_series(1, 400) AS i;
ANALYZE f;
CREATE TABLE narrow AS SELECT g, h, cat, amount FROM f;
ANALYZE narrow;
CREATE TABLE ints AS
  SELECT g, (icat - 1)::int2 AS s, (icat - 1) * 10000000000 AS b, amount FROM f;
CREATE TABLE bare (cat text, amount int);
INSERT INTO bare VALUES ('Q1', 1), ('Q2', 2), ('Q1', 3), (NULL, 4);
CREATE TABLE onlynull (g text, cat text, amount int);
INSERT INTO onlynull VALUES ('a', NULL, 1), ('b', NULL, 2);
CREATE AGGREGATE regress_pf.total(numeric) (SFUNC = numeric_add, STYPE = numeric, INITCOND = '0');

-- same_rows(a, b): whether the two statements give the same rows in the
-- same order, and how many
CREATE FUNCTION same_rows(a text, b text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  ra text;
  rb text;
  n bigint;
BEGIN
  EXECUTE 'SELECT string_agg(s::text, ''; ''), count(*) FROM (' || a || ') s' INTO ra, n;
  EXECUTE 'SELECT string_agg(s::text, ''; '') FROM (' || b || ') s' INTO rb;
  RETURN CASE WHEN ra IS NOT DISTINCT FROM rb THEN 'same, ' || n || ' rows'
              ELSE 'DIFFERENT: ' || left(coalesce(ra, '<none>'), 300) || ' | ' || left(coalesce(rb, '<none>'), 300) END;
END $$;

CREATE TABLE cases (label text, pivot text, reference text);
INSERT INTO cases VALUES
  ('sum, a value not present',
   $$SELECT * FROM narrow PIVOT (sum(amount) FOR cat IN ('Q1' AS a, 'Q2' AS b, 'Q9' AS c))$$,
   $$SELECT g, h, (array_agg(v) FILTER (WHERE k = 'Q1'))[1], (array_agg(v) FILTER (WHERE k = 'Q2'))[1],
            (array_agg(v) FILTER (WHERE k = 'Q9'))[1]
     FROM (SELECT g, h, cat AS k, sum(amount) AS v FROM f WHERE cat IS NOT NULL GROUP BY g, h, cat) x
     GROUP BY g, h ORDER BY g, h$$),
  ('count(*): empty categories are NULL',
   $$SELECT * FROM (SELECT g, h, cat FROM f) PIVOT (count(*) FOR cat IN ('Q1' AS c1, 'Q2' AS c2, 'Q3' AS c3, 'q1' AS c4, '' AS c5, 'Q1 ' AS c6, 'it''s' AS c7))$$,
   $$SELECT g, h, (array_agg(v) FILTER (WHERE k = 'Q1'))[1], (array_agg(v) FILTER (WHERE k = 'Q2'))[1],
            (array_agg(v) FILTER (WHERE k = 'Q3'))[1], (array_agg(v) FILTER (WHERE k = 'q1'))[1],
            (array_agg(v) FILTER (WHERE k = ''))[1], (array_agg(v) FILTER (WHERE k = 'Q1 '))[1],
            (array_agg(v) FILTER (WHERE k = 'it''s'))[1]
     FROM (SELECT g, h, cat AS k, count(*) AS v FROM f WHERE cat IS NOT NULL GROUP BY g, h, cat) x
     GROUP BY g, h ORDER BY g, h$$),
  ('count(column): 0 where the category has rows',
   $$SELECT * FROM narrow PIVOT (count(amount) AS c FOR cat IN ('Q1' AS a, 'Q2' AS b))$$,
   $$SELECT g, h, (array_agg(v) FILTER (WHERE k = 'Q1'))[1], (array_agg(v) FILTER (WHERE k = 'Q2'))[1]
     FROM (SELECT g, h, cat AS k, count(amount) AS v FROM f WHERE cat IS NOT NULL GROUP BY g, h, cat) x
     GROUP BY g, h ORDER BY g, h$$),
  ('count of a constant',
   $$SELECT * FROM f PIVOT (count(1) FOR cat IN ('Q1' AS a, 'Q3' AS b))$$,
   $$SELECT g, h, vcat, icat, amount, n, (array_agg(v) FILTER (WHERE k = 'Q1'))[1], (array_agg(v) FILTER (WHERE k = 'Q3'))[1]
     FROM (SELECT g, h, vcat, icat, amount, n, cat AS k, count(1) AS v FROM f WHERE cat IS NOT NULL
           GROUP BY g, h, vcat, icat, amount, n, cat) x
     GROUP BY g, h, vcat, icat, amount, n ORDER BY g, h, vcat, icat, amount, n$$),
  ('avg with an alias',
   $$SELECT * FROM (SELECT g, cat, n FROM f) PIVOT (avg(n) AS x FOR cat IN ('Q1' AS a, 'Q2' AS b))$$,
   $$SELECT g, (array_agg(v) FILTER (WHERE k = 'Q1'))[1], (array_agg(v) FILTER (WHERE k = 'Q2'))[1]
     FROM (SELECT g, cat AS k, avg(n) AS v FROM f WHERE cat IS NOT NULL GROUP BY g, cat) x
     GROUP BY g ORDER BY g$$),
  ('min with an alias',
   $$SELECT * FROM (SELECT g, cat, n FROM f) PIVOT (min(n) AS y FOR cat IN ('Q1' AS a, 'Q2' AS b))$$,
   $$SELECT g, (array_agg(v) FILTER (WHERE k = 'Q1'))[1], (array_agg(v) FILTER (WHERE k = 'Q2'))[1]
     FROM (SELECT g, cat AS k, min(n) AS v FROM f WHERE cat IS NOT NULL GROUP BY g, cat) x
     GROUP BY g ORDER BY g$$),
  ('max',
   $$SELECT * FROM (SELECT g, cat, n FROM f) PIVOT (max(n) FOR cat IN ('Q1' AS a, 'Q2' AS b))$$,
   $$SELECT g, (array_agg(v) FILTER (WHERE k = 'Q1'))[1], (array_agg(v) FILTER (WHERE k = 'Q2'))[1]
     FROM (SELECT g, cat AS k, max(n) AS v FROM f WHERE cat IS NOT NULL GROUP BY g, cat) x
     GROUP BY g ORDER BY g$$),
  ('bool_or',
   $$SELECT * FROM (SELECT g, cat, n > 5 AS n FROM f) PIVOT (bool_or(n) FOR cat IN ('Q1' AS a, 'Q2' AS b))$$,
   $$SELECT g, (array_agg(v) FILTER (WHERE k = 'Q1'))[1], (array_agg(v) FILTER (WHERE k = 'Q2'))[1]
     FROM (SELECT g, cat AS k, bool_or(n > 5) AS v FROM f WHERE cat IS NOT NULL GROUP BY g, cat) x
     GROUP BY g ORDER BY g$$),
  ('a varchar FOR column',
   $$SELECT * FROM (SELECT g, vcat, amount FROM f) PIVOT (sum(amount) FOR vcat IN ('Q1' AS a, 'q1' AS b, '' AS c))$$,
   $$SELECT g, (array_agg(v) FILTER (WHERE k = 'Q1'))[1], (array_agg(v) FILTER (WHERE k = 'q1'))[1],
            (array_agg(v) FILTER (WHERE k = ''))[1]
     FROM (SELECT g, vcat AS k, sum(amount) AS v FROM f WHERE vcat IS NOT NULL GROUP BY g, vcat) x
     GROUP BY g ORDER BY g$$),
  ('an integer FOR column, matched by its text',
   $$SELECT * FROM (SELECT g, icat, amount FROM f) PIVOT (sum(amount) FOR icat IN (1 AS a, 2 AS b, '01' AS c))$$,
   $$SELECT g, (array_agg(v) FILTER (WHERE k = 1))[1], (array_agg(v) FILTER (WHERE k = 2))[1], NULL::numeric
     FROM (SELECT g, icat AS k, sum(amount) AS v FROM f WHERE icat IS NOT NULL GROUP BY g, icat) x
     GROUP BY g ORDER BY g$$),
  ('smallint: categories that are not an integer''s text, or out of range',
   $$SELECT * FROM (SELECT g, s, amount FROM ints) PIVOT (count(*) FOR s IN (-1 AS a, 0 AS b, '-0' AS c, '+1' AS d, ' 1' AS e, 40000 AS f, 2 AS h))$$,
   $$SELECT g, amount, (array_agg(v) FILTER (WHERE k::text = '-1'))[1], (array_agg(v) FILTER (WHERE k::text = '0'))[1],
            NULL::bigint, NULL::bigint, NULL::bigint, NULL::bigint, (array_agg(v) FILTER (WHERE k::text = '2'))[1]
     FROM (SELECT g, amount, s AS k, count(*) AS v FROM ints WHERE s IS NOT NULL GROUP BY g, amount, s) x
     GROUP BY g, amount ORDER BY g, amount$$),
  ('bigint',
   $$SELECT * FROM (SELECT g, b, amount FROM ints) PIVOT (sum(amount) FOR b IN ('-10000000000' AS a, 20000000000 AS b, 99999999999999999999 AS c, '020000000000' AS d))$$,
   $$SELECT g, (array_agg(v) FILTER (WHERE k = -10000000000))[1], (array_agg(v) FILTER (WHERE k = 20000000000))[1],
            NULL::numeric, NULL::numeric
     FROM (SELECT g, b AS k, sum(amount) AS v FROM ints WHERE b IS NOT NULL GROUP BY g, b) x
     GROUP BY g ORDER BY g$$),
  ('two FOR columns',
   $$SELECT * FROM (SELECT g, cat, icat, amount FROM f) PIVOT (sum(amount) FOR (cat, icat) IN (('Q1', 1) AS a, ('Q2', 2)))$$,
   $$SELECT g, (array_agg(v) FILTER (WHERE k = 'Q1_1'))[1], (array_agg(v) FILTER (WHERE k = 'Q2_2'))[1]
     FROM (SELECT g, concat_ws('_', cat, icat) AS k, sum(amount) AS v FROM f WHERE icat IS NOT NULL
           GROUP BY g, cat, icat) x
     GROUP BY g ORDER BY g$$),
  ('an aggregate of the user''s',
   $$SELECT * FROM (SELECT g, cat, amount FROM f) PIVOT (total(amount) FOR cat IN ('Q1' AS a, 'Q3' AS b))$$,
   $$SELECT g, (array_agg(v) FILTER (WHERE k = 'Q1'))[1], (array_agg(v) FILTER (WHERE k = 'Q3'))[1]
     FROM (SELECT g, cat AS k, total(amount) AS v FROM f WHERE cat IS NOT NULL GROUP BY g, cat) x
     GROUP BY g ORDER BY g$$),
  ('an expression of a sub-select, count of a string',
   $$SELECT * FROM (SELECT h, cat, amount * 2 AS twice FROM f WHERE g LIKE 'bulk%') PIVOT (count('x') FOR cat IN ('Q1' AS a, 'Q2' AS b))$$,
   $$SELECT h, twice, (array_agg(v) FILTER (WHERE k = 'Q1'))[1], (array_agg(v) FILTER (WHERE k = 'Q2'))[1]
     FROM (SELECT h, amount * 2 AS twice, cat AS k, count('x') AS v FROM f WHERE g LIKE 'bulk%' AND cat IS NOT NULL
           GROUP BY h, amount * 2, cat) x
     GROUP BY h, twice ORDER BY h, twice$$),
  ('no group columns',
   $$SELECT * FROM bare PIVOT (sum(amount) FOR cat IN ('Q1' AS a, 'Q2' AS b, 'Q3' AS c))$$,
   $$SELECT 4::bigint, 2::bigint, NULL::bigint$$),
  ('no group columns, count(*)',
   $$SELECT * FROM (SELECT cat FROM bare) PIVOT (count(*) FOR cat IN ('Q1' AS a, 'Q3' AS b))$$,
   $$SELECT 2::bigint, NULL::bigint$$),
  ('no row with a FOR value',
   $$SELECT * FROM onlynull PIVOT (count(*) FOR cat IN ('Q1' AS a, 'Q2' AS b))$$,
   $$SELECT 'a', 1, 2 WHERE false$$),
  ('no group columns, no row with a FOR value',
   $$SELECT * FROM (SELECT cat, amount FROM onlynull) PIVOT (count(*) FOR cat IN ('Q1' AS a, 'Q2' AS b))$$,
   $$SELECT 1, 2 WHERE false$$),
  ('no rows',
   $$SELECT * FROM (SELECT g, cat, amount FROM f WHERE false) PIVOT (sum(amount) FOR cat IN ('Q1' AS a, 'Q2' AS b))$$,
   $$SELECT 1, 2, 3 WHERE false$$);

SELECT label, same_rows(pivot, reference) FROM cases ORDER BY label;
SET parallel_setup_cost = 0;
SET parallel_tuple_cost = 0;
SET min_parallel_table_scan_size = 0;
SET max_parallel_workers_per_gather = 2;
SELECT label, same_rows(pivot, reference) FROM cases ORDER BY label;
RESET parallel_setup_cost;
RESET parallel_tuple_cost;
RESET min_parallel_table_scan_size;
RESET max_parallel_workers_per_gather;

-- equal group values stored unlike each other are one group: a long value
-- kept out of line in each row, numerics of different scales; through the
-- FILTER form (sum) and the folded rows (an aggregate of the user's)
CREATE TABLE longg (g text, cat text, amount numeric);
ALTER TABLE longg ALTER g SET STORAGE EXTERNAL;
INSERT INTO longg VALUES (repeat('g', 3000), 'Q1', 1), (repeat('g', 3000), 'Q2', 2), ('short', 'Q2', 3);
CREATE TABLE scales (g numeric, cat text, amount numeric);
INSERT INTO scales VALUES (1.0, 'Q1', 1), (1.00, 'Q2', 2), (2, 'Q1', 3);
SELECT length(g), a, b FROM longg PIVOT (sum(amount) FOR cat IN ('Q1' AS a, 'Q2' AS b));
SELECT length(g), a, b FROM longg PIVOT (total(amount) FOR cat IN ('Q1' AS a, 'Q2' AS b));
SELECT round(g), a, b FROM scales PIVOT (sum(amount) FOR cat IN ('Q1' AS a, 'Q2' AS b));
SELECT round(g), a, b FROM scales PIVOT (total(amount) FOR cat IN ('Q1' AS a, 'Q2' AS b));

-- the query calls the server's own functions and operators whatever the
-- search path finds first
CREATE FUNCTION regress_pf.always(text, text) RETURNS bool LANGUAGE sql IMMUTABLE AS 'SELECT true';
CREATE FUNCTION regress_pf.always(bigint, integer) RETURNS bool LANGUAGE sql IMMUTABLE AS 'SELECT true';
CREATE OPERATOR regress_pf.= (FUNCTION = regress_pf.always, LEFTARG = text, RIGHTARG = text);
CREATE OPERATOR regress_pf.> (FUNCTION = regress_pf.always, LEFTARG = bigint, RIGHTARG = integer);
CREATE AGGREGATE regress_pf.count(*) (SFUNC = int8inc, STYPE = bigint, INITCOND = '100');
SET search_path = regress_pf, pg_catalog;
SELECT * FROM bare PIVOT (count(amount) FOR cat IN ('Q1' AS a, 'Q2' AS b, 'Q3' AS c));
SELECT * FROM (SELECT cat FROM regress_pf.onlynull) PIVOT (sum(1) FOR cat IN ('Q1' AS a, 'Q2' AS b));
SET search_path = regress_pf, public;

RESET search_path;
SET client_min_messages = warning;
DROP SCHEMA regress_pf CASCADE;
RESET client_min_messages;
