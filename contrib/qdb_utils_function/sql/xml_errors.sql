-- Errors of the XML functions, with their SQLSTATEs; NULL arguments.
CREATE FUNCTION try(sql text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  result text;
  detail text;
BEGIN
  EXECUTE sql INTO result;
  RETURN 'ok: ' || coalesce(result, '<NULL>');
EXCEPTION WHEN OTHERS THEN
  GET STACKED DIAGNOSTICS detail = PG_EXCEPTION_DETAIL;
  RETURN SQLSTATE || ': ' || SQLERRM ||
         CASE WHEN detail <> '' THEN ' [detail]' ELSE '' END;
END $$;

SELECT sql, try(sql) FROM (VALUES
  -- malformed documents, in every function
  ($$SELECT extractvalue('<a>', '/a')$$),
  ($$SELECT existsnode('<a><b></a>', '/a')::text$$),
  ($$SELECT deletexml('not xml', '/a')$$),
  ($$SELECT appendchildxml('<a/><b/>', '/a', '<c/>')$$),
  ($$SELECT updatexml('', '/a', 'v')$$),
  ($$SELECT insertxmlbefore('<a', '/a/b', '<c/>')$$),
  ($$SELECT insertxmlafter('<a x=1/>', '/a/b', '<c/>')$$),
  ($$SELECT insertchildxml('<a>&undefined;</a>', '/a', 'c', '<c/>')$$),
  ($$SELECT insertchildxmlbefore('<a></b>', '/a', 'b', '<c/>')$$),
  ($$SELECT insertchildxmlafter('<1a/>', '/a', 'b', '<c/>')$$),
  -- malformed values and child documents
  ($$SELECT appendchildxml('<a/>', '/a', '<c>')$$),
  ($$SELECT insertxmlbefore('<a><b/></a>', '/a/b', 'plain text')$$),
  ($$SELECT insertchildxml('<a/>', '/a', 'c', '<c')$$),
  -- malformed and failing XPath
  ($$SELECT extractvalue('<a/>', '/a[')$$),
  ($$SELECT existsnode('<a/>', '///')::text$$),
  ($$SELECT deletexml('<a/>', '/a[')$$),
  ($$SELECT updatexml('<a/>', '/a)', 'v')$$),
  ($$SELECT extractvalue('<a/>', 'count(/a)')$$),
  ($$SELECT extractvalue('<a/>', '/q:a')$$),
  ($$SELECT deletexml('<a/>', '/q:a')$$),
  ($$SELECT insertchildxmlafter('<a><b/></a>', '/a', 'b[', '<c/>')$$),
  -- empty expressions
  ($$SELECT extractvalue('<a/>', '')$$),
  ($$SELECT existsnode('<a/>', '')::text$$),
  ($$SELECT deletexml('<a/>', '')$$),
  ($$SELECT appendchildxml('<a/>', '/a', '')$$),
  ($$SELECT updatexml('<a/>', '/a', '')$$),
  ($$SELECT insertxmlafter('<a><b/></a>', '/a/b', '')$$),
  ($$SELECT insertchildxml('<a/>', '/a', 'c', '')$$),
  ($$SELECT insertchildxmlbefore('<a><b/></a>', '/a', '', '<c/>')$$),
  ($$SELECT insertchildxmlafter('<a><b/></a>', '/a', '', '<c/>')$$),
  -- namespace maps
  ($$SELECT extractvalue('<a/>', '/a', ARRAY['p', 'urn:p'])$$),
  ($$SELECT deletexml('<a/>', '/a', ARRAY[['p', 'urn:p', 'x']])$$),
  ($$SELECT existsnode('<a/>', '/a', ARRAY[[['p', 'urn:p']]])::text$$),
  ($$SELECT updatexml('<a/>', '/a', 'v', ARRAY[['p', NULL]])$$),
  ($$SELECT insertxmlafter('<a><b/></a>', '/a/b', '<c/>', ARRAY[[NULL, 'urn:p']])$$),
  -- operations a selected node does not support
  ($$SELECT deletexml('<a/>', '/')$$),
  ($$SELECT appendchildxml('<a/>', '/', '<c/>')$$),
  ($$SELECT insertxmlbefore('<a><b/></a>', '/a', '<c/>')$$),
  ($$SELECT insertxmlafter('<a><b/></a>', '.', '<c/>')$$),
  ($$SELECT insertxmlafter('<a><b/></a>', '/', '<c/>')$$),
  ($$SELECT insertchildxml('<a/>', '/', 'c', '<c/>')$$),
  ($$SELECT insertchildxmlbefore('<a><b/></a>', '/a/b', '..', '<c/>')$$),
  ($$SELECT insertchildxml('<a><b/></a>', '/a/b', 'n', '<m/>')$$),
  ($$SELECT insertchildxml('<a><b/></a>', '/a/b', '@1x', 'v')$$),
  ($$SELECT extractvalue('<a><b>1</b><b>2</b></a>', '/a/b')$$),
  ($$SELECT extractvalue('<a><b><c/></b></a>', '/a/b')$$),
  ($$SELECT extractvalue('<a><b>x<c/></b></a>', '/a/b')$$)
) AS t(sql);

-- after all those errors libxml2 and the server are in order
SELECT extractvalue('<a><b>fine</b></a>', 'b'), deletexml('<a><b/></a>', 'b');

-- no entity is substituted and no external entity or DTD is read; a
-- document that declares or refers to an entity is refused, and a value
-- that does is plain text to updatexml
SELECT sql, try(sql) FROM (VALUES
  ($$SELECT deletexml('<!DOCTYPE a [<!ENTITY e "expanded">]><a>&e;<b/></a>', '/a/b')$$),
  ($$SELECT deletexml('<!DOCTYPE a [<!ENTITY e SYSTEM "file:///etc/passwd">]><a>&e;<b/></a>', '/a/b')$$),
  ($$SELECT existsnode('<!DOCTYPE a [<!ENTITY e SYSTEM "file:///etc/passwd">]><a>&e;</a>',
                       '/a[contains(., "root")]')::text$$),
  ($$SELECT extractvalue('<!DOCTYPE a SYSTEM "file:///nonexistent/x.dtd"><a>1</a>', '/a')$$),
  ($$SELECT updatexml('<a><b/></a>', '/a/b', '<!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]><x>&e;</x>')$$)
) AS t(sql);

-- STRICT: any NULL argument gives NULL
SELECT extractvalue(NULL, '/a') IS NULL AS e1, extractvalue('<a/>', NULL) IS NULL AS e2,
       extractvalue('<a/>', '/a', NULL) IS NULL AS e3,
       existsnode(NULL, '/a') IS NULL AS x1, existsnode('<a/>', NULL) IS NULL AS x2,
       deletexml(NULL, '/a') IS NULL AS d1, deletexml('<a/>', NULL) IS NULL AS d2,
       appendchildxml(NULL, '/a', '<b/>') IS NULL AS a1, appendchildxml('<a/>', '/a', NULL) IS NULL AS a2,
       updatexml('<a/>', NULL, 'v') IS NULL AS u1, updatexml('<a/>', '/a', NULL) IS NULL AS u2,
       insertxmlbefore('<a/>', '/a', NULL) IS NULL AS i1, insertxmlafter(NULL, '/a', '<b/>') IS NULL AS i2,
       insertchildxml('<a/>', '/a', NULL, '<b/>') IS NULL AS c1,
       insertchildxmlbefore('<a/>', '/a', 'b', NULL) IS NULL AS c2,
       insertchildxmlafter('<a/>', NULL, 'b', '<b/>') IS NULL AS c3;

DROP FUNCTION try(text);
