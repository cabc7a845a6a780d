--
-- Binding the cipher library: load failures, missing entry points, and the
-- statuses a library reports, each with its message and detail.
--
\getenv abs_srcdir PG_ABS_SRCDIR
\set libdir :abs_srcdir '/test/lib/'

CREATE FUNCTION vl_test_init(text, text) RETURNS text
  AS '$libdir/vaultline_test_shim' LANGUAGE C;
CREATE FUNCTION vl_test_bind(text, text) RETURNS text
  AS '$libdir/vaultline_test_shim' LANGUAGE C;
CREATE FUNCTION vl_test_raise(int, text) RETURNS text
  AS '$libdir/vaultline_test_shim' LANGUAGE C STRICT;
CREATE FUNCTION vl_test_hooks() RETURNS text
  AS '$libdir/vaultline_test_shim' LANGUAGE C;
CREATE FUNCTION vl_test_fini() RETURNS text
  AS '$libdir/vaultline_test_shim' LANGUAGE C;
CREATE FUNCTION vl_test_load_funcs(text, bool) RETURNS text
  AS '$libdir/vaultline_test_shim' LANGUAGE C;
CREATE FUNCTION vl_test_close_device() RETURNS text
  AS '$libdir/vaultline_test_shim' LANGUAGE C;
CREATE FUNCTION vl_test_tranches() RETURNS text
  AS '$libdir/vaultline_test_shim' LANGUAGE C;

-- one call, its result or its error
CREATE FUNCTION try_call(fn text, lib text, alg text,
                         OUT result text, OUT state text, OUT message text, OUT detail text)
AS $$
BEGIN
  EXECUTE format('SELECT %I($1, $2)', fn) INTO result USING lib, alg;
EXCEPTION WHEN OTHERS THEN
  GET STACKED DIAGNOSTICS state = RETURNED_SQLSTATE, message = MESSAGE_TEXT,
                          detail = PG_EXCEPTION_DETAIL;
END $$ LANGUAGE plpgsql;

\set VERBOSITY default

-- a complete library starts and binds all fourteen entry points
SELECT vl_test_init(:'libdir' || 'complete.so', 'SM4');
SELECT vl_test_bind(:'libdir' || 'complete.so', 'SM4');

-- a wrong path: at start, and when binding
SELECT vl_test_init(:'libdir' || 'no_such_library.so', 'SM4');
SELECT vl_test_bind(:'libdir' || 'no_such_library.so', 'SM4');
SELECT vl_test_init('', 'SM4');

-- each entry point missing in turn: start-up needs only DcryptInit,
-- binding needs all of them
SELECT n AS missing, i.result AS at_start, i.state, i.message, i.detail,
       b.state AS bind_state, b.message AS bind_message, b.detail AS bind_detail
  FROM unnest(ARRAY['DcryptInit', 'DcryptLoadFuncs', 'DcryptOpenEncryptDevice',
                    'DcryptClose', 'DcryptGenKey', 'DcryptGetKey',
                    'DcryptGetMaxBlockData', 'DcryptReadKey', 'DcryptLoadKey',
                    'DcryptECItem', 'DcryptDEItem', 'DcryptECBlock',
                    'DcryptDEBlock', 'DcryptClean']) WITH ORDINALITY AS t(n, pos),
       LATERAL try_call('vl_test_init', :'libdir' || 'without_' || n || '.so', 'SM4') AS i,
       LATERAL try_call('vl_test_bind', :'libdir' || 'without_' || n || '.so', 'SM4') AS b
 ORDER BY pos;

-- every status a library can answer, from DcryptInit and from DcryptLoadFuncs
SELECT s AS status, i.result, i.state, i.message, i.detail,
       b.result AS bind_result, b.message AS bind_message
  FROM generate_series(-1, 16) AS s,
       LATERAL try_call('vl_test_init', :'libdir' || 'complete.so', 'status:' || s) AS i,
       LATERAL try_call('vl_test_bind', :'libdir' || 'complete.so', 'status:' || s) AS b
 ORDER BY s;
SELECT vl_test_raise(-7, 'ignored');
SELECT vl_test_raise(1000, '');

-- a library that fills its whole message buffer: no more than 1024 bytes
-- of it are read
DO $$
DECLARE
  d text;
BEGIN
  PERFORM vl_test_raise(4, repeat('m', 3000));
EXCEPTION WHEN OTHERS THEN
  GET STACKED DIAGNOSTICS d = PG_EXCEPTION_DETAIL;
  RAISE NOTICE 'detail of % bytes', length(d);
END $$;

-- the project's cipher library, installed beside the module: binding
-- before its start-up is refused by the library itself; after it, the
-- binding hook binds all fourteen and the device-close hook closes it;
-- RC4 does not start, a device name starts (devices answer later)
SELECT setting || '/vaultline_cipher.so' AS cipherlib FROM pg_config WHERE name = 'PKGLIBDIR' \gset
SELECT vl_test_load_funcs(:'cipherlib', true);
SELECT vl_test_init(:'cipherlib', 'SM4');
SELECT vl_test_load_funcs(:'cipherlib', false);
SELECT vl_test_close_device();
SELECT vl_test_init(:'cipherlib', 'RC4');
SELECT vl_test_load_funcs(:'cipherlib', false);
SELECT vl_test_init(:'cipherlib', 'olym');
SELECT vl_test_load_funcs(:'cipherlib', false);
SELECT vl_test_load_funcs('', true);

-- the lock tranches requested through the shared-memory request hook
SELECT vl_test_tranches();

-- the hook variables of the server: filled at load, all released by _PG_fini
SELECT vl_test_hooks();
SELECT vl_test_fini();
-- the session goes on with the saved utility hook
CREATE TABLE after_fini (a int);
DROP TABLE after_fini;
