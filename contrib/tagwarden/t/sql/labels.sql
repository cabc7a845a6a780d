-- Labels: parsing and printing, the parse errors, label administration,
-- privilege texts, and the argument checks of the mediation and
-- conversion functions.  tw_try (TagwardenNode.pm) shows a statement's error.
SET ROLE tw_secadmin;
SELECT tagwarden.CreatePolicyMac('lp', 'lp_col', false);
SELECT tagwarden.CreateLevel('lp', 'low', 10::int2),
       tagwarden.CreateLevel('lp', '机密', 20::int2),
       tagwarden.CreateLevel('lp', '"High"', 30::int2);
SELECT tagwarden.CreateCompartment('lp', 'fin', 1::int2),
       tagwarden.CreateCompartment('lp', '"R&D"', 2::int2),
       tagwarden.CreateCompartment('lp', '人事', 3::int2),
       tagwarden.CreateCompartment('lp', 'ops', 4::int2);
SELECT tagwarden.CreatePolicyMac('other', 'other_col', false);
SELECT tagwarden.CreateLevel('other', 'low', 1::int2);
RESET ROLE;
SELECT oid AS lp FROM tagwarden.tagwarden_policy WHERE policy_name = 'lp' \gset
SELECT oid AS other FROM tagwarden.tagwarden_policy WHERE policy_name = 'other' \gset

-- label texts and the labels ({level, compartments}) they name: unquoted
-- names fold to lower case, quoted ones keep theirs
SELECT t AS text, tw_try(format('SELECT tw_test_parse(%s, %L)', :lp, t)) AS label
FROM (VALUES ('low'), ('low:'), ('LOW:FIN'), ('"low":fin,'), ('low:ops,fin'),
             ('"High":"R&D",fin'), ('机密:人事'), ('机密:人事,ops,"R&D",fin')) v(t);

-- malformed texts
SELECT t AS text, tw_try(format('SELECT tw_test_parse(%s, %L)', :lp, t)) AS error
FROM (VALUES (''), (' low'), ('low '), ('low;fin'), ('"low'), ('nosuch'),
             ('high:'), ('"LOW":'), ('low: fin'), ('low:fin '), ('low:fin;ops'),
             ('low:fin,,ops'), ('low:fin, ops'), ('low::fin'), ('low:nosuch'),
             ('low:fin,FIN'), ('low:"Fin"')) v(t);

-- a level alone and a compartment list alone
SELECT t AS text, tw_try(format('SELECT tw_test_parse_level(%s, %L)', :lp, t)) AS level,
       tw_try(format('SELECT tw_test_parse_comps(%s, %L)', :lp, t)) AS compartments
FROM (VALUES (''), ('low'), ('LOW'), ('low:'), ('fin,ops'), ('ops,fin,'), ('fin,'),
             ('fin:'), ('人事')) v(t);

-- printing: compartments in ascending id order, the ":" also without any,
-- names that would not read back as themselves in double quotes
SELECT l AS label, tw_test_print(:lp, l) AS text
FROM (VALUES ('{10}'::int2[]), ('{10,4,1}'), ('{30,2,1}'), ('{20,3}')) v(l);

-- merge options: bit 1 the higher level, then union (4), intersection
-- (8) or difference (16) of the compartments; 0 is refused
SELECT o AS option, tw_test_merge('{10,1,2}', '{30,2,3}', o) AS merged
FROM (VALUES (1), (2), (4), (5), (8), (10), (13), (16), (17), (28)) v(o);
SELECT tw_try('SELECT tw_test_merge(''{1}'', ''{1}'', 0)');

