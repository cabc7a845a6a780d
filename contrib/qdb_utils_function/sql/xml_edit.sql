-- deletexml, appendchildxml, updatexml and the insertions
CREATE TABLE edits (fn text, doc text, xpath text, arg1 text, arg2 text);
CREATE FUNCTION run_edit(e edits) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  result text;
BEGIN
  CASE e.fn
    WHEN 'deletexml' THEN result := deletexml(e.doc, e.xpath);
    WHEN 'appendchildxml' THEN result := appendchildxml(e.doc, e.xpath, e.arg1);
    WHEN 'updatexml' THEN result := updatexml(e.doc, e.xpath, e.arg1);
    WHEN 'insertxmlbefore' THEN result := insertxmlbefore(e.doc, e.xpath, e.arg1);
    WHEN 'insertxmlafter' THEN result := insertxmlafter(e.doc, e.xpath, e.arg1);
    WHEN 'insertchildxml' THEN result := insertchildxml(e.doc, e.xpath, e.arg1, e.arg2);
    WHEN 'insertchildxmlbefore' THEN result := insertchildxmlbefore(e.doc, e.xpath, e.arg1, e.arg2);
    WHEN 'insertchildxmlafter' THEN result := insertchildxmlafter(e.doc, e.xpath, e.arg1, e.arg2);
  END CASE;
  RETURN coalesce(result, '<NULL>');
END $$;

