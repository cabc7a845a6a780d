-- Hostile XML: memory and time stay bounded, results stay well-formed.
-- peak_rss_kb: the highest resident size this backend has had.
CREATE FUNCTION peak_rss_kb() RETURNS bigint LANGUAGE sql AS $$
  SELECT substring(pg_read_file('/proc/' || pg_backend_pid() || '/status')
                   FROM 'VmHWM:\s*(\d+)')::bigint $$;
-- outcome: the result or the error of a statement, and how long it ran
CREATE FUNCTION outcome(sql text, OUT result text, OUT seconds numeric) LANGUAGE plpgsql AS $$
DECLARE
  t0 timestamptz := clock_timestamp();
BEGIN
  BEGIN
    EXECUTE sql INTO result;
    result := 'ok: ' || coalesce(result, '<NULL>');
  EXCEPTION
    WHEN query_canceled THEN
      result := SQLSTATE || ': ' || SQLERRM;
    WHEN OTHERS THEN
      result := SQLSTATE || ': ' || SQLERRM;
  END;
  seconds := extract(epoch FROM clock_timestamp() - t0);
END $$;

-- a 160 KB document whose one large internal entity is referenced 20,000
-- times, and nested entities that would grow a thousandfold per level:
-- refused while parsing, in a few megabytes and milliseconds
SELECT peak_rss_kb() AS rss_before \gset
SELECT sql, o.result, o.seconds < 2 AS fast FROM (VALUES
  ($$SELECT existsnode('<!DOCTYPE a [<!ENTITY e "' || repeat('x', 100000) || '">]><a>'
                       || repeat('&e;', 20000) || '</a>', '/a[contains(., "y")]')::text$$),
  ($$SELECT extractvalue('<!DOCTYPE a [<!ENTITY a "' || repeat('x', 1000) || '">'
                         '<!ENTITY b "' || repeat('&a;', 1000) || '">'
                         '<!ENTITY c "' || repeat('&b;', 1000) || '">]><a>&c;</a>', '/a')$$),
  ($$SELECT deletexml('<!DOCTYPE a [<!ENTITY % p "<!ENTITY e ''x''>"> %p;]><a>&e;<b/></a>', '/a/b')$$),
  ($$SELECT updatexml('<a/>', '/a', '<!DOCTYPE a [<!ENTITY e "' || repeat('x', 100000) || '">]><a>'
                      || repeat('&e;', 20000) || '</a>') IS NOT NULL$$)
) AS t(sql), LATERAL outcome(sql) AS o;
SELECT peak_rss_kb() - :rss_before < 50 * 1024 AS memory_bounded;

-- an XPath whose cost grows with the cube of the document stops at the
-- evaluation limit, well within a second on this document
SELECT result, seconds < 1 AS within_a_second
FROM outcome($$SELECT existsnode('<a>' || repeat('<b/>', 400) || '</a>',
                                 '//*[count(//*[count(//*) > 0]) > 0]')::text$$);

-- a statement time-out and a cancel take effect between evaluations that
-- each stay below the limit
SET statement_timeout = '1s';
SELECT result, seconds < 3 AS stopped_in_time FROM outcome($$
  SELECT count(*) FROM generate_series(1, 200) AS g
  WHERE existsnode('<a n="' || g || '">' || repeat('<b/>', 200) || '</a>',
                   '//*[count(//*[count(//*) > 0]) > 0]')$$);
RESET statement_timeout;

-- DTDs without entities go; what remains reads back as xml
SELECT r, r::xml IS DOCUMENT AS well_formed FROM (VALUES
  (deletexml('<!DOCTYPE a [<!ELEMENT a ANY><!ATTLIST a x CDATA "d">]><a>&amp;&#65;<b/></a>', '/a/b')),
  (updatexml('<a><b/></a>', '/a/b', '<!DOCTYPE x [<!ENTITY e "v">]><x>&e;</x>')),
  (updatexml('<a><b/></a>', '/a/b', 'x < y & z')),
  (insertchildxml('<a/>', '/a', '@x', '"<&>"')),
  (appendchildxml('<a/>', '/a', '<c>&lt;&#x263A;</c>'))
) AS t(r);

