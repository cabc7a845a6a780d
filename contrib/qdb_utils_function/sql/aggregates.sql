-- wm_concat joins the non-NULL values of a group with ",".
CREATE TABLE agg_cases (grp int, ord int, v text);
INSERT INTO agg_cases VALUES
  (1, 1, 'b'), (1, 2, NULL), (1, 3, 'a'),      -- NULL skipped: b,a
  (2, 1, NULL), (2, 2, NULL),                  -- all NULL: NULL
  (3, 1, ''), (3, 2, 'x'),                     -- empty value kept: ,x
  (4, 1, 'only'),
  (5, 1, NULL), (5, 2, 'late'),                -- state starts at the first value
  (6, 1, 'a b'), (6, 2, ' '), (6, 3, 'c,d');   -- blanks and commas kept as given

SELECT grp, wm_concat(v ORDER BY ord) AS joined,
       wm_concat(v ORDER BY ord) IS NULL AS is_null
FROM agg_cases GROUP BY grp ORDER BY grp;

-- no rows at all
SELECT wm_concat(v) IS NULL AS no_rows FROM agg_cases WHERE false;

-- same bytes as string_agg over many rows
SELECT wm_concat(i::text ORDER BY i) = string_agg(i::text, ',' ORDER BY i) AS same
FROM generate_series(1, 20000) AS i;

-- as a window aggregate the state is read again for each row
SELECT i, wm_concat(i::text) OVER (ORDER BY i) FROM generate_series(1, 4) AS i;

-- varchar input goes through text
SELECT wm_concat(v::varchar(3) ORDER BY ord) FROM agg_cases WHERE grp = 6;

-- the transition function refuses to run outside an aggregate (SQL cannot
-- call it directly: its state is internal; the test shim calls it)
SELECT qdb_test_transfn_outside_aggregate();

DROP TABLE agg_cases;
