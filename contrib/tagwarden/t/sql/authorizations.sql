-- User authorizations: the writers of tagwarden_user, their defaults and
-- the consistency rules.
CREATE ROLE alice;
CREATE ROLE bob;
CREATE ROLE carol;
CREATE ROLE "Carol";
SET ROLE tw_secadmin;
SELECT tagwarden.CreatePolicyMac('ap', 'ap_col', false);
SELECT tagwarden.CreateLevel('ap', 'lo', 1::int2), tagwarden.CreateLevel('ap', 'mid', 2::int2),
       tagwarden.CreateLevel('ap', 'hi', 3::int2);
SELECT tagwarden.CreateCompartment('ap', 'x', 1::int2), tagwarden.CreateCompartment('ap', 'y', 2::int2),
       tagwarden.CreateCompartment('ap', 'z', 3::int2);
RESET ROLE;
SELECT oid AS ap FROM tagwarden.tagwarden_policy WHERE policy_name = 'ap' \gset
CREATE VIEW auth AS
SELECT user_oid::regrole AS "user", privileges AS privs, max_level AS max, min_write_level AS minw,
       def_level AS def, row_level AS row, max_read_comps AS read_c, max_write_comps AS write_c,
       def_comps AS def_c, row_comps AS row_c, min_write_comps AS minw_c
FROM tagwarden.tagwarden_user WHERE policy_oid = :ap ORDER BY 1;
GRANT SELECT ON auth TO tw_secadmin;
SET ROLE tw_secadmin;

-- only the max read label: the others follow it, min write is the lowest
-- level without compartments; a new authorization has no privileges
SELECT tagwarden.SetUserLabels('ap', 'alice', 'hi:x,y');
SELECT * FROM auth;
-- an update keeps the privileges
SELECT tagwarden.SetUserPrivs('ap', 'alice', 'read,WRITEUP');
SELECT tagwarden.SetUserLabels('ap', 'alice', 'hi:x,y', 'hi:x', 'mid:', 'mid:x', 'hi:x');
SELECT * FROM auth;

-- the label rules, in their order
SELECT c AS call, tw_try('SELECT tagwarden.SetUserLabels(''ap'', ''alice'', ' || c || ')') AS result
FROM (VALUES ('''hi:x'', ''mid:x'''), ('''hi:x'', ''hi:y'''),
             ('''hi:x'', ''hi:x'', ''hi:y'''), ('''hi:x'', ''hi:x'', ''lo:'', ''hi:y'', ''hi:x'''),
             ('''hi:x,y'', ''hi:x'', ''lo:'', ''lo:'', ''hi:y'''),
             ('''hi:x,y'', ''hi:x'', ''lo:'', ''hi:y'', ''hi:x'''),
             ('''hi:x'', ''hi:x'', ''lo:'', ''mid:x'', ''mid:'''),
             ('''hi:x'', ''hi:x'', ''mid:x'', ''lo:'', ''lo:'''),
             ('NULL'), ('''hi:x'', '''''), ('''hi:w''')) v(c);

-- levels: for a user without an authorization SetLevels makes one with
-- empty compartment sets; the level rules come first
SELECT tagwarden.SetLevels('ap', 'bob', 'hi');
SELECT tagwarden.SetLevels('ap', 'alice', 'hi', 'lo', 'lo', 'mid');
SELECT * FROM auth;
SELECT c AS call, tw_try('SELECT tagwarden.SetLevels(''ap'', ''alice'', ' || c || ')') AS result
FROM (VALUES ('''mid'', NULL, NULL, ''hi'''), ('''hi'', ''lo'', ''mid'', ''lo'''),
             ('''hi'', ''mid'', ''lo'', ''lo'''), ('''hi:'''), ('NULL'), (''''''),
             ('''hi'', ''''')) v(c);

