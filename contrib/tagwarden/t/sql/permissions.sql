-- Who may call the administrative functions: only the security
-- administrator as the current user.  Each call runs in a sub-transaction
-- that is rolled back afterwards, so every call sees the same catalog.
CREATE ROLE tw_super SUPERUSER;
CREATE ROLE tw_creator CREATEROLE;
CREATE ROLE tw_member IN ROLE tw_secadmin;
CREATE ROLE tw_plain;

-- runs the statements of how (role changes), then call; gives 'ok' or
-- the SQLSTATE and message of the error; always rolls back
CREATE FUNCTION tw_try(how text[], call text) RETURNS text
LANGUAGE plpgsql AS $$
DECLARE
	stmt text;
BEGIN
	BEGIN
		FOREACH stmt IN ARRAY how LOOP
			EXECUTE stmt;
		END LOOP;
		EXECUTE call;
		RAISE EXCEPTION USING ERRCODE = 'TWOK0';
	EXCEPTION WHEN OTHERS THEN
		IF SQLSTATE = 'TWOK0' THEN
			RETURN 'ok';
		END IF;
		RETURN SQLSTATE || ': ' || SQLERRM;
	END;
END $$;

-- a SECURITY DEFINER function of the administrator that runs any call
CREATE FUNCTION tw_as_admin(call text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
	EXECUTE call;
END $$;
ALTER FUNCTION tw_as_admin(text) OWNER TO tw_secadmin;

-- what the calls find: policy pm with level 1 and compartment 1
SET ROLE tw_secadmin;
SELECT tagwarden.CreatePolicyMac('pm', 'pm_col', false);
SELECT tagwarden.CreateLevel('pm', 'lv', 1::int2);
SELECT tagwarden.CreateCompartment('pm', 'cp', 1::int2);
RESET ROLE;

CREATE TEMP TABLE calls (n int, fn text, action text, call text);
INSERT INTO calls VALUES
	(1, 'CreatePolicyMac', 'create policy', $$SELECT tagwarden.CreatePolicyMac('pn', 'pn_col', true)$$),
	(2, 'DropPolicy', 'drop policy', $$SELECT tagwarden.DropPolicy('pm', true)$$),
	(3, 'EnablePolicy', 'enable policy', $$SELECT tagwarden.EnablePolicy('pm')$$),
	(4, 'DisablePolicy', 'disable policy', $$SELECT tagwarden.DisablePolicy('pm')$$),
	(5, 'CreateLevel', 'create level', $$SELECT tagwarden.CreateLevel('pm', 'lv2', 2::int2)$$),
	(6, 'DropLevelById', 'drop level', $$SELECT tagwarden.DropLevelById('pm', 1::int2)$$),
	(7, 'DropLevelByName', 'drop level', $$SELECT tagwarden.DropLevelByName('pm', 'lv')$$),
	(8, 'CreateCompartment', 'create compartment', $$SELECT tagwarden.CreateCompartment('pm', 'cp2', 2::int2)$$),
	(9, 'DropCompartmentById', 'drop compartment', $$SELECT tagwarden.DropCompartmentById('pm', 1::int2)$$),
	(10, 'DropCompartmentByName', 'drop compartment', $$SELECT tagwarden.DropCompartmentByName('pm', 'cp')$$);

CREATE TEMP TABLE callers (caller text, how text[], via_definer bool);
INSERT INTO callers VALUES
	('admin', '{"SET LOCAL ROLE tw_secadmin"}', false),
	('superuser', '{"SET LOCAL ROLE tw_super"}', false),
	('createrole', '{"SET LOCAL ROLE tw_creator"}', false),
	('member', '{"SET LOCAL ROLE tw_member"}', false),
	('set_role', '{"SET LOCAL ROLE tw_member","SET LOCAL ROLE tw_secadmin"}', false),
	('definer', '{"SET LOCAL ROLE tw_plain"}', true),
	('plain', '{"SET LOCAL ROLE tw_plain"}', false);

-- "denied" stands for 42501 "permission denied to <action>"
CREATE TEMP TABLE matrix AS
SELECT c.n, c.fn, r.caller,
       CASE res WHEN '42501: permission denied to ' || c.action THEN 'denied' ELSE res END AS result
FROM calls c CROSS JOIN callers r
CROSS JOIN LATERAL tw_try(r.how, CASE WHEN r.via_definer
		THEN format('SELECT tw_as_admin(%L)', c.call) ELSE c.call END) AS res;

SELECT fn,
       max(result) FILTER (WHERE caller = 'admin') AS admin,
       max(result) FILTER (WHERE caller = 'superuser') AS superuser,
       max(result) FILTER (WHERE caller = 'createrole') AS createrole,
       max(result) FILTER (WHERE caller = 'member') AS member,
       max(result) FILTER (WHERE caller = 'set_role') AS set_role,
       max(result) FILTER (WHERE caller = 'definer') AS definer,
       max(result) FILTER (WHERE caller = 'plain') AS plain
FROM matrix GROUP BY n, fn ORDER BY n;

-- the permission check comes before any argument is looked at
SELECT tw_try('{"SET LOCAL ROLE tw_plain"}', $$SELECT tagwarden.CreatePolicyMac(NULL, NULL, NULL)$$);
SELECT tw_try('{"SET LOCAL ROLE tw_plain"}', $$SELECT tagwarden.DropLevelById('no such policy', 0::int2)$$);

-- every call was rolled back: the catalog is as it was
SELECT policy_name, policy_col_name, policy_col_hidden, policy_enable
FROM tagwarden.GetTagwardenPolicy();
SELECT level_id, level_name FROM tagwarden.tagwarden_level;
SELECT comp_id, comp_name FROM tagwarden.tagwarden_compartment;
