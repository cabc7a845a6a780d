/* contrib/vaultline/vaultline--1.0.sql */

\echo Use "CREATE EXTENSION vaultline" to load this file. \quit

-- number of tablespace keys (0) or column keys (1)
CREATE FUNCTION scrypt_hashnum(kind integer)
RETURNS integer
AS 'MODULE_PATHNAME', 'Scrypt_hashnum'
LANGUAGE C STRICT VOLATILE;

-- WALLET and MASTER KEY are statements of the server (see the README).

-- Sets up a tablespace key in bootstrap or single-user mode; does nothing
-- under a postmaster.  Returns 0.
CREATE FUNCTION setsysaudtspencrypt(tablespace oid, name text, key text)
RETURNS integer
AS 'MODULE_PATHNAME', 'SetSysaudTspEncrypt'
LANGUAGE C VOLATILE;

REVOKE ALL ON FUNCTION setsysaudtspencrypt(oid, text, text) FROM PUBLIC;

-- Gives a role a key of its own (16 random characters when key is null):
-- with user_level_encrypt.encryptall on, the tables and indexes it creates
-- are enciphered with that key and only it can open them.  The call is
-- kept out of the server log and of pg_stat_activity.
CREATE FUNCTION vaultline_wallet_user_key(role regrole, key text DEFAULT NULL)
RETURNS void
AS 'MODULE_PATHNAME', 'vaultline_wallet_user_key'
LANGUAGE C VOLATILE;

REVOKE ALL ON FUNCTION vaultline_wallet_user_key(regrole, text) FROM PUBLIC;
