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
DROP FUNCTION peak_rss_kb(), outcome(text);
