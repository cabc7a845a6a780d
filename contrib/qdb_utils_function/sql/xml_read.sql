-- extractvalue and existsnode
CREATE TABLE read_doc (doc text);
INSERT INTO read_doc VALUES (
  '<a><b>one</b><c/><d x="7">four</d><e><f>5</f></e>'
  '<g><![CDATA[<raw> & co]]></g><h>x &amp; y</h></a>');

-- extractvalue: a relative path searches the whole document
SELECT q, extractvalue(doc, q) AS value, extractvalue(doc, q) IS NULL AS is_null
FROM read_doc, (VALUES ('/a/b'), ('b'), ('f'), ('e/f'), ('/a/c'), ('/a/zz'), ('zz'),
                       ('/a/d/@x'), ('@x'), ('/a/g'), ('/a/h'),
                       ('/a/b = "one"'), ('/a/b = "two"'), ('/a/d/@x * 2'),
                       ('/a/b/text()')) AS t(q);

-- existsnode: relative paths start at the root element
SELECT q, existsnode(doc, q) AS exists
FROM read_doc, (VALUES ('/a/b'), ('b'), ('f'), ('/a/zz'), ('//f'), ('//d[@x="7"]'),
                       ('/a/b = "one"'), ('/a/b = "two"'),
                       ('count(/a/zz)'), ('string(/a/zz)'), ('/a/d/@x')) AS t(q);

-- namespaces through a prefix map; the document's own prefixes do not count
SELECT q, extractvalue(doc, q, ns) AS value, existsnode(doc, q, ns) AS exists
FROM (VALUES ('<r xmlns:p="urn:p"><p:x>in</p:x><x>out</x></r>')) AS d(doc),
     (VALUES ('/r/q:x', ARRAY[['q', 'urn:p']]),
             ('/r/x', ARRAY[['q', 'urn:p']]),
             ('/r/q:x', ARRAY[['q', 'urn:other']]),
             ('/r/*[. = "in"]', ARRAY[['q', 'urn:p'], ['z', 'urn:z']])) AS t(q, ns);
SELECT existsnode('<r xmlns:p="urn:p"><p:x/></r>', '//q:x | //z:y', ARRAY[['q', 'urn:p'], ['z', 'urn:z']]);
SELECT extractvalue('<r xmlns="urn:d"><x>1</x></r>', '/d:r/d:x', ARRAY[['d', 'urn:d']]) AS default_ns,
       extractvalue('<r xmlns="urn:d"><x>1</x></r>', '/r/x') AS unprefixed;
-- an empty array means no namespaces
SELECT extractvalue('<a>1</a>', '/a', '{}'::text[]);

-- the xml type works as well as text
SELECT extractvalue('<a><b>1</b></a>'::xml, '/a/b'), existsnode('<a><b>1</b></a>'::xml, '/a/b');

-- a number comes out the same whatever extra_float_digits says, so an
-- expression index or a stored generated column agrees with a scan
CREATE TABLE numbers (n int, d text, q text);
INSERT INTO numbers VALUES (1, '<a>0.1</a>', '/a + 0.2'), (2, '<a>1</a>', '/a div 3'),
  (3, '<a>1e300</a>', '/a * 10'), (4, '<a>-0.5</a>', '/a * 0'), (5, '<a>x</a>', '/a + 0'),
  (6, '<a>1</a>', '/a div 0'), (7, '<a>1</a>', '/a * -1 div 0'), (8, '<a>2</a>', '/a * 21');
CREATE FUNCTION numbers_under(setting text) RETURNS text LANGUAGE plpgsql AS $$
BEGIN
  PERFORM set_config('extra_float_digits', setting, true);
  RETURN (SELECT string_agg(extractvalue(d, q), ' ' ORDER BY n) FROM numbers);
END $$;
SELECT s, numbers_under(s) AS numbers FROM (VALUES ('-15'), ('0'), ('1'), ('3')) AS d(s);
DROP FUNCTION numbers_under(text);
DROP TABLE numbers;
RESET extra_float_digits;
CREATE TABLE ef (d text, v text GENERATED ALWAYS AS (extractvalue(d, '/a + 0.2')) STORED);
SET extra_float_digits = 0;
CREATE INDEX ef_i ON ef ((extractvalue(d, '/a + 0.2')));
INSERT INTO ef VALUES ('<a>0.1</a>');
RESET extra_float_digits;
SET enable_seqscan = off;
SELECT count(*) AS by_index FROM ef WHERE extractvalue(d, '/a + 0.2') = extractvalue('<a>0.1</a>', '/a + 0.2');
RESET enable_seqscan;
SELECT count(*) AS by_scan FROM ef WHERE extractvalue(d, '/a + 0.2') = extractvalue('<a>0.1</a>', '/a + 0.2');
SELECT v = extractvalue(d, '/a + 0.2') AS generated_agrees FROM ef;
DROP TABLE ef;

DROP TABLE read_doc;