INSERT INTO edits VALUES
  -- deletexml: relative paths, attributes, text, root, ancestor with descendant
  ('deletexml', '<a><b>1</b><c/><b>2</b></a>', '/a/b', NULL, NULL),
  ('deletexml', '<a><b>1</b><c/><b>2</b></a>', 'b', NULL, NULL),
  ('deletexml', '<a><b id="1" k="2"/></a>', '/a/b/@id', NULL, NULL),
  ('deletexml', '<a><b>text<c/></b></a>', '/a/b/text()', NULL, NULL),
  ('deletexml', '<a><b/></a>', '/a', NULL, NULL),
  ('deletexml', '<a><b/></a><!--tail-->', '/a', NULL, NULL),
  ('deletexml', '<a><b><x/><x/></b><c/></a>', '//b | //x', NULL, NULL),
  ('deletexml', '<a><b><x/></b><c/></a>', '//x | //b | /a/b/x', NULL, NULL),
  ('deletexml', '<a>  <b/>  </a>', '/a/zz', NULL, NULL),
  ('deletexml', '<?xml version="1.0"?><!--head--><a><b/></a><?pi tail?>', '/a/b', NULL, NULL),
  ('deletexml', '<a><b/></a>', 'count(/a/b)', NULL, NULL),
  -- appendchildxml
  ('appendchildxml', '<a><b/></a>', '/a/b', '<c>1</c>', NULL),
  ('appendchildxml', '<a><b/></a>', '/a', '<c>1</c>', NULL),
  ('appendchildxml', '<a><b/><b>t</b></a>', '//b', '<c/>', NULL),
  ('appendchildxml', '<a><b x="1">t</b></a>', '/a/b/@x | /a/b/text()', '<c/>', NULL),
  ('appendchildxml', '<a><b/></a>', 'b', '<c><d>deep</d></c>', NULL),
  -- updatexml: XML values replace nodes, other values become text content
  ('updatexml', '<a><b>1</b><b>2</b></a>', '/a/b', '<c>x</c>', NULL),
  ('updatexml', '<a><b>1</b><b>2</b></a>', '/a/b', 'plain', NULL),
  ('updatexml', '<a><b>1</b></a>', '/a/b', 'x<y', NULL),
  ('updatexml', '<a><b>1</b></a>', '/a/b', 'AT&T &lt;', NULL),
  ('updatexml', '<a><b>old<i/>tail</b></a>', '/a/b/text()', 'new', NULL),
  ('updatexml', '<a><b id="1"/></a>', '/a/b/@id', 'v&2', NULL),
  ('updatexml', '<a><b id="1"/></a>', '/a/b/@id', '<x/>', NULL),
  ('updatexml', '<a><b/></a>', '/a', '<z>new root</z>', NULL),
  ('updatexml', '<a><b/></a>', '/', '<z/>', NULL),
  ('updatexml', '<a><b><c/></b></a>', '//b | //c', '<n/>', NULL),
  ('updatexml', '<a><b><c/></b></a>', '//b | //c', 'T', NULL),
  ('updatexml', '<a>  <b> 1 </b>  </a>', 'b', '<c>  <d/>  </c>', NULL),
  ('updatexml', '<a><!--note--></a>', '/a/comment()', 'changed', NULL),
  -- insertxmlbefore / insertxmlafter
  ('insertxmlbefore', '<a><b/><c/></a>', '/a/c', '<n/>', NULL),
  ('insertxmlafter', '<a><b/><c/></a>', '/a/b', '<n/>', NULL),
  ('insertxmlafter', '<a><b/><c><b/></c></a>', '//b', '<n>x</n>', NULL),
  ('insertxmlbefore', '<a><b x="1"/></a>', '/a/b/@x', '<n/>', NULL),
  ('insertxmlafter', '<a><b>t</b></a>', 'b/text()', '<n/>', NULL),
  -- insertchildxml: element children and attributes
  ('insertchildxml', '<a><b/></a>', '/a/b', 'n', '<n>1</n>'),
  ('insertchildxml', '<a><b/></a>', '/a', 'n', '<n>1</n>'),
  ('insertchildxml', '<a><b id="old"/><b/></a>', '/a/b', '@id', 'new'),
  ('insertchildxml', '<a><b/></a>', '/a/b', '@v', '<x> & "q"'),
  ('insertchildxml', '<a xmlns:p="urn:p"><b/></a>', '/a/b', 'p:n', '<p:n xmlns:p="urn:p"/>'),
  ('insertchildxml', '<a><b>t</b></a>', '/a/b/text()', 'n', '<n/>'),
  -- insertchildxmlbefore / insertchildxmlafter: the child path joins the path
  ('insertchildxmlbefore', '<a><b><c/><d/></b></a>', '/a/b', 'd', '<n/>'),
  ('insertchildxmlafter', '<a><b><c/><d/></b></a>', '/a/b', 'c', '<n/>'),
  ('insertchildxmlafter', '<a><b><c/><d/></b></a>', '/a', '/b/c', '<n/>'),
  ('insertchildxmlbefore', '<a><b><c/></b><b><c/></b></a>', 'b', 'c', '<n/>'),
  ('insertchildxmlafter', '<a><b/></a>', '/a/b', 'zz', '<n/>');

SELECT fn, xpath, arg1, arg2, run_edit(edits) AS result FROM edits;

-- namespaces with a prefix map
SELECT deletexml('<r xmlns:p="urn:p"><p:x/><x/></r>', '//q:x', ARRAY[['q', 'urn:p']]),
       updatexml('<r xmlns:p="urn:p"><p:x/><x/></r>', '/r/q:x', 'v', ARRAY[['q', 'urn:p']]),
       insertchildxml('<r xmlns="urn:d"><x/></r>', '/d:r/d:x', 'y', '<y/>', ARRAY[['d', 'urn:d']]);

-- the xml type versions return xml
SELECT pg_typeof(deletexml('<a><b/></a>'::xml, '/a/b')), deletexml('<a><b/></a>'::xml, '/a/b'),
       appendchildxml('<a/>'::xml, '/a', '<b/>'::xml),
       insertchildxmlafter('<a><b/></a>'::xml, '/a', 'b', '<c/>'::xml);

-- whitespace is kept by the insertions, dropped by deletexml and updatexml
SELECT insertxmlafter(E'<a>\n  <b/>\n</a>', '/a/b', '<c/>') AS kept,
       deletexml(E'<a>\n  <b/>\n  <c/>\n</a>', '/a/b') AS dropped;

DROP FUNCTION run_edit(edits);
DROP TABLE edits;