-- label administration
SET ROLE tw_secadmin;
SELECT tagwarden.CreateLabel('lp', 'low:', 100);
SELECT tagwarden.CreateLabel('lp', 'LOW:FIN,ops', 101);
SELECT tagwarden.CreateLabel('lp', '"High":"R&D"', 102);
SELECT c AS call, tw_try('SELECT tagwarden.' || c) AS result
FROM (VALUES ('CreateLabel(''lp'', ''机密:'', 100)'),
             ('CreateLabel(''other'', ''low:'', 101)'),
             ('CreateLabel(''lp'', ''low:ops,fin'', 103)'),
             ('CreateLabel(''lp'', ''low:x'', 103)'),
             ('CreateLabel(''nope'', ''low:'', 103)'),
             ('CreateLabel(''lp'', ''low:'', 0)'),
             ('CreateLabel(''lp'', ''low:'', 100000000)'),
             ('CreateLabel(''lp'', NULL, 103)'),
             ('CreateLabel(''lp'', '''', 103)'),
             ('DropLabelById(''other'', 100)'),
             ('DropLabelById(''lp'', 555)'),
             ('DropLabelByName(''lp'', ''low:ops'')'),
             ('AlterLabelById(''lp'', 555, ''low:ops'')'),
             ('AlterLabelById(''other'', 100, ''low:'')'),
             ('AlterLabelById(''lp'', 100, ''low:ops,fin'')'),
             ('AlterLabelByName(''lp'', ''low:'', ''"High":"R&D"'')'),
             ('AlterLabelByName(''lp'', ''low:ops'', ''low:fin'')')) v(c);
SELECT tagwarden.AlterLabelById('lp', 100, '机密:人事');
SELECT tagwarden.AlterLabelByName('lp', '"High":"R&D"', '"High":"R&D",fin');
RESET ROLE;
SELECT label_id, policy_oid = :lp AS in_lp, label_level, label_comps, label_reserved
FROM tagwarden.tagwarden_label ORDER BY label_id;

-- conversions both ways, and their argument checks
SELECT id, tagwarden.label_to_char(id) AS text,
       tagwarden.char_to_label('lp', tagwarden.label_to_char(id)) = id AS reads_back
FROM (VALUES (100), (101), (102)) v(id);
SELECT pg_typeof(tagwarden.label_to_char(100));
SELECT c AS call, tw_try('SELECT tagwarden.' || c) AS result
FROM (VALUES ('label_to_char(555)'), ('label_to_char(0)'), ('label_to_char(NULL)'),
             ('char_to_label(''lp'', ''low:'')'), ('char_to_label(''nope'', ''low:'')'),
             ('char_to_label(NULL, ''low:'')'), ('char_to_label(''lp'', NULL)'),
             ('char_to_label(''lp'', ''low:,'')')) v(c);

-- dropping
SET ROLE tw_secadmin;
SELECT tagwarden.DropLabelById('lp', 100);
SELECT tagwarden.DropLabelByName('lp', 'low:fin,ops');
SELECT tw_try('SELECT tagwarden.DropLabelById(''lp'', 100)');
SELECT tw_try('SELECT tagwarden.DropLabelByName(''lp'', ''low:fin,ops'')');
RESET ROLE;
SELECT label_id FROM tagwarden.tagwarden_label ORDER BY label_id;

-- only the security administrator administers labels
CREATE ROLE tw_plain;
SET ROLE tw_plain;
SELECT c AS call, tw_try('SELECT tagwarden.' || c) AS result
FROM (VALUES ('CreateLabel(''lp'', ''low:'', 1)'), ('DropLabelById(''lp'', 102)'),
             ('DropLabelByName(''lp'', ''low:'')'), ('AlterLabelById(''lp'', 102, ''low:'')'),
             ('AlterLabelByName(''lp'', ''low:'', ''low:'')')) v(c);
RESET ROLE;
DROP ROLE tw_plain;

-- privilege texts: words without regard to case, matched by prefix
SELECT t AS text, tw_try(format('SELECT tw_test_privs(%L)', t)) AS privileges
FROM (VALUES (NULL), (''), ('read,full'), ('READ,FULL,'), ('Read,Read'),
             ('writeup,WRITEDOWN,WriteAcross'), ('READX'), ('READ, FULL'), ('READ,,'),
             (',READ'), ('WRITE'), ('FULLREAD'), ('full;read')) v(t);
SELECT b AS bits, tw_test_privs_text(b::int2) AS text
FROM (VALUES (0), (1), (3), (4), (8), (16), (31), (32), (33)) v(b);

-- the mediation functions need a policy id
SELECT c AS call, tw_try('SELECT tagwarden.' || c) AS result
FROM (VALUES ('read_mediation(0, 1)'), ('read_mediation(NULL, 1)'),
             ('write_mediation(0, 1)'), ('write_mediation(NULL, NULL)'),
             ('label_insert(0, 1)'), ('label_update(NULL, 1, 2)'),
             ('generate_default_label_value(0)'), ('policy_read_max_label_id(NULL)'),
             ('policy_read_min_label_id(0)')) v(c);
