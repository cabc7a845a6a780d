-- nls_sort: Chinese sort keys by pinyin, stroke count and radical.
CREATE TABLE hanzi (ch text);
INSERT INTO hanzi VALUES ('啊'), ('阿'), ('中'), ('一'), ('二'), ('三'), ('人'), ('大'),
  ('小'), ('山'), ('水'), ('火'), ('木'), ('金'), ('土'), ('口'), ('日'), ('月'), ('王'),
  ('张'), ('李'), ('赵');
SELECT string_agg(ch, ' ' ORDER BY nls_sort(ch, 'nls_sort=schinese_pinyin_m'), ch) AS pinyin,
       string_agg(ch, ' ' ORDER BY nls_sort(ch, 'nls_sort=schinese_stroke_m'), ch) AS stroke,
       string_agg(ch, ' ' ORDER BY nls_sort(ch, 'nls_sort=schinese_radical_m'), ch) AS radical
FROM hanzi;

-- the fixed weights, in every column: (GBK code, pinyin, stroke, radical)
CREATE TABLE fixed (code int, pinyin int, stroke int, radical int);
INSERT INTO fixed VALUES
  (32, 1, 1, 1), (48, 66, 66, 66), (57, 117, 117, 117), (97, 123, 123, 123),
  (65, 125, 125, 125), (66, 134, 134, 134), (90, 283, 283, 283),
  (x'A3C1'::int, 126, 126, 126), (x'B0A1'::int, 577, 5882, 2477),
  (x'B0A2'::int, 576, 2769, 18722), (x'D6D0'::int, 20681, 739, 648),
  (x'A1A1'::int, 65535, 65535, 65535);
CREATE FUNCTION gbk_char(code int) RETURNS text LANGUAGE sql IMMUTABLE AS $$
  SELECT CASE WHEN code < 128 THEN chr(code)
         ELSE convert_from(decode(lpad(to_hex(code), 4, '0'), 'hex'), 'GBK') END $$;
CREATE FUNCTION weight(k bytea) RETURNS int LANGUAGE sql IMMUTABLE AS $$
  SELECT get_byte(k, 0) * 256 + get_byte(k, 1) $$;
SELECT to_hex(code) AS code, gbk_char(code) AS ch,
       weight(nls_sort(gbk_char(code), 'nls_sort=schinese_pinyin_m')) = pinyin AS pinyin_ok,
       weight(nls_sort(gbk_char(code), 'nls_sort=schinese_stroke_m')) = stroke AS stroke_ok,
       weight(nls_sort(gbk_char(code), 'nls_sort=schinese_radical_m')) = radical AS radical_ok
FROM fixed ORDER BY code;

-- keys: two bytes per character, high byte first
SELECT t, nls_sort(t, 'nls_sort=schinese_pinyin_m') AS pinyin,
       nls_sort(t, 'nls_sort=schinese_stroke_m') AS stroke,
       nls_sort(t, 'nls_sort=schinese_radical_m') AS radical
FROM (VALUES (''), ('a'), ('A'), ('aA'), ('啊'), ('　'), (E'\t'), ('€'), ('ａ中A')) AS v(t);

-- lower case before upper case, unweighted characters after every weighted one
SELECT string_agg(t, ' ' ORDER BY nls_sort(t, 'nls_sort=schinese_pinyin_m')) AS ordered
FROM (VALUES ('B'), ('　'), ('b'), ('中'), ('A'), ('a'), ('9'), ('0'), (' ')) AS v(t);

-- the parameter: case and blanks do not matter
SELECT p, nls_sort('中', p) = nls_sort('中', 'nls_sort=schinese_stroke_m') AS same
FROM (VALUES ('NLS_SORT=SCHINESE_STROKE_M'), ('  nls_sort  =  schinese_stroke_m  '),
             (E'\tNls_Sort=\nSchinese_Stroke_M\r')) AS v(p);

-- errors, with their SQLSTATEs
SELECT p, try(format('SELECT nls_sort(%L, %L)', 'x', p)) FROM (VALUES
  ('nls_sort='), ('nls_sort'), ('schinese_pinyin_m'), ('= schinese_pinyin_m'),
  ('nls_sort = schinese_pinyin'), ('sort = schinese_pinyin_m'), ('nls_sort = schinese_pinyin_m = x'),
  (''), (E'nls_sort=\u00a0schinese_pinyin_m')) AS v(p);
-- a character GBK does not have
SELECT try($$SELECT nls_sort('😀', 'nls_sort=schinese_pinyin_m')$$);
-- NULL in, NULL out
SELECT nls_sort(NULL, 'nls_sort=schinese_pinyin_m') IS NULL AS null_text,
       nls_sort('a', NULL) IS NULL AS null_param;

-- the key comes from the server's own GBK conversion, whatever default
-- conversion the search path finds, so an index on it agrees with a scan
CREATE SCHEMA regress_conv;
CREATE FUNCTION regress_conv.to_question_marks(integer, integer, cstring, internal, integer, boolean)
  RETURNS integer AS '$libdir/qdb_utils_test_shim', 'qdb_test_utf8_to_question_marks' LANGUAGE C STRICT;
CREATE DEFAULT CONVERSION regress_conv.utf8_gb FOR 'UTF8' TO 'GBK' FROM regress_conv.to_question_marks;
SELECT nls_sort('€中a', 'nls_sort=schinese_pinyin_m') AS key \gset
SET search_path = regress_conv, pg_catalog, public;
SELECT convert_to('€', 'GBK') AS euro_by_the_path,
       nls_sort('€中a', 'nls_sort=schinese_pinyin_m') = :'key' AS same_key;
RESET search_path;
SET client_min_messages = warning;
DROP SCHEMA regress_conv CASCADE;
RESET client_min_messages;

-- database encodings: SQL_ASCII keys each byte, others are refused (after
-- the parameter is checked)
SELECT current_database() AS regdb \gset
CREATE DATABASE regress_nls_ascii TEMPLATE template0 ENCODING 'SQL_ASCII' LOCALE 'C';
CREATE DATABASE regress_nls_latin1 TEMPLATE template0 ENCODING 'LATIN1' LOCALE 'C';
\c regress_nls_ascii
CREATE EXTENSION qdb_utils_function;
SELECT nls_sort('aZ', 'nls_sort=schinese_pinyin_m');
\c regress_nls_latin1
CREATE EXTENSION qdb_utils_function;
CREATE FUNCTION try(sql text) RETURNS text LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE sql;
  RETURN 'ok';
EXCEPTION WHEN OTHERS THEN
  RETURN SQLSTATE || ': ' || SQLERRM;
END $$;
SELECT try($$SELECT nls_sort('a', 'nls_sort=schinese_pinyin_m')$$),
       try($$SELECT nls_sort('a', 'nls_sort=nothing')$$);
\c :regdb
DROP DATABASE regress_nls_ascii;
DROP DATABASE regress_nls_latin1;
DROP TABLE hanzi, fixed;
DROP FUNCTION gbk_char(int), weight(bytea), try(text);
