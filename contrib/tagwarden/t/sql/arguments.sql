-- Argument checks of the administrative functions, called by the security
-- administrator: the SQLSTATE and message of each refused call.
-- tw_try of the permission script, as the administrator
CREATE FUNCTION tw_admin_try(call text) RETURNS text
LANGUAGE sql AS $$ SELECT tw_try('{"SET LOCAL ROLE tw_secadmin"}', call) $$;

SET ROLE tw_secadmin;
SELECT tagwarden.CreatePolicyMac('pa', 'pa_col', false);
SELECT tagwarden.CreateLevel('pa', 'low', 1::int2);
SELECT tagwarden.CreateCompartment('pa', 'east', 1::int2);
RESET ROLE;

SELECT call, tw_admin_try('SELECT tagwarden.' || call) AS result
FROM (VALUES
	-- null arguments, with their labels
	(1, $$CreatePolicyMac(NULL, 'c', false)$$),
	(2, $$CreatePolicyMac('p', NULL, false)$$),
	(3, $$CreatePolicyMac('p', 'c', NULL)$$),
	(4, $$DropPolicy(NULL, true)$$),
	(5, $$DropPolicy('pa', NULL)$$),
	(6, $$EnablePolicy(NULL)$$),
	(7, $$DisablePolicy(NULL)$$),
	(8, $$CreateLevel('pa', NULL, 2::int2)$$),
	(9, $$CreateLevel('pa', 'l', NULL)$$),
	(10, $$DropLevelById('pa', NULL)$$),
	(11, $$DropLevelByName('pa', NULL)$$),
	(12, $$CreateCompartment('pa', NULL, 2::int2)$$),
	(13, $$CreateCompartment('pa', 'c', NULL)$$),
	(14, $$DropCompartmentById('pa', NULL)$$),
	(15, $$DropCompartmentByName('pa', NULL)$$),
	-- identifier syntax
	(20, $$CreatePolicyMac('', 'c', false)$$),
	(21, $$CreatePolicyMac('""', 'c', false)$$),
	(22, $$CreatePolicyMac('"abc', 'c', false)$$),
	(23, $$CreatePolicyMac('"ab""', 'c', false)$$),
	(24, $$CreatePolicyMac('1abc', 'c', false)$$),
	(25, $$CreatePolicyMac('$abc', 'c', false)$$),
	(26, $$CreatePolicyMac(' abc', 'c', false)$$),
	(27, $$CreatePolicyMac('abc def', 'c', false)$$),
	(28, $$CreatePolicyMac('abc ', 'c', false)$$),
	(29, $$CreatePolicyMac('"a"b', 'c', false)$$),
	(30, $$CreatePolicyMac('p', 'c-1', false)$$),
	(31, $$CreatePolicyMac('p', 'public.c', false)$$),
	(32, $$CreateLevel('pa', 'l l', 2::int2)$$),
	(33, $$DropLevelByName('pa', 'a.b')$$),
	(34, $$CreateCompartment('pa', '"x', 2::int2)$$),
	(35, $$DropCompartmentByName('pa', '')$$),
	(36, $$EnablePolicy('pa;')$$),
	-- id ranges
	(40, $$CreateLevel('pa', 'l', 0::int2)$$),
	(41, $$CreateLevel('pa', 'l', 10000::int2)$$),
	(42, $$CreateLevel('pa', 'l', (-1)::int2)$$),
	(43, $$CreateLevel('pa', 'top', 9999::int2)$$),
	(44, $$DropLevelById('pa', 0::int2)$$),
	(45, $$CreateCompartment('pa', 'c', 0::int2)$$),
	(46, $$CreateCompartment('pa', 'c', 10000::int2)$$),
	(47, $$CreateCompartment('pa', 'c', 9999::int2)$$),
	(48, $$DropCompartmentById('pa', 10000::int2)$$),
	-- names looked up after normalisation
	(50, $$EnablePolicy('nosuch')$$),
	(51, $$EnablePolicy('PA')$$),
	(52, $$EnablePolicy('"PA"')$$),
	(53, $$CreatePolicyMac('pa', 'other_col', false)$$),
	(54, $$CreatePolicyMac('PA', 'other_col', false)$$),
	(55, $$CreatePolicyMac('"PA"', 'PA_COL', false)$$),
	(56, $$CreatePolicyMac('"PA"', '"PA_COL"', false)$$),
	(57, $$CreateLevel('pa', 'other', 1::int2)$$),
	(58, $$CreateLevel('pa', 'LOW', 2::int2)$$),
	(59, $$CreateLevel('pa', '"LOW"', 2::int2)$$),
	(60, $$CreateCompartment('pa', 'other', 1::int2)$$),
	(61, $$CreateCompartment('pa', 'East', 2::int2)$$),
	(62, $$DropLevelById('pa', 7::int2)$$),
	(63, $$DropLevelByName('pa', 'NONE')$$),
	(64, $$DropCompartmentById('pa', 7::int2)$$),
	(65, $$DropCompartmentByName('pa', 'NONE')$$),
	(66, $$CreateLevel('"pa"', 'mid', 5::int2)$$),
	(67, $$DropLevelByName('PA', 'Low')$$),
	(68, $$CreateLevel('nosuch', 'l', 1::int2)$$),
	(69, $$DropCompartmentByName('nosuch', 'c')$$)
) AS c(n, call)
ORDER BY n;