-- the root element stays the only one: no replacing or inserting beside it
-- (try: the value of a statement, or its error; also used by the nls_sort suite)
CREATE FUNCTION try(sql text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  result text;
BEGIN
  EXECUTE sql INTO result;
  RETURN 'ok: ' || coalesce(result, '<NULL>');
EXCEPTION WHEN OTHERS THEN
  RETURN SQLSTATE || ': ' || SQLERRM;
END $$;
SELECT sql, try(sql) FROM (VALUES
  ($$SELECT updatexml('<!--c--><a/>', '/comment()', '<x/>')$$),
  ($$SELECT updatexml('<a/><?p i?>', '/processing-instruction()', '<x/>')$$),
  ($$SELECT insertxmlbefore('<!--c--><a/>', '/comment()', '<x/>')$$),
  ($$SELECT insertxmlafter('<a/><!--c-->', '/comment()', '<x/>')$$),
  ($$SELECT insertchildxmlafter('<a/><!--c-->', '/', 'comment()', '<x/>')$$),
  -- inside the root element they are fine, and text content is no element
  ($$SELECT updatexml('<a><!--c--></a>', '/a/comment()', '<x/>')$$),
  ($$SELECT insertxmlafter('<a><?p i?></a>', '/a/processing-instruction()', '<x/>')$$),
  ($$SELECT updatexml('<a/><!--c-->', '/comment()', 'new text')$$)
) AS t(sql);

-- a comment or processing instruction cannot take a value that would end
-- it early: no text value adds markup, and what is accepted reads back
SELECT sql, try(sql) FROM (VALUES
  ($$SELECT updatexml('<r><!--c--></r>'::xml, '/r/comment()', 'a--b')::text$$),
  ($$SELECT updatexml('<r><!--c--></r>', '/r/comment()', '--><x/><!--')$$),
  ($$SELECT updatexml('<r><!--c--></r>', '/r/comment()', 'ends-')$$),
  ($$SELECT updatexml('<r><?p i?></r>', '/r/processing-instruction()', 'a?>b')$$),
  ($$SELECT updatexml('<r><?p i?></r>', '/r/processing-instruction()', '?><x/><?q ')$$),
  ($$SELECT updatexml('<r><!--c--></r>', '/r/comment()', 'a-b -> c')$$),
  ($$SELECT updatexml('<r><?p i?></r>', '/r/processing-instruction()', 'a?b >c')$$)
) AS t(sql);
SELECT r, r::xml IS DOCUMENT AS well_formed, existsnode(r, '//x') AS added_element FROM (VALUES
  (updatexml('<r><!--c--></r>', '/r/comment()', '- a-b -> c')),
  (updatexml('<r><?p i?></r>', '/r/processing-instruction()', 'a?b >c')),
  (updatexml('<r><![CDATA[c]]></r>', '/r/text()', ']]><x/><![CDATA[')),
  (updatexml('<r>t</r>', '/r/text()', '</r><x/><r>')),
  (updatexml('<r a="1"/>', '/r/@a', '"/><x a="'))
) AS t(r);

-- an edit whose result could not be returned as a value (1 GB) is refused
-- before any copy is made: libxml2's copies take many times their text,
-- outside the server's memory accounting
SELECT peak_rss_kb() AS rss_before \gset
CREATE TEMP TABLE wide AS
  SELECT '<r>' || repeat('<i/>', 200000) || '</r>' AS doc,
         '<c>' || repeat('<d/>', 700) || '</c>' AS child,
         repeat('v', 6000) AS long_value,
         '<r>' || repeat('<i>t</i>', 200000) || '</r>' AS texts,
         '<c>' || repeat('<d/>', 500) || '</c>' AS many_nodes;
SELECT fn, o.result FROM wide, LATERAL (VALUES
  ('appendchildxml', $$SELECT length(appendchildxml(doc, '//i', child)) FROM wide$$),
  ('insertchildxml', $$SELECT length(insertchildxml(doc, '//i', 'c', child)) FROM wide$$),
  ('insertchildxml @', $$SELECT length(insertchildxml(doc, '//i', '@a', long_value)) FROM wide$$),
  ('insertxmlbefore', $$SELECT length(insertxmlbefore(doc, '//i', child)) FROM wide$$),
  ('insertxmlafter', $$SELECT length(insertxmlafter(doc, '//i', child)) FROM wide$$),
  ('insertchildxmlbefore', $$SELECT length(insertchildxmlbefore('<q>' || doc || '</q>', '/q', 'r/i', child)) FROM wide$$),
  ('insertchildxmlafter', $$SELECT length(insertchildxmlafter('<q>' || doc || '</q>', '/q', 'r/i', child)) FROM wide$$),
  ('updatexml', $$SELECT length(updatexml(doc, '//i', child)) FROM wide$$),
  ('updatexml text', $$SELECT length(updatexml(doc, '//i', long_value)) FROM wide$$),
  ('updatexml text()', $$SELECT length(updatexml(texts, '//i/text()', long_value)) FROM wide$$),
  -- results under 1 GB whose copies are so many nodes that libxml2 would
  -- take over 10 GB for them
  ('insertxmlbefore nodes', $$SELECT length(insertxmlbefore(doc, '//i', many_nodes)) FROM wide$$),
  ('insertxmlafter nodes', $$SELECT length(insertxmlafter(doc, '//i', many_nodes)) FROM wide$$),
  ('updatexml nodes', $$SELECT length(updatexml(doc, '//i', many_nodes)) FROM wide$$)
) AS t(fn, sql), LATERAL outcome(sql) AS o;
SELECT peak_rss_kb() - :rss_before < 200 * 1024 AS memory_bounded;
-- the same edits with a smaller value still work
SELECT length(appendchildxml(doc, '//i', '<c><d/></c>')) AS appended,
       length(insertchildxml(doc, '//i', '@a', 'v')) AS attributes,
       length(updatexml(doc, '//i', 'vv')) AS updated
FROM wide;
DROP TABLE wide;

-- attribute prefixes must be bound at the element
SELECT sql, try(sql) FROM (VALUES
  ($$SELECT insertchildxml('<a/>', '/a', '@p:x', 'v')$$),
  ($$SELECT insertchildxml('<a xmlns:q="urn:q"/>', '/a', '@p:x', 'v')$$),
  ($$SELECT insertchildxml('<a/>', '/a', '@xmlns:p', 'urn:p')$$),
  ($$SELECT insertchildxml('<r xmlns:p="urn:p"><a/></r>', '/r/a', '@p:x', 'v')$$),
  ($$SELECT insertchildxml('<a xmlns:p="urn:p" p:x="old"/>', '/a', '@p:x', 'new')$$),
  ($$SELECT insertchildxml('<a/>', '/a', '@xml:lang', 'zh')$$)
) AS t(sql);

-- wm_concat runs in parallel plans (workers send their rows), with the same
-- values as a plain run
CREATE TABLE par AS SELECT i % 7 AS g, md5(i::text) AS v FROM generate_series(1, 60000) AS i;
ANALYZE par;
SET parallel_setup_cost = 0;
SET parallel_tuple_cost = 0;
SET min_parallel_table_scan_size = 0;
SET max_parallel_workers_per_gather = 2;
EXPLAIN (COSTS OFF) SELECT g, wm_concat(v) FROM par GROUP BY g;
SELECT count(*) AS groups,
       bool_and(parts = expected) AS same_values
FROM (SELECT g, (SELECT array_agg(x ORDER BY x) FROM unnest(string_to_array(wm_concat(v), ',')) AS x) AS parts
      FROM par GROUP BY g) AS p
JOIN (SELECT g, array_agg(v ORDER BY v) AS expected FROM par GROUP BY g) AS e USING (g);
SELECT length(wm_concat(v)) = 60000 * 33 - 1 AS one_comma_between FROM par;
RESET parallel_setup_cost;
RESET parallel_tuple_cost;
RESET min_parallel_table_scan_size;
RESET max_parallel_workers_per_gather;

DROP TABLE par;
-- a value with a character XML cannot hold (the C0 controls but tab, line
-- feed and carriage return; U+FFFE and U+FFFF) is refused wherever an edit
-- puts it, so that no result is a value the xml type (and the restore of a
-- dump) refuses; every other character is kept and reads back as xml
CREATE TEMP TABLE edit_places (place text, sql text);
INSERT INTO edit_places VALUES
  ('element text', $$SELECT updatexml('<r><e/></r>', '/r/e', %L)$$),
  ('text node', $$SELECT updatexml('<r>t</r>', '/r/text()', %L)$$),
  ('CDATA section', $$SELECT updatexml('<r><![CDATA[c]]></r>', '/r/text()', %L)$$),
  ('attribute', $$SELECT updatexml('<r a="1"/>', '/r/@a', %L)$$),
  ('new attribute', $$SELECT insertchildxml('<r><e/></r>', '/r/e', '@a', %L)$$),
  ('comment', $$SELECT updatexml('<r><!--c--></r>', '/r/comment()', %L)$$),
  ('processing instruction', $$SELECT updatexml('<r><?p i?></r>', '/r/processing-instruction()', %L)$$);
CREATE TEMP TABLE edit_chars (ch text, xml_char boolean);
INSERT INTO edit_chars VALUES
  (E'\x01', false), (E'\x08', false), (E'\x0B', false), (E'\x0C', false),
  (E'\x1F', false), (E'\uFFFE', false), (E'\uFFFF', false),
  (E'\t', true), (E'\n', true), (E'\r', true), (E'\x7F', true), (E'\u0085', true),
  (E'\uD7FF', true), (E'\uE000', true), (E'\uFFFD', true), (E'\U00010000', true),
  (E'\U0010FFFF', true);
SELECT p.place, c.xml_char,
       string_agg(DISTINCT try(format('SELECT (%s)::xml IS DOCUMENT', format(p.sql, '中' || c.ch || '文'))), ' | ') AS outcomes
FROM edit_places p, edit_chars c
GROUP BY 1, 2 ORDER BY 1, 2;
-- the character is named
SELECT updatexml('<r/>'::xml, '/r', E'a\x01b');
SELECT insertchildxml('<r/>', '/r', '@a', E'a\uFFFFb');
SELECT updatexml('<r><!--c--></r>', '/r/comment()', E'\x1B[0m');
-- a value that is XML may not smuggle such a character in either
SELECT updatexml('<r><e/></r>', '/r/e', '<x>&#1;</x>')::xml;
-- nothing is refused where the value goes nowhere
SELECT insertchildxml('<r/>', '/r/none', '@a', E'a\x01b');
DROP TABLE edit_places, edit_chars;
-- in SQL_ASCII the bytes pass unconverted once they are found to be UTF-8
-- (a lone byte or a surrogate is not); in LATIN1 every character converts
SELECT current_database() AS regdb \gset
CREATE DATABASE regress_xml_ascii TEMPLATE template0 ENCODING 'SQL_ASCII' LOCALE 'C';
CREATE DATABASE regress_xml_latin1 TEMPLATE template0 ENCODING 'LATIN1' LOCALE 'C';
\c regress_xml_ascii
CREATE EXTENSION qdb_utils_function;
SELECT updatexml('<r/>', '/r', E'a\xFFb');
SELECT updatexml('<r a="1"/>', '/r/@a', E'a\xED\xA0\x80b');
SELECT updatexml('<r/>', '/r', E'a\x02b');
SELECT updatexml('<r/>', '/r', E'\xE4\xB8\xAD\xE6\x96\x87') AS utf8_bytes_pass;
\c regress_xml_latin1
CREATE EXTENSION qdb_utils_function;
SELECT updatexml('<r/>', '/r', E'a\x02b');
SELECT updatexml('<r/>', '/r', E'\xE9\x85') = E'<r>\xE9\x85</r>' AS latin1_kept;
\c :regdb
DROP DATABASE regress_xml_ascii;
DROP DATABASE regress_xml_latin1;

-- the value limit counts a text value as libxml2 writes it: <, > and & as
-- references of 4 or 5 bytes, in an attribute also ", tab, line feed and
-- carriage return (5 or 6); the estimate in the detail is that length
SET qdb_utils_function.max_xml_edit_memory = '16GB';
SELECT peak_rss_kb() AS rss_before \gset
SELECT length(updatexml('<r>' || repeat('<i/>', 100000) || '</r>', '/r/i', repeat('&', 3000)));
SELECT length(updatexml('<r>' || repeat('<i/>', 90000) || '</r>', '/r/i', repeat('<>', 1500)));
SELECT length(insertchildxml('<r>' || repeat('<i/>', 60000) || '</r>', '/r/i', '@a', repeat('"', 3000)));
SELECT length(updatexml('<r>' || repeat('<i a=""/>', 100000) || '</r>', '/r/i/@a', repeat(E'\t\n', 1500)));
SELECT length(updatexml('<r>' || repeat('<i>t</i>', 80000) || '</r>', '/r/i/text()', repeat(E'\r', 3000)));
SELECT peak_rss_kb() - :rss_before < 200 * 1024 AS memory_bounded;
-- under the limits such values are written as before
SELECT length(updatexml('<r>' || repeat('<i/>', 10) || '</r>', '/r/i', '<&>"')) AS text_length,
       length(insertchildxml('<r>' || repeat('<i/>', 10) || '</r>', '/r/i', '@a', E'<&>"\t\n\r')) AS attribute_length;
RESET qdb_utils_function.max_xml_edit_memory;

-- what one edit may build is bounded by qdb_utils_function.max_xml_edit_memory
-- (256 MB unless a superuser sets otherwise), refused before any copy
SHOW qdb_utils_function.max_xml_edit_memory;
SELECT peak_rss_kb() AS rss_before \gset
SELECT length(appendchildxml('<r>' || repeat('<i/>', 200000) || '</r>', '//i', '<c>' || repeat('<d/>', 50) || '</c>'));
SELECT length(appendchildxml('<r>' || repeat('<i/>', 200000) || '</r>', '//i', '<c>' || repeat('<d/>', 85) || '</c>'));
SELECT length(updatexml('<r>' || repeat('<i/>', 20000) || '</r>', '/r/i', repeat('<', 3000)));
SELECT peak_rss_kb() - :rss_before < 200 * 1024 AS memory_bounded;
SET qdb_utils_function.max_xml_edit_memory = '1MB';
SELECT length(appendchildxml('<r>' || repeat('<i/>', 2000) || '</r>', '//i', '<c><d/></c>'));
RESET qdb_utils_function.max_xml_edit_memory;
SELECT length(appendchildxml('<r>' || repeat('<i/>', 2000) || '</r>', '//i', '<c><d/></c>'));
CREATE ROLE regress_xml_user;
SET ROLE regress_xml_user;
SET qdb_utils_function.max_xml_edit_memory = '4GB';
RESET ROLE;
DROP ROLE regress_xml_user;

-- string work counts against the evaluation limit: a predicate that builds
-- the string value of the whole document for every node, and a concat of
-- many such strings, stop at the limit at once, in little memory
SELECT peak_rss_kb() AS rss_before \gset
SELECT sql, o.result, o.seconds < 10 AS stopped FROM (VALUES
  ($$SELECT existsnode('<r>' || repeat('<i>xxxxxxxxxx</i>', 40000) || '</r>',
                       'count(//i[string-length(string(/r)) > 0]) > 0')::text$$),
  ($$SELECT existsnode('<r>' || repeat('<i>xxxxxxxxxx</i>', 80000) || '</r>',
                       'count(//i[string-length(string(/r)) > 0]) > 0')::text$$),
  ($$SELECT existsnode('<r>' || repeat('<i>xxxxxxxxxx</i>', 60000) || '</r>',
                       'string-length(concat(' || (SELECT string_agg('string(/r)', ',') FROM generate_series(1, 300)) || ')) > 0')::text$$),
  ($$SELECT existsnode('<r>' || repeat('<i>xxxxxxxxxx</i>', 60000) || '</r>',
                       'count(//i[contains(translate(string(/r), "x", "y"), "z")]) > 0')::text$$),
  -- short strings stay well inside it
  ($$SELECT existsnode('<r>' || repeat('<i>xxxxxxxxxx</i>', 1000) || '</r>',
                       'count(//i[string-length(concat(., ., .)) = 30]) = 1000')::text$$)
) AS t(sql), LATERAL outcome(sql) AS o;
SELECT peak_rss_kb() - :rss_before < 200 * 1024 AS memory_bounded;

-- a cancel from another connection ends a statement of long evaluations in
-- a moment, with the server's own error
CREATE EXTENSION dblink;
SELECT dblink_connect('regress_xml_bg', format('host=%s port=%s dbname=%s',
  split_part(current_setting('unix_socket_directories'), ',', 1),
  current_setting('port'), current_database())) AS connected;
SELECT pid AS bgpid FROM dblink('regress_xml_bg', 'SELECT pg_backend_pid()') AS t(pid int) \gset
SELECT dblink_send_query('regress_xml_bg', $$
  SELECT count(*) FROM generate_series(1, 100000) AS g
  WHERE existsnode('<a n="' || g || '">' || repeat('<b/>', 200) || '</a>',
                   '//*[count(//*[count(//*) > 0]) > 0]')$$) AS sent;
CREATE FUNCTION wait_active(p int) RETURNS boolean LANGUAGE plpgsql AS $$
BEGIN
  FOR i IN 1 .. 6000 LOOP
    IF EXISTS (SELECT FROM pg_stat_activity WHERE pid = p AND state = 'active'
               AND query LIKE '%existsnode%') THEN
      RETURN true;
    END IF;
    PERFORM pg_sleep(0.01);
  END LOOP;
  RETURN false;
END $$;
SELECT wait_active(:bgpid) AS running;
SELECT clock_timestamp() AS t0 \gset
SELECT pg_cancel_backend(:bgpid) AS cancelled;
SELECT * FROM dblink_get_result('regress_xml_bg') AS t(n bigint);
SELECT extract(epoch FROM clock_timestamp() - :'t0') < 30 AS ended_in_time;
SELECT dblink_disconnect('regress_xml_bg');
DROP FUNCTION wait_active(int);
DROP EXTENSION dblink;

DROP FUNCTION peak_rss_kb(), outcome(text);
