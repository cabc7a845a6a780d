-- UNPIVOT written in SQL.
CREATE SCHEMA regress_unpivot;
SET search_path = regress_unpivot, public;
CREATE TABLE t (region text, q1 int, q2 int);
INSERT INTO t VALUES ('a', 1, NULL), ('b', NULL, NULL), ('c', 3, 4);

-- as users write it: without the NULL values (the default, or EXCLUDE
-- NULLS) and with them
SELECT * FROM t UNPIVOT (amount FOR quarter IN (q1 AS 'Q1', q2 AS 'Q2')) ORDER BY 1, 2;
SELECT * FROM t UNPIVOT EXCLUDE NULLS (amount FOR quarter IN (q1 AS 'Q1', q2 AS 'Q2')) ORDER BY 1, 2;
SELECT * FROM t UNPIVOT INCLUDE NULLS (amount FOR quarter IN (q1 AS 'Q1', q2 AS 'Q2')) AS u ORDER BY 1, 2;

-- the same as one UNION ALL query
SELECT region, 'Q1' AS quarter, q1 AS amount FROM t WHERE q1 IS NOT NULL
UNION ALL SELECT region, 'Q2' AS quarter, q2 AS amount FROM t WHERE q2 IS NOT NULL ORDER BY 1, 2;

-- several FOR columns, several value columns, labels with quotes,
-- sub-select sources; rows sorted for a stable output
CREATE FUNCTION show_sorted(q text) RETURNS SETOF text LANGUAGE sql AS $$
  SELECT * FROM show(q) s ORDER BY s LIKE 'columns: %' DESC, 1
$$;
CREATE TABLE m (id int, a1 int, a2 int, b1 int, b2 int);
INSERT INTO m VALUES (1, 1, 2, 3, 4), (2, NULL, NULL, 5, NULL), (3, NULL, NULL, NULL, NULL);
SELECT show_sorted($$SELECT * FROM m UNPIVOT (v FOR (k1, k2) IN (a1 AS 'A1', b1 AS 'B1'))$$);
SELECT show_sorted($$SELECT * FROM m UNPIVOT ((first, second) FOR k IN ((a1, a2) AS ('a', 'x'), (b1, b2) AS ('b', 'y')))$$);
SELECT show_sorted($$SELECT * FROM m UNPIVOT INCLUDE NULLS ((first, second) FOR k
                     IN ((a1, a2) AS ('a', 'x'), (b1, b2) AS ('b', 'y')))$$);
SELECT show_sorted($$SELECT * FROM m UNPIVOT (v FOR k IN (a1 AS 'it''s', b2 AS 'x"y) --'))$$);
SELECT show_sorted($$SELECT * FROM m UNPIVOT (v FOR k IN (a1 AS 1, b2 AS -2))$$);
SELECT show_sorted($$SELECT * FROM (SELECT id * 10 AS id, a1, b1 FROM m WHERE id < 3) UNPIVOT (v FOR k IN (a1, b1))$$);
-- default labels are the column names
SELECT show_sorted($$SELECT * FROM m UNPIVOT (v FOR k IN (a2, b2))$$);
SELECT show_sorted($$SELECT * FROM m UNPIVOT ((first, second) FOR k IN ((a1, a2), (b1, b2)))$$);
-- the column named unpivot
CREATE TABLE unpivot (unpivot int, pivot int);
INSERT INTO unpivot VALUES (1, 2);
SELECT * FROM unpivot UNPIVOT (v FOR k IN (unpivot, pivot)) ORDER BY 1;
SELECT unpivot FROM unpivot unpivot;

-- errors
CREATE TABLE mixed (id int, n int, s text);
SELECT try_rows(sql) FROM (VALUES
  ($$SELECT * FROM mixed UNPIVOT (v FOR k IN (n, s))$$),
  ($$SELECT * FROM mixed UNPIVOT (v FOR k IN (n, nosuch))$$),
  ($$SELECT * FROM (SELECT id, n FROM mixed) UNPIVOT (v FOR k IN (n, nosuch))$$),
  ($$SELECT * FROM (SELECT id, n, s FROM mixed UNION SELECT 1, 2, 'x') UNPIVOT (v FOR k IN (n))$$),
  ($$SELECT * FROM mixed UNPIVOT ((a, b) FOR k IN ((n, s)))$$),
  ($$SELECT * FROM mixed UNPIVOT ((a, b) FOR k IN (n, s))$$),
  ($$SELECT * FROM mixed UNPIVOT ((a, b) FOR k IN ((n, id) AS ('x')))$$),
  ($$SELECT * FROM mixed UNPIVOT (v FOR k IN ())$$),
  ($$SELECT * FROM mixed UNPIVOT (v FOR k IN ('n'))$$),
  ($$SELECT * FROM (SELECT n FROM mixed) UNPIVOT (v FOR k IN (n))$$)
) AS t(sql);

-- a source with more rows than one fetch batch
CREATE TABLE wide AS SELECT i AS id, i AS c1, CASE WHEN i % 2 = 0 THEN i END AS c2
  FROM generate_series(1, 12001) AS i;
SELECT count(*), count(DISTINCT id), sum(v) FROM wide UNPIVOT (v FOR col IN (c1, c2));

RESET search_path;
SET client_min_messages = warning;
DROP SCHEMA regress_unpivot CASCADE;
RESET client_min_messages;
