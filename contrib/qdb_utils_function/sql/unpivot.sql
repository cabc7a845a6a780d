-- UNPIVOT through unpivot_clause, pivot_columns and unpivot_impl.
CREATE SCHEMA regress_unpivot;
SET search_path = regress_unpivot, public;
CREATE TABLE t (region text, q1 int, q2 int);
INSERT INTO t VALUES ('a', 1, NULL), ('b', NULL, NULL), ('c', 3, 4);

-- the call form, without and with the NULL values
SELECT unpivot_clause('{amount}', '{quarter}', '{q1,q2}', '{Q1,Q2}', relation => 't') AS u \gset
SELECT format('SELECT * FROM unpivot_impl(%L) AS p(%s) ORDER BY 1, 2', :'u', pivot_columns(:'u')) \gexec
SELECT unpivot_clause('{amount}', '{quarter}', '{q1,q2}', '{Q1,Q2}', include_nulls => true,
                      relation => 't') AS u \gset
SELECT format('SELECT * FROM unpivot_impl(%L) AS p(%s) ORDER BY 1, 2', :'u', pivot_columns(:'u')) \gexec

-- the same as one UNION ALL query
SELECT region, 'Q1' AS quarter, q1 AS amount FROM t WHERE q1 IS NOT NULL
UNION ALL SELECT region, 'Q2' AS quarter, q2 AS amount FROM t WHERE q2 IS NOT NULL ORDER BY 1, 2;

-- several FOR columns, several value columns, labels with quotes,
-- sub-select sources; rows sorted for a stable output
CREATE FUNCTION show_sorted(clause text) RETURNS SETOF text LANGUAGE plpgsql AS $$
DECLARE
  r text;
BEGIN
  RETURN NEXT 'columns: ' || pivot_columns(clause);
  FOR r IN EXECUTE format('SELECT p::text FROM unpivot_impl(%L) AS p(%s) ORDER BY 1',
                          clause, pivot_columns(clause)) LOOP
    RETURN NEXT r;
  END LOOP;
END $$;
CREATE TABLE m (id int, a1 int, a2 int, b1 int, b2 int);
INSERT INTO m VALUES (1, 1, 2, 3, 4), (2, NULL, NULL, 5, NULL), (3, NULL, NULL, NULL, NULL);
SELECT show_sorted(unpivot_clause('{v}', '{k1,k2}', '{a1,b1}', '{A1,B1}', relation => 'm'));
SELECT show_sorted(unpivot_clause('{first,second}', '{k}', '{{a1,a2},{b1,b2}}',
                                  '{{a,x},{b,y}}', relation => 'm'));
SELECT show_sorted(unpivot_clause('{first,second}', '{k}', '{{a1,a2},{b1,b2}}',
                                  '{{a,x},{b,y}}', include_nulls => true, relation => 'm'));
SELECT show_sorted(unpivot_clause('{v}', '{k}', '{a1,b2}', ARRAY['it''s', 'x"y) --'],
                                  relation => 'm'));
SELECT show_sorted(unpivot_clause('{v}', '{k}', '{a1,b1}',
                                  subquery => 'SELECT id * 10 AS id, a1, b1 FROM m WHERE id < 3'));
-- default labels are the column names
SELECT show_sorted(unpivot_clause('{v}', '{k}', '{a2,b2}', relation => 'm'));

-- errors
CREATE TABLE mixed (id int, n int, s text);
SELECT try_rows(sql) FROM (VALUES
  ($$SELECT pivot_columns(unpivot_clause('{v}', '{k}', '{n,s}', relation => 'mixed'))$$),
  ($$SELECT pivot_columns(unpivot_clause('{v}', '{k}', '{n,nosuch}', relation => 'mixed'))$$),
  ($$SELECT pivot_columns(unpivot_clause('{v}', '{k}', '{n,nosuch}', subquery => 'SELECT id, n FROM mixed'))$$),
  ($$SELECT pivot_columns(unpivot_clause('{a,b}', '{k}', '{{n,s}}', relation => 'mixed'))$$),
  ($$SELECT pivot_columns(unpivot_clause('{a,b}', '{k}', '{n,s}', relation => 'mixed'))$$),
  ($$SELECT pivot_columns(unpivot_clause('{v}', '{k}', '{}', relation => 'mixed'))$$),
  ($$SELECT pivot_columns(unpivot_clause('{v}', '{}', '{n}', relation => 'mixed'))$$),
  ($$SELECT * FROM unpivot_impl(unpivot_clause('{v}', '{k}', '{n}', relation => 'mixed')) AS p(id int, k text, v text, s text)$$),
  ($$SELECT * FROM unpivot_impl(unpivot_clause('{v}', '{k}', '{n}', relation => 'mixed')) AS p(id int, s text, k text, v int, extra int)$$),
  ($$SELECT * FROM pivot_impl(unpivot_clause('{v}', '{k}', '{n}', relation => 'mixed')) AS p(a int)$$)
) AS t(sql);

-- a source with more rows than one fetch batch
CREATE TABLE wide AS SELECT i AS id, i AS c1, CASE WHEN i % 2 = 0 THEN i END AS c2
  FROM generate_series(1, 12001) AS i;
SELECT unpivot_clause('{v}', '{col}', '{c1,c2}', relation => 'wide') AS w \gset
SELECT format('SELECT count(*), count(DISTINCT id), sum(v) FROM unpivot_impl(%L) AS p(%s)',
              :'w', pivot_columns(:'w')) \gexec

RESET search_path;
SET client_min_messages = warning;
DROP SCHEMA regress_unpivot CASCADE;
RESET client_min_messages;
