-- _PG_init chains the range-function hook and _PG_fini restores it.
-- The shim goes first and puts a marker into the hook.
LOAD 'qdb_utils_test_shim';
SELECT qdb_test_hook_state();

-- first use loads the library: its hook replaces the marker
SELECT get_build_version();
SELECT qdb_test_hook_state();

-- a range function that is no PIVOT clause reaches the previous hook once
SELECT qdb_test_run_hook();

-- _PG_fini puts the marker back (the shim then reinstalls the module's hook)
SELECT qdb_test_fini();
SELECT qdb_test_hook_state();
