-- The install script: catalog, rights, dump marks, function declarations;
-- and what the module does while mandatory access control is off (the
-- shared test cluster leaves tagwarden.enable_mac at its default).
CREATE EXTENSION tagwarden;

-- catalog tables with their columns in the positions the module uses
SELECT c.relname, a.attnum, a.attname, format_type(a.atttypid, a.atttypmod) AS type,
       a.attnotnull
FROM pg_class c JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0
WHERE c.relnamespace = 'tagwarden'::regnamespace AND c.relkind = 'r'
ORDER BY c.relname, a.attnum;

-- unique indexes keep concurrent creations from making duplicates
SELECT i.indrelid::regclass AS "table", i.indexrelid::regclass AS index, i.indisunique,
       pg_get_indexdef(i.indexrelid, 0, true) ~ 'btree' AS btree,
       (SELECT string_agg(a.attname, ', ' ORDER BY k.n)
        FROM unnest(i.indkey) WITH ORDINALITY k(att, n)
        JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.att) AS columns
FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid
WHERE c.relnamespace = 'tagwarden'::regnamespace
ORDER BY 1, 2;

-- nobody but the owner has a right on the catalog and the sequence
SELECT c.relname, c.relkind, c.relacl IS NULL OR NOT EXISTS (
         SELECT 1 FROM aclexplode(c.relacl) x WHERE x.grantee <> c.relowner) AS owner_only
FROM pg_class c
WHERE c.relnamespace = 'tagwarden'::regnamespace AND c.relkind IN ('r', 'S')
ORDER BY 1;

-- every catalog table and the sequence are dumped with the extension
SELECT unnest(extconfig)::regclass AS config, extrelocatable
FROM pg_extension WHERE extname = 'tagwarden' ORDER BY 1;

-- functions: none is strict, none immutable (the answers depend on the
-- session), those a scan calls parallel safe; each the module's entry of its name
SELECT p.proname, pg_get_function_identity_arguments(p.oid) AS args,
       pg_get_function_result(p.oid) AS result, p.proisstrict, p.provolatile,
       p.proparallel, p.prosrc
FROM pg_proc p
WHERE p.pronamespace = 'tagwarden'::regnamespace
ORDER BY 1, 2;

CREATE ROLE regress_tw_admin;
CREATE ROLE regress_tw_plain;
SET quorlen_host.security_admin_role = 'regress_tw_admin';

-- an ordinary user reaches neither the catalog nor the sequence
SET ROLE regress_tw_plain;
SELECT * FROM tagwarden.tagwarden_policy;
SELECT * FROM tagwarden.tagwarden_obj;
SELECT nextval('tagwarden.tagwarden_policy_oid_seq');
INSERT INTO tagwarden.tagwarden_level VALUES (1, 1, 'x', 'x');
-- the listings are for anyone; before activation they have no rows
SELECT * FROM tagwarden.GetTagwardenPolicy();
SELECT * FROM tagwarden.GetTagwardenPolicyEnforcement();
RESET ROLE;

-- the setting: off by default, changed only through the configuration file
SHOW tagwarden.enable_mac;
SET tagwarden.enable_mac = on;
SET tagwarden.no_such_setting = 1;
SELECT name, setting, context, short_desc FROM pg_settings WHERE name LIKE 'tagwarden.%';

-- with mandatory access control off, even the administrator is refused
\set VERBOSITY sqlstate
SET ROLE regress_tw_admin;
SELECT tagwarden.CreatePolicyMac('p', 'p_col', false);
RESET ROLE;
\set VERBOSITY default
SET ROLE regress_tw_admin;
SELECT tagwarden.CreatePolicyMac('p', 'p_col', false);
SELECT tagwarden.DropPolicy(NULL, NULL);
RESET ROLE;

-- with access control off the session has no labels: no row is readable,
-- and the lookup information has never been built
SELECT tagwarden.read_mediation(1, 1);
SELECT tagwarden.policy_read_max_label_id(1);

-- a schema of the extension's name that exists already is not adopted
DROP EXTENSION tagwarden;
CREATE SCHEMA tagwarden;
CREATE EXTENSION tagwarden;
DROP SCHEMA tagwarden;
CREATE EXTENSION tagwarden;
DROP EXTENSION tagwarden;
SELECT count(*) FROM pg_namespace WHERE nspname = 'tagwarden';

RESET quorlen_host.security_admin_role;
DROP ROLE regress_tw_plain;
DROP ROLE regress_tw_admin;
