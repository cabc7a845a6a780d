/* contrib/qdb_utils_function/qdb_utils_function--1.0.sql */

\echo Use "CREATE EXTENSION qdb_utils_function" to load this file. \quit

-- Scalar functions

CREATE FUNCTION varchar_larger(varchar, varchar)
RETURNS varchar
AS 'MODULE_PATHNAME', 'varchar_larger'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION varchar_smaller(varchar, varchar)
RETURNS varchar
AS 'MODULE_PATHNAME', 'varchar_smaller'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

-- NULL is an answer here (true), so the function is not strict.
CREATE FUNCTION ora_lnnvl(boolean)
RETURNS boolean
AS 'MODULE_PATHNAME', 'ora_lnnvl'
LANGUAGE C IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION get_build_version()
RETURNS text
AS 'MODULE_PATHNAME', 'get_build_version'
LANGUAGE C IMMUTABLE PARALLEL SAFE;

-- String aggregate: the non-NULL values of a group joined by ",".  Like
-- string_agg it is parallel safe without partial states: in a parallel
-- plan the workers send their rows and the group is joined in one
-- process.  (Partial states would carry every byte of the group too, but
-- whole, at the end of the scan, through a queue much smaller than they
-- are, which made a parallel plan twice as slow as string_agg's.)

CREATE FUNCTION qdb_wm_concat_transfn(internal, text)
RETURNS internal
AS 'MODULE_PATHNAME', 'qdb_wm_concat_transfn'
LANGUAGE C IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION qdb_listagg_finalfn(internal)
RETURNS text
AS 'MODULE_PATHNAME', 'qdb_listagg_finalfn'
LANGUAGE C IMMUTABLE PARALLEL SAFE;

CREATE AGGREGATE wm_concat(text) (
	SFUNC = qdb_wm_concat_transfn,
	STYPE = internal,
	FINALFUNC = qdb_listagg_finalfn,
	PARALLEL = SAFE
);

-- National-language sort key: nls_sort(text, 'nls_sort = schinese_pinyin_m')
-- and the stroke and radical orders; a byte string to order by.
CREATE FUNCTION nls_sort(text, text)
RETURNS bytea
AS 'MODULE_PATHNAME', 'nls_sort'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

-- PIVOT and UNPIVOT: the server's parser turns the clause after a FROM
-- item into a call of pivot_impl or unpivot_impl with the clause node's
-- text (and a sub-select source's text); the parse hook gives the call its
-- column definition list.
CREATE FUNCTION pivot_impl(clause text)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'pivot_impl'
LANGUAGE C STRICT;

CREATE FUNCTION pivot_impl(clause text, source text)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'pivot_impl'
LANGUAGE C STRICT;

-- The forms the parse hook calls: the source relation and the aggregate
-- bound when the clause is parsed, passed by oid (a view over the clause
-- depends on them, as on what any other view reads).
CREATE FUNCTION pivot_impl(clause text, source regclass, aggregate regprocedure)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'pivot_impl'
LANGUAGE C STRICT;

CREATE FUNCTION pivot_impl(clause text, source text, aggregate regprocedure)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'pivot_impl'
LANGUAGE C STRICT;

CREATE FUNCTION unpivot_impl(clause text, source regclass)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'unpivot_impl'
LANGUAGE C STRICT;

CREATE FUNCTION unpivot_impl(clause text)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'unpivot_impl'
LANGUAGE C STRICT;

CREATE FUNCTION unpivot_impl(clause text, source text)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'unpivot_impl'
LANGUAGE C STRICT;

-- The forms the parse hook writes: the source's columns passed as a
-- sub-select that the parser binds by column number (a view over the
-- clause depends on each column, as on any column it reads).  The planner
-- turns such a call, through pivot_impl_support, into a call of the forms
-- below with the columns' current names; it never runs as it is.
CREATE FUNCTION pivot_impl_support(internal)
RETURNS internal
AS 'MODULE_PATHNAME', 'pivot_impl_support'
LANGUAGE C STRICT;

CREATE FUNCTION pivot_impl(clause text, source regclass, aggregate regprocedure, columns record)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'pivot_impl'
LANGUAGE C SUPPORT pivot_impl_support;

CREATE FUNCTION pivot_impl(clause text, aggregate regprocedure, columns record)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'pivot_impl'
LANGUAGE C SUPPORT pivot_impl_support;

CREATE FUNCTION unpivot_impl(clause text, source regclass, columns record)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'unpivot_impl'
LANGUAGE C SUPPORT pivot_impl_support;

CREATE FUNCTION unpivot_impl(clause text, columns record)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'unpivot_impl'
LANGUAGE C SUPPORT pivot_impl_support;

CREATE FUNCTION pivot_impl(clause text, source text, aggregate regprocedure, columns text[])
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'pivot_impl'
LANGUAGE C STRICT;

CREATE FUNCTION unpivot_impl(clause text, source text, columns text[])
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'unpivot_impl'
LANGUAGE C STRICT;

-- XML editing by XPath.  Each function takes the document as text or xml;
-- namespaces are an n-by-2 array of prefix and URI, empty for none.

CREATE FUNCTION extractvalue(text, text, text[] DEFAULT '{}')
RETURNS text
AS 'MODULE_PATHNAME', 'extractvalue'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION extractvalue(xml, text, text[] DEFAULT '{}')
RETURNS text
AS 'MODULE_PATHNAME', 'extractvalue'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION existsnode(text, text, text[] DEFAULT '{}')
RETURNS boolean
AS 'MODULE_PATHNAME', 'existsnode'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION existsnode(xml, text, text[] DEFAULT '{}')
RETURNS boolean
AS 'MODULE_PATHNAME', 'existsnode'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION deletexml(text, text, text[] DEFAULT '{}')
RETURNS text
AS 'MODULE_PATHNAME', 'deletexml'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION deletexml(xml, text, text[] DEFAULT '{}')
RETURNS xml
AS 'MODULE_PATHNAME', 'deletexml'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION appendchildxml(text, text, text, text[] DEFAULT '{}')
RETURNS text
AS 'MODULE_PATHNAME', 'appendchildxml'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION appendchildxml(xml, text, xml, text[] DEFAULT '{}')
RETURNS xml
AS 'MODULE_PATHNAME', 'appendchildxml'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION updatexml(text, text, text, text[] DEFAULT '{}')
RETURNS text
AS 'MODULE_PATHNAME', 'updatexml'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION updatexml(xml, text, text, text[] DEFAULT '{}')
RETURNS xml
AS 'MODULE_PATHNAME', 'updatexml'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION insertxmlbefore(text, text, text, text[] DEFAULT '{}')
RETURNS text
AS 'MODULE_PATHNAME', 'insertxmlbefore'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION insertxmlbefore(xml, text, xml, text[] DEFAULT '{}')
RETURNS xml
AS 'MODULE_PATHNAME', 'insertxmlbefore'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION insertxmlafter(text, text, text, text[] DEFAULT '{}')
RETURNS text
AS 'MODULE_PATHNAME', 'insertxmlafter'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION insertxmlafter(xml, text, xml, text[] DEFAULT '{}')
RETURNS xml
AS 'MODULE_PATHNAME', 'insertxmlafter'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION insertchildxml(text, text, text, text, text[] DEFAULT '{}')
RETURNS text
AS 'MODULE_PATHNAME', 'insertchildxml'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION insertchildxml(xml, text, text, text, text[] DEFAULT '{}')
RETURNS xml
AS 'MODULE_PATHNAME', 'insertchildxml'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION insertchildxmlbefore(text, text, text, text, text[] DEFAULT '{}')
RETURNS text
AS 'MODULE_PATHNAME', 'insertchildxmlbefore'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION insertchildxmlbefore(xml, text, text, xml, text[] DEFAULT '{}')
RETURNS xml
AS 'MODULE_PATHNAME', 'insertchildxmlbefore'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION insertchildxmlafter(text, text, text, text, text[] DEFAULT '{}')
RETURNS text
AS 'MODULE_PATHNAME', 'insertchildxmlafter'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION insertchildxmlafter(xml, text, text, xml, text[] DEFAULT '{}')
RETURNS xml
AS 'MODULE_PATHNAME', 'insertchildxmlafter'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
