-- Module entry: the hooks _PG_init fills and _PG_fini gives back, and the
-- CREATE EXTENSION flag, which no failure leaves set.  The shim goes
-- first and puts a marker into the utility hook.
LOAD 'tagwarden_test_shim';
CREATE FUNCTION tw_test_hooks() RETURNS text
  AS '$libdir/tagwarden_test_shim', 'tw_test_hooks' LANGUAGE C;
CREATE FUNCTION tw_test_fini() RETURNS text
  AS '$libdir/tagwarden_test_shim', 'tw_test_fini' LANGUAGE C;
CREATE FUNCTION tw_test_init_again() RETURNS text
  AS '$libdir/tagwarden_test_shim', 'tw_test_init_again' LANGUAGE C;
CREATE FUNCTION tw_test_create_extension(text, bool) RETURNS bool
  AS '$libdir/tagwarden_test_shim', 'tw_test_create_extension' LANGUAGE C;
CREATE FUNCTION tw_test_state() RETURNS text
  AS '$libdir/tagwarden_test_shim', 'tw_test_state' LANGUAGE C;

-- first use loads tagwarden: its link goes in front of the marker
SELECT tw_test_hooks();
CREATE TEMP TABLE utility_passes (a int);
SELECT tw_test_hooks();

-- _PG_fini gives every hook back; statements still run
SELECT tw_test_fini();
CREATE TEMP TABLE utility_still_passes (a int);
SELECT tw_test_fini();
-- _PG_init again, twice: the hooks return, the chain does not loop, the
-- setting is not defined twice
SELECT tw_test_init_again();
SELECT tw_test_init_again();
CREATE TEMP TABLE utility_passes_again (a int);
SELECT tw_test_hooks();
SHOW tagwarden.enable_mac;

-- while CREATE EXTENSION of tagwarden runs, access control is off
SELECT tw_test_state();
BEGIN;
SELECT tw_test_create_extension('TagWarden', true);
SELECT tw_test_state();
-- another extension leaves the flag; the end of any clears it
SELECT tw_test_create_extension('other', true);
SELECT tw_test_create_extension('other', false);
SELECT tw_test_state();
COMMIT;

-- a failure during the creation clears the flag: the transaction's abort
BEGIN;
SELECT tw_test_create_extension('tagwarden', true);
SELECT 1 / 0;
ROLLBACK;
SELECT tw_test_state();
-- the abort of the sub-transaction the creation ran in
BEGIN;
SAVEPOINT creation;
SELECT tw_test_create_extension('tagwarden', true);
SELECT 1 / 0;
ROLLBACK TO creation;
SELECT tw_test_state();
COMMIT;
-- but not the abort of a sub-transaction inside the creation
BEGIN;
SELECT tw_test_create_extension('tagwarden', true);
SAVEPOINT inside;
SELECT 1 / 0;
ROLLBACK TO inside;
SELECT tw_test_state();
COMMIT;
SELECT tw_test_state();

-- a real CREATE EXTENSION that fails leaves access control working
-- (the extension is dropped only with access control off)
ALTER SYSTEM SET tagwarden.enable_mac = off;
SELECT pg_reload_conf();
SELECT pg_sleep(1);
DROP EXTENSION tagwarden;
ALTER SYSTEM RESET tagwarden.enable_mac;
SELECT pg_reload_conf();
SELECT pg_sleep(1);
SELECT tw_test_state();
CREATE SCHEMA tagwarden;
CREATE EXTENSION tagwarden;
DROP SCHEMA tagwarden;
CREATE EXTENSION tagwarden;
-- the re-created catalog is found again, not the dropped one
SELECT tw_test_state();
SET ROLE tw_secadmin;
SELECT tagwarden.CreatePolicyMac('after_recreate', 'after_col', false);
RESET ROLE;
SELECT policy_name FROM tagwarden.GetTagwardenPolicy();

-- a missing SQL function stops activation in a session that has not
-- loaded the oids yet
ALTER EXTENSION tagwarden DROP FUNCTION tagwarden.policy_read_min_label_id(oid);
DROP FUNCTION tagwarden.policy_read_min_label_id(oid);
SELECT tw_test_state();
\c
SELECT tw_test_state();
SET ROLE tw_secadmin;
SELECT tagwarden.EnablePolicy('after_recreate');
RESET ROLE;
DROP EXTENSION tagwarden;
CREATE EXTENSION tagwarden;
SELECT tw_test_state();
