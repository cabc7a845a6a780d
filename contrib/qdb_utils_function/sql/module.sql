-- The extension installs and declares every function of the library.
CREATE EXTENSION qdb_utils_function;

SELECT p.proname, pg_get_function_identity_arguments(p.oid) AS args,
       pg_get_function_result(p.oid) AS result, p.prokind, p.proisstrict
FROM pg_proc p
JOIN pg_depend d ON d.classid = 'pg_proc'::regclass AND d.objid = p.oid AND d.deptype = 'e'
JOIN pg_extension e ON e.oid = d.refobjid AND e.extname = 'qdb_utils_function'
ORDER BY 1, 2;

SELECT get_build_version();

-- test-only driver of the module entry points
CREATE FUNCTION qdb_test_hook_state() RETURNS text
  AS '$libdir/qdb_utils_test_shim', 'qdb_test_hook_state' LANGUAGE C;
CREATE FUNCTION qdb_test_fini() RETURNS text
  AS '$libdir/qdb_utils_test_shim', 'qdb_test_fini' LANGUAGE C;
CREATE FUNCTION qdb_test_run_hook() RETURNS int
  AS '$libdir/qdb_utils_test_shim', 'qdb_test_run_hook' LANGUAGE C;
CREATE FUNCTION qdb_test_transfn_outside_aggregate() RETURNS text
  AS '$libdir/qdb_utils_test_shim', 'qdb_test_transfn_outside_aggregate' LANGUAGE C;