-- compartments: only for an existing authorization; the defaults follow
-- the read compartments, min write has none; an empty text empties all
SELECT tagwarden.SetCompartments('ap', 'alice', 'x,y,z', 'x,y', 'x', 'x,y');
SELECT * FROM auth;
SELECT c AS call, tw_try('SELECT tagwarden.SetCompartments(''ap'', ' || c || ')') AS result
FROM (VALUES ('''carol'', ''x'''), ('''"Carol"'', ''x'''), ('''alice'', ''x'', ''x,y'''),
             ('''alice'', ''x,y'', ''x'', NULL, ''y'''), ('''alice'', ''x,y'', ''x,y'', ''y'', ''x'''),
             ('''alice'', ''x,y'', ''x,y'', ''x'', ''x'', ''y'''), ('''alice'', NULL'),
             ('''alice'', ''x:'''), ('''alice'', ''w''')) v(c);
SELECT tagwarden.SetCompartments('ap', 'alice', '');
SELECT * FROM auth;

-- the default and row labels of an existing authorization
SELECT tagwarden.SetUserLabels('ap', 'alice', 'hi:x,y', 'hi:x,y', 'lo:', 'lo:', 'mid:x');
SELECT tagwarden.SetDefaultLabel('ap', 'alice', 'mid:x');
SELECT tagwarden.SetDefRowLabel('ap', 'alice', 'hi:x');
SELECT * FROM auth;
SELECT c AS call, tw_try('SELECT tagwarden.' || c) AS result
FROM (VALUES ('SetDefaultLabel(''ap'', ''alice'', ''hi:x,y'')'),
             ('SetDefRowLabel(''ap'', ''alice'', ''lo:'')'),
             ('SetDefRowLabel(''ap'', ''alice'', ''hi:z'')'),
             ('SetDefaultLabel(''ap'', ''carol'', ''lo:'')'),
             ('SetDefRowLabel(''ap'', ''carol'', ''lo:'')'),
             ('SetDefaultLabel(''ap'', ''alice'', NULL)')) v(c);

-- privileges
SELECT tagwarden.SetUserPrivs('ap', 'alice', 'FULL,writedown');
SELECT privs FROM auth WHERE "user" = 'alice'::regrole;
SELECT tw_try('SELECT tagwarden.SetUserPrivs(''ap'', ''alice'', ''READ,,'')');
SELECT tagwarden.SetUserPrivs('ap', 'alice', NULL);
SELECT privs FROM auth WHERE "user" = 'alice'::regrole;
SELECT tagwarden.SetUserPrivs('ap', 'alice', 'writeacross');
SELECT * FROM auth;
SELECT tw_try('SELECT tagwarden.SetUserPrivs(''ap'', ''carol'', ''READ'')');

-- dropping, twice
SELECT tagwarden.DropUserAccess('ap', 'bob');
SELECT tw_try('SELECT tagwarden.DropUserAccess(''ap'', ''bob'')');
SELECT * FROM auth;

-- policy, role and administrator checks
SELECT c AS call, tw_try('SELECT tagwarden.' || c) AS result
FROM (VALUES ('SetUserLabels(''nope'', ''alice'', ''hi:'')'),
             ('SetUserLabels(''ap'', ''nobody'', ''hi:'')'),
             ('SetUserLabels(''ap'', NULL, ''hi:'')'),
             ('SetUserLabels(NULL, ''alice'', ''hi:'')'),
             ('DropUserAccess(''ap'', ''alice bob'')')) v(c);
RESET ROLE;
SET ROLE alice;
SELECT c AS call, tw_try('SELECT tagwarden.' || c) AS result
FROM (VALUES ('SetUserLabels(''ap'', ''alice'', ''hi:'')'), ('SetLevels(''ap'', ''alice'', ''hi'')'),
             ('SetCompartments(''ap'', ''alice'', '''')'), ('SetDefaultLabel(''ap'', ''alice'', ''lo:'')'),
             ('SetDefRowLabel(''ap'', ''alice'', ''lo:'')'), ('SetUserPrivs(''ap'', ''alice'', ''FULL'')'),
             ('DropUserAccess(''ap'', ''alice'')')) v(c);
RESET ROLE;
