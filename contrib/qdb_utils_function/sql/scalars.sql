-- varchar_larger and varchar_smaller return one of their arguments unchanged.
SELECT a, b, varchar_larger(a, b) AS larger, varchar_smaller(a, b) AS smaller
FROM (VALUES ('a', 'b'), ('b', 'a'), ('a', 'a'), ('', 'a'), ('abc', 'ab'),
             ('a', ''), ('Z', 'a')) AS t(a, b);

-- on a tie the second argument comes back, which shows when the two
-- differ in bytes but compare equal
CREATE COLLATION qdb_ci (provider = icu, locale = 'und-u-ks-level2', deterministic = false);
SELECT varchar_larger('ABC' COLLATE qdb_ci, 'abc') AS larger_1,
       varchar_larger('abc' COLLATE qdb_ci, 'ABC') AS larger_2,
       varchar_smaller('ABC' COLLATE qdb_ci, 'abc') AS smaller_1,
       varchar_smaller('abc' COLLATE qdb_ci, 'ABC') AS smaller_2,
       varchar_larger('abd' COLLATE qdb_ci, 'ABC') AS larger_3;
DROP COLLATION qdb_ci;

-- long values (out-of-line storage) compare and come back whole
CREATE TABLE long_values (a varchar, b varchar);
INSERT INTO long_values VALUES (repeat('x', 5000) || 'b', repeat('x', 5000) || 'a');
SELECT length(varchar_larger(a, b)), right(varchar_larger(a, b), 1),
       right(varchar_smaller(a, b), 1) FROM long_values;
DROP TABLE long_values;

-- strict: NULL in, NULL out
SELECT varchar_larger(NULL, 'a') IS NULL AS l1, varchar_larger('a', NULL) IS NULL AS l2,
       varchar_smaller(NULL, 'a') IS NULL AS s1, varchar_smaller('a', NULL) IS NULL AS s2;

-- ora_lnnvl: true for NULL and false, false for true
SELECT v, ora_lnnvl(v) FROM (VALUES (true), (false), (NULL)) AS t(v);
SELECT count(*) FROM generate_series(1, 5) AS i WHERE ora_lnnvl(i > 3);

SELECT get_build_version(), get_build_version() = '07f9f5a902' AS fixed;
