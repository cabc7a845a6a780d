/* contrib/host/quorlen_host--1.0.sql */

\echo Use "CREATE EXTENSION quorlen_host" to load this file. \quit

CREATE FUNCTION quorlen_host_is_security_admin()
RETURNS boolean
AS 'MODULE_PATHNAME', 'quorlen_host_is_security_admin'
LANGUAGE C STABLE STRICT PARALLEL SAFE;

CREATE FUNCTION quorlen_host_preloaded()
RETURNS boolean
AS 'MODULE_PATHNAME', 'quorlen_host_preloaded'
LANGUAGE C STABLE STRICT PARALLEL SAFE;