-- names as stored: folded, quoted, doubled quotes, cut to 63 bytes on a
-- character boundary with the server's notice
SET ROLE tw_secadmin;
SELECT tagwarden.CreatePolicyMac('MixedCase', 'c1', true);
SELECT tagwarden.CreatePolicyMac('"MixedCase"', '"C1"', false);
SELECT tagwarden.CreatePolicyMac('"a""b"', 'c_2$', false);
SELECT tagwarden.CreatePolicyMac('Ärger_X', 'c3', false);
SELECT tagwarden.CreatePolicyMac(repeat('a', 63), 'c4', false);
SELECT tagwarden.CreatePolicyMac(repeat('b', 70), 'c5', false);
SELECT tagwarden.CreatePolicyMac('"' || repeat('é', 40) || '"', 'c6', false);
SELECT tagwarden.CreatePolicyMac(repeat('b', 64), 'c7', false);
RESET ROLE;
SELECT policy_name, octet_length(policy_name::text) AS bytes, policy_col_name, policy_col_hidden
FROM tagwarden.GetTagwardenPolicy() ORDER BY oid;

-- the checkers that label, authorization and table functions use: the
-- value each returns, or its error
CREATE FUNCTION tw_check(checker text, value text) RETURNS text
LANGUAGE plpgsql AS $$
DECLARE
	r text;
BEGIN
	r := tw_test_check(checker, value);
	RETURN 'returns ' || CASE WHEN length(r) > 20 THEN length(r) || ' characters'
		ELSE quote_nullable(r) END;
EXCEPTION WHEN OTHERS THEN
	RETURN SQLSTATE || ': ' || SQLERRM;
END $$;

SELECT checker, CASE WHEN length(value) > 20 THEN length(value) || ' characters'
       ELSE quote_nullable(value) END AS value, tw_check(checker, value) AS result
FROM (VALUES
	(1, 'CheckLabelStrArg', NULL),
	(2, 'CheckLabelStrArg', ''),
	(3, 'CheckLabelStrArg', 'Low:East'),
	(4, 'CheckLabelStrArg', repeat('é', 4000)),
	(5, 'CheckLabelStrArg', repeat('x', 4001)),
	(6, 'CheckSetCompartmentsArg', NULL),
	(7, 'CheckSetCompartmentsArg', ''),
	(8, 'CheckSetCompartmentsArg', repeat('é', 4000)),
	(9, 'CheckSetCompartmentsArg', repeat('é', 4001)),
	(10, 'CheckPolicyPrivsStrArg', NULL),
	(11, 'CheckPolicyPrivsStrArg', ''),
	(12, 'CheckPolicyPrivsStrArg', repeat('r', 4000)),
	(13, 'CheckPolicyPrivsStrArg', repeat('r', 4001)),
	(14, 'CheckSetLevelArg', NULL),
	(15, 'CheckSetLevelArg', ''),
	(16, 'CheckSetLevelArg', ' Low '),
	(17, 'CheckLabelIdArg', NULL),
	(18, 'CheckLabelIdArg', '0'),
	(19, 'CheckLabelIdArg', '1'),
	(20, 'CheckLabelIdArg', '99999999'),
	(21, 'CheckLabelIdArg', '100000000'),
	(22, 'CheckLevelIdArg', '9999'),
	(23, 'CheckCompIdArg', NULL),
	(24, 'CheckCompIdArg', '1'),
	(25, 'CheckUserNameArg', NULL),
	(26, 'CheckUserNameArg', 'Bob'),
	(27, 'CheckSchemaNameArg', NULL),
	(28, 'CheckSchemaNameArg', '"My Schema"'),
	(29, 'CheckRelNameArg', NULL),
	(30, 'CheckRelNameArg', 'T1 x'),
	(31, 'CheckRelNameArg', 'T1'),
	(32, 'CheckPolicyColNameArg', 'x"y')
) AS c(n, checker, value)
ORDER BY n;
