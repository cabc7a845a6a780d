/* contrib/server/test_hooks/quorlen_hook_test--1.0.sql */

\echo Use "CREATE EXTENSION quorlen_hook_test" to load this file. \quit

-- The calls recorded in this session since the last call, one per row.
CREATE FUNCTION quorlen_hook_test_calls()
RETURNS SETOF text
AS 'MODULE_PATHNAME', 'quorlen_hook_test_calls'
LANGUAGE C VOLATILE STRICT;

-- Writes a key record of one of the server's key resource managers.
CREATE FUNCTION quorlen_hook_test_key_record(rmgr int, info int, data bytea)
RETURNS pg_lsn
AS 'MODULE_PATHNAME', 'quorlen_hook_test_key_record'
LANGUAGE C VOLATILE STRICT;

-- Counts of pages enciphered and deciphered by this process, and whether
-- the server called the binding hook in it.
CREATE FUNCTION quorlen_hook_test_page_calls(OUT enciphered bigint, OUT deciphered bigint,
                                             OUT bound boolean)
AS 'MODULE_PATHNAME', 'quorlen_hook_test_page_calls'
LANGUAGE C VOLATILE STRICT;
