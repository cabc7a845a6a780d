-- What the administrative functions do to the catalog.  Labels and
-- authorizations are written here by the superuser straight into their
-- tables (their own functions are not part of this version).

SET ROLE tw_secadmin;
SELECT tagwarden.CreatePolicyMac('pd', 'pd_col', true);
SELECT tagwarden.CreatePolicyMac('other', 'other_col', false);
SELECT tagwarden.CreateLevel('pd', 'low', 1::int2);
SELECT tagwarden.CreateLevel('pd', 'mid', 2::int2);
SELECT tagwarden.CreateLevel('pd', 'high', 3::int2);
SELECT tagwarden.CreateCompartment('pd', 'c3', 3::int2);
SELECT tagwarden.CreateCompartment('pd', 'c5', 5::int2);
SELECT tagwarden.CreateCompartment('pd', 'c30', 30::int2);
SELECT tagwarden.CreateCompartment('pd', 'c50', 50::int2);
SELECT tagwarden.CreateLevel('other', 'low', 1::int2);
RESET ROLE;

SELECT oid AS pd FROM tagwarden.GetTagwardenPolicy() WHERE policy_name = 'pd' \gset
SELECT oid AS other FROM tagwarden.GetTagwardenPolicy() WHERE policy_name = 'other' \gset
SELECT :other = :pd + 1 AS ids_from_the_sequence;

-- level and alias columns carry the same name
SELECT policy_oid = :pd AS pd, level_id, level_name, level_alias FROM tagwarden.tagwarden_level
WHERE policy_oid IN (:pd, :other) ORDER BY 1 DESC, 2;
SELECT comp_id, comp_name, comp_alias FROM tagwarden.tagwarden_compartment WHERE policy_oid = :pd ORDER BY 1;

-- enable and disable: a change only when the state differs
SET ROLE tw_secadmin;
SELECT tagwarden.DisablePolicy('pd');
SELECT tagwarden.DisablePolicy('pd');
RESET ROLE;
SELECT policy_name, policy_enable FROM tagwarden.GetTagwardenPolicy() WHERE policy_name IN ('pd', 'other') ORDER BY oid;
SELECT xmin AS disabled_xmin FROM tagwarden.tagwarden_policy WHERE oid = :pd \gset
SET ROLE tw_secadmin;
SELECT tagwarden.DisablePolicy('pd');
RESET ROLE;
SELECT xmin = :'disabled_xmin' AS row_untouched FROM tagwarden.tagwarden_policy WHERE oid = :pd;
SET ROLE tw_secadmin;
SELECT tagwarden.EnablePolicy('PD');
RESET ROLE;
SELECT policy_name, policy_enable FROM tagwarden.GetTagwardenPolicy() WHERE policy_name IN ('pd', 'other') ORDER BY oid;

INSERT INTO tagwarden.tagwarden_label VALUES
	(10, :pd, 1, '', NULL),
	(11, :pd, 2, '3', NULL),
	(12, :pd, 2, '3 5', NULL),
	(13, :pd, 3, '50', NULL),
	(14, :pd, 3, '30', NULL),
	(20, :other, 1, '', NULL);
-- user_oid names no role here: only the rows matter
INSERT INTO tagwarden.tagwarden_user VALUES
	(100, :pd, 3, 3, 1, 1, 2, '3', '3', '', '', ''),
	(101, :pd, 3, 3, 1, 1, 1, '30', '30', '', '', ''),
	(102, :pd, 1, 3, 3, 3, 3, '', '', '', '5', ''),
	(103, :pd, 1, 1, 1, 1, 1, '', '', '', '', '50'),
	(104, :pd, 1, 3, 1, 1, 1, NULL, NULL, NULL, NULL, NULL),
	(100, :other, 1, 1, 1, 1, 1, '3', '3', '3', '3', '3');

-- a label matches by level and exactly its compartments
SELECT comps, tw_test_catalog('label_id', :pd, level, comps) AS label_id
FROM (VALUES (1, '{}'::int2[]), (2, '{3}'), (2, '{5,3}'), (2, '{3,5,30}'), (2, '{}'),
             (3, '{30}'), (1, '{3}')) v(level, comps);
