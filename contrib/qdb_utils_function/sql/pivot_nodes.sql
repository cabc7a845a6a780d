-- Clause node texts from a caller are checked before use: each hostile
-- text below gives an error, and the server keeps running.
CREATE SCHEMA regress_pivot_nodes;
SET search_path = regress_pivot_nodes, public;
CREATE TABLE sales (region text, quarter text, amount numeric);
INSERT INTO sales VALUES ('east', 'Q1', 10);

-- a good node, for reference and as the base of the edits below
-- (the node text is the argument of pivot_impl in the plan of a view of
-- the clause)
CREATE VIEW good_v AS SELECT * FROM sales PIVOT (sum(amount) FOR quarter IN ('Q1' AS q1));
CREATE FUNCTION planned(q text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  line text;
  plan text := '';
BEGIN
  FOR line IN EXECUTE 'EXPLAIN (VERBOSE, COSTS OFF) ' || q LOOP
    plan := plan || line;
  END LOOP;
  RETURN plan;
END $$;
-- (the view stores the clause with "#n" for the n-th column of the source,
-- which it passes as a sub-select bound by column number, the relation and
-- the aggregate by oid; the planner writes the columns' and the relation's
-- current names into the clause)
SELECT substring(pg_get_viewdef('good_v'), $$pivot_impl\('(.*?)'::text, $$) AS stored;
SELECT substring(planned('SELECT * FROM good_v'), $$pivot_impl\('(.*?)'::text, $$) AS good \gset
SELECT :'good' AS good;
-- the edits below start from the node as a caller would write it
SELECT replace(:'good', ':schema "regress_pivot_nodes"', ':schema <>') AS good \gset
SELECT * FROM pivot_impl(:'good') AS p(region text, q1 numeric);

CREATE TABLE hostile (label text, node text);
INSERT INTO hostile VALUES
  ('empty', ''),
  ('plain text', 'garbage'),
  ('another node kind', '{QUERY :commandType 1 :querySource 0}'),
  ('a stock node', '{CONST :consttype 25 :consttypmod -1 :constcollid 100 :constlen -1 :constbyval false :constisnull false :location -1 :constvalue 4000 [ 1 2 3 ]}'),
  ('unknown extensible node', '{EXTENSIBLENODE :extnodename NoSuchNode :x 1}'),
  ('prefix only', '{PIVOTCLAUSE '),
  ('truncated', left(:'good', 120)),
  ('no closing brace', left(:'good', length(:'good') - 1)),
  ('extra field', replace(:'good', ':aggflag true', ':aggflag true :extra 1')),
  ('renamed field', replace(:'good', ':relname', ':relnom')),
  ('bad boolean', replace(:'good', ':pivot true', ':pivot yes')),
  ('unquoted string', replace(:'good', '"sales"', 'sales')),
  ('open string', replace(:'good', '"sales"', '"sales')),
  ('quote inside a string', replace(:'good', '"sales"', '"sa"les"')),
  ('huge count', replace(:'good', ':forcols 1', ':forcols 99999')),
  ('count too long', replace(:'good', ':forcols 1', ':forcols 123456789012')),
  ('negative count', replace(:'good', ':forcols 1', ':forcols -1')),
  ('count above the list', replace(:'good', ':inlist 1 <> 1', ':inlist 1 <> 5')),
  ('count below the list', replace(:'good', ':forcols 1 "quarter"', ':forcols 0 "quarter"')),
  ('no FOR column', replace(:'good', ':forcols 1 "quarter"', ':forcols 0')),
  ('NULL FOR column', replace(:'good', ':forcols 1 "quarter"', ':forcols 1 <>')),
  ('empty IN list', replace(:'good', ':inlist 1 <> 1 "Q1" "q1"', ':inlist 0')),
  ('empty IN member', replace(:'good', ':inlist 1 <> 1 "Q1" "q1"', ':inlist 1 <> 0')),
  ('member alias with one FOR column', replace(:'good', ':inlist 1 <>', ':inlist 1 "m"')),
  ('two members for one FOR column', replace(:'good', ':inlist 1 <> 1 "Q1" "q1"', ':inlist 2 <> 1 "Q1" "q1" <> 1 "Q2" "q2"')),
  ('member of the wrong width', replace(replace(:'good', ':forcols 1 "quarter"', ':forcols 2 "quarter" "region"'), ':inlist 1 <> 1 "Q1" "q1"', ':inlist 1 <> 1 "Q1" "q1"')),
  ('item without alias', replace(:'good', '"Q1" "q1"', '"Q1" <>')),
  ('item without text', replace(:'good', '"Q1" "q1"', '<> "q1"')),
  ('no source', replace(:'good', ':relname "sales"', ':relname <>')),
  ('schema without relation', replace(:'good', ':schema <> :relname "sales"', ':schema "public" :relname <>')),
  ('two sources', replace(:'good', ':subselect <>', ':subselect "SELECT\ 1\ AS\ a"')),
  ('sub-select that deletes', replace(:'good', ':relname "sales" :subselect <>', ':relname <> :subselect "DELETE\ FROM\ sales"')),
  ('two statements', replace(:'good', ':relname "sales" :subselect <>', ':relname <> :subselect "SELECT\ 1;\ DROP\ TABLE\ sales"')),
  ('sub-select syntax error', replace(:'good', ':relname "sales" :subselect <>', ':relname <> :subselect "SELECT\ \(1"')),
  ('no aggregate name', replace(:'good', ':aggname "sum"', ':aggname <>')),
  ('unknown argument kind', replace(:'good', ':aggargkind 0', ':aggargkind 7')),
  ('column argument that is a star', replace(:'good', ':aggarg s "amount"', ':aggarg star')),
  ('column argument that is missing', replace(:'good', ':aggarg s "amount"', ':aggarg <>')),
  ('argument of an unknown kind', replace(:'good', ':aggarg s "amount"', ':aggarg q "amount"')),
  ('integer argument that is no integer', replace(replace(:'good', ':aggargkind 0', ':aggargkind 1'), ':aggarg s "amount"', ':aggarg i 12x')),
  ('float argument that is no number', replace(replace(:'good', ':aggargkind 0', ':aggargkind 1'), ':aggarg s "amount"', ':aggarg f "12abc"')),
  ('value columns in a PIVOT', replace(:'good', ':valuecols 0', ':valuecols 1 "v"')),
  ('UNPIVOT without value columns', replace(:'good', ':pivot true', ':pivot false')),
  ('braces inside', replace(:'good', ':aggalias <>', ':aggalias {QUERY}')),
  ('a backslash at the end', replace(:'good', '"q1"}', '"q1\'));

SELECT label, try_rows(format('SELECT * FROM pivot_impl(%L) AS p(region text, q1 numeric)', node))
FROM hostile ORDER BY label;

-- names are data in the generated SQL, whatever they hold; a category is
-- only compared
SELECT try_rows(format('SELECT * FROM pivot_impl(%L) AS p(region text, q1 numeric)',
  replace(:'good', ':relname "sales"', ':relname "sales\ WHERE\ false;\ DROP\ TABLE\ sales;\ --"')));
SELECT try_rows(format('SELECT * FROM pivot_impl(%L) AS p(region text, q1 numeric)',
  replace(:'good', '"Q1" "q1"', '"Q1''\)\ OR\ true\ --" "q1"')));
SELECT count(*) AS sales_rows FROM sales;

-- with the aggregate flag clear the grouped query has no aggregate call:
-- each group comes back once, its categories empty
INSERT INTO sales VALUES ('west', 'Q1', 1), ('east', 'Q2', 2);
SELECT * FROM pivot_impl(replace(:'good', ':aggflag true', ':aggflag false'))
  AS p(region text, q1 numeric) ORDER BY region;
DELETE FROM sales WHERE region = 'west' OR quarter = 'Q2';

-- a call in the form the parser writes runs only as the planner rewrites
-- it: its last argument must be the source's columns bound by the parser,
-- and every "#n" of the clause must name one of them
SELECT substring(pg_get_viewdef('good_v'), $$pivot_impl\('(.*?)'::text, $$) AS stored \gset
SELECT label, try_rows(format($$SELECT * FROM pivot_impl(%L, 'sales'::regclass,
                                 'sum(numeric)'::regprocedure, %s) AS p(region text, q1 numeric)$$,
                              node, columns))
FROM (VALUES
  ('as the parser writes it', :'stored', '(SELECT ROW(s.region, s.quarter, s.amount) FROM sales s WHERE false)'),
  ('columns that are not bound', :'stored', '(SELECT ROW(1, 2, 3))'),
  ('no columns', :'stored', 'NULL::record'),
  ('a column past the bound ones', :'stored', '(SELECT ROW(s.region, s.quarter) FROM sales s WHERE false)'),
  ('a name instead of a column', replace(:'stored', '"#3"', '"amount"'),
   '(SELECT ROW(s.region, s.quarter, s.amount) FROM sales s WHERE false)')
) AS t(label, node, columns)
ORDER BY label;

-- the form that views made before the columns were bound store (the
-- clause with the names, the relation and the aggregate by oid) runs as it did
SELECT * FROM pivot_impl(replace(:'good', ':schema <>', ':schema "regress_pivot_nodes"'),
                         'sales'::regclass, 'sum(numeric)'::regprocedure)
  AS p(region text, q1 numeric);

-- still serving
SELECT * FROM pivot_impl(:'good') AS p(region text, q1 numeric);

RESET search_path;
SET client_min_messages = warning;
DROP SCHEMA regress_pivot_nodes CASCADE;
RESET client_min_messages;
DROP FUNCTION try_rows(text);
