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

DROP TABLE read_doc;