SELECT tw_test_catalog('min_level', :pd, 0) AS lowest_level;
SELECT tw_test_catalog('min_level', 999, 0) AS lowest_level;
SELECT tw_test_catalog('exists_user', :pd, 2) AS pd_has_users,
       tw_test_catalog('exists_user', 999, 2) AS policy_999_has_users,
       tw_test_catalog('exists_user', 0, 0) AS any_user;

-- dropping level 2 removes its labels and every authorization with level 2
-- in any of its four levels (100 has row level 2 under maximum level 3)
SET ROLE tw_secadmin;
SELECT tagwarden.DropLevelById('pd', 2::int2);
RESET ROLE;
SELECT label_id, label_level, label_comps FROM tagwarden.tagwarden_label ORDER BY 1;
SELECT user_oid, policy_oid = :pd AS pd FROM tagwarden.tagwarden_user ORDER BY 1, 2;

-- dropping compartment 5 keeps the label with {50}; removes the user
-- whose row compartments hold 5
SET ROLE tw_secadmin;
SELECT tagwarden.DropCompartmentByName('pd', 'C5');
RESET ROLE;
SELECT label_id, label_comps FROM tagwarden.tagwarden_label ORDER BY 1;
SELECT user_oid, policy_oid = :pd AS pd FROM tagwarden.tagwarden_user ORDER BY 1, 2;

-- deleting by compartment 3 in the write compartments keeps {30}
SELECT tw_test_catalog('drop_user_comp', :pd, 3);
SELECT user_oid, max_write_comps FROM tagwarden.tagwarden_user WHERE policy_oid = :pd ORDER BY 1;

-- compartment 50 by id: label 13 and user 103 (minimum write {50}) go
SET ROLE tw_secadmin;
SELECT tagwarden.DropCompartmentById('pd', 50::int2);
SELECT tagwarden.DropLevelByName('pd', 'HIGH');
RESET ROLE;
SELECT label_id FROM tagwarden.tagwarden_label ORDER BY 1;
SELECT user_oid, policy_oid = :pd AS pd FROM tagwarden.tagwarden_user ORDER BY 1, 2;
SELECT comp_id FROM tagwarden.tagwarden_compartment WHERE policy_oid = :pd ORDER BY 1;
SELECT level_id FROM tagwarden.tagwarden_level WHERE policy_oid = :pd ORDER BY 1;

-- dropping a policy: the columns of its tables are dropped or lose their
-- default; every catalog row naming the policy goes, object labels too
-- the tables belong to neither the administrator nor the superuser
CREATE ROLE tw_owner;
CREATE TABLE keep_col (a int, pd_col int DEFAULT 7);
CREATE TABLE drop_col (a int, pd_col int DEFAULT 7);
ALTER TABLE keep_col OWNER TO tw_owner;
ALTER TABLE drop_col OWNER TO tw_owner;
CREATE VIEW drop_col_view AS SELECT pd_col FROM drop_col;
INSERT INTO keep_col VALUES (1, 10);
INSERT INTO tagwarden.tagwarden_policy_enforcement VALUES (:pd, 'keep_col'::regclass);
INSERT INTO tagwarden.tagwarden_obj VALUES (:pd, 'pd', 'view', 'public'::regnamespace, 'drop_col_view'::regclass, 10);
INSERT INTO tagwarden.tagwarden_obj VALUES (:other, 'other', 'view', 'public'::regnamespace, 'drop_col_view'::regclass, 20);
SET ROLE tw_secadmin;
SELECT tagwarden.DropPolicy('pd', false);
SELECT tagwarden.DropPolicy('pd', false);
RESET ROLE;
SELECT a, pd_col FROM keep_col;
SELECT pg_get_expr(adbin, adrelid) FROM pg_attrdef WHERE adrelid = 'keep_col'::regclass;
SELECT 'policy' AS "table", count(*) FROM tagwarden.tagwarden_policy WHERE oid = :pd
UNION ALL SELECT 'level', count(*) FROM tagwarden.tagwarden_level WHERE policy_oid = :pd
UNION ALL SELECT 'compartment', count(*) FROM tagwarden.tagwarden_compartment WHERE policy_oid = :pd
UNION ALL SELECT 'label', count(*) FROM tagwarden.tagwarden_label WHERE policy_oid = :pd
UNION ALL SELECT 'enforcement', count(*) FROM tagwarden.tagwarden_policy_enforcement WHERE policy_oid = :pd
UNION ALL SELECT 'user', count(*) FROM tagwarden.tagwarden_user WHERE policy_oid = :pd
UNION ALL SELECT 'obj', count(*) FROM tagwarden.tagwarden_obj WHERE policy_oid = :pd;
-- the other policy keeps all of its rows
SELECT (SELECT count(*) FROM tagwarden.tagwarden_level WHERE policy_oid = :other) AS levels,
       (SELECT count(*) FROM tagwarden.tagwarden_label WHERE policy_oid = :other) AS labels,
       (SELECT count(*) FROM tagwarden.tagwarden_user WHERE policy_oid = :other) AS users,
       (SELECT count(*) FROM tagwarden.tagwarden_obj WHERE policy_oid = :other) AS objects;

-- with the drop flag the column goes, and the view that uses it
SET ROLE tw_secadmin;
SELECT tagwarden.CreatePolicyMac('pd2', 'pd_col', false);
RESET ROLE;
SELECT oid AS pd2 FROM tagwarden.GetTagwardenPolicy() WHERE policy_name = 'pd2' \gset
INSERT INTO tagwarden.tagwarden_policy_enforcement VALUES (:pd2, 'drop_col'::regclass);
SET ROLE tw_secadmin;
SELECT tagwarden.DropPolicy('pd2', true);
RESET ROLE;
SELECT attname FROM pg_attribute WHERE attrelid = 'drop_col'::regclass AND attnum > 0 AND NOT attisdropped;
SELECT relowner::regrole FROM pg_class WHERE oid = 'drop_col'::regclass;
SELECT count(*) AS views FROM pg_class WHERE relname = 'drop_col_view';
SELECT count(*) AS enforcements FROM tagwarden.GetTagwardenPolicyEnforcement();
-- a failing column change rolls the whole drop back
SET ROLE tw_secadmin;
SELECT tagwarden.CreatePolicyMac('pd3', 'no_such_col', false);
RESET ROLE;
SELECT oid AS pd3 FROM tagwarden.GetTagwardenPolicy() WHERE policy_name = 'pd3' \gset
INSERT INTO tagwarden.tagwarden_policy_enforcement VALUES (:pd3, 'drop_col'::regclass);
SET ROLE tw_secadmin;
SELECT tagwarden.DropPolicy('pd3', true);
RESET ROLE;
SELECT policy_name FROM tagwarden.GetTagwardenPolicy() WHERE policy_name LIKE 'pd%' ORDER BY oid;
SELECT count(*) AS pd3_enforcements FROM tagwarden.tagwarden_policy_enforcement WHERE policy_oid = :pd3;

-- which tables a policy may protect
CREATE FUNCTION tw_protect(t regclass) RETURNS text
LANGUAGE plpgsql AS $$
BEGIN
	RETURN tw_test_can_protect(t);
EXCEPTION WHEN OTHERS THEN
	RETURN SQLSTATE || ': ' || SQLERRM;
END $$;
CREATE TABLE parent_t (a int);
CREATE TABLE child_t () INHERITS (parent_t);
CREATE TABLE alone_t (a int);
SELECT t, tw_protect(t::regclass) FROM (VALUES ('alone_t'), ('pg_catalog.pg_class'),
	('parent_t'), ('child_t')) v(t);

-- compartment sets and their catalog vectors, in ascending order
SELECT v, tw_test_int2vector(v) FROM (VALUES ('{9,2,5}'::int2[]), ('{}'), ('{7,7,1}')) x(v);
