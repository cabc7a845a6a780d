-- Session labels and access masks.  Each user below holds the same labels
-- in policy mp (max read l2:a,b, max write l2:a, min write l1:a, default
-- and row l2:a, so the read label is l1:a) and differs in privileges; the
-- masks of every label, and of no label, are listed per user.  tw_try
-- (TagwardenNode.pm) shows a statement's error.
CREATE ROLE u_none;
CREATE ROLE u_read;
CREATE ROLE u_full;
CREATE ROLE u_both;
CREATE ROLE u_noauth;
SET ROLE tw_secadmin;
SELECT tagwarden.CreatePolicyMac('mp', 'mp_col', false);
SELECT tagwarden.CreateLevel('mp', 'l1', 1::int2), tagwarden.CreateLevel('mp', 'l2', 2::int2),
       tagwarden.CreateLevel('mp', 'l3', 3::int2);
SELECT tagwarden.CreateCompartment('mp', 'a', 1::int2), tagwarden.CreateCompartment('mp', 'b', 2::int2),
       tagwarden.CreateCompartment('mp', 'c', 3::int2);
SELECT tagwarden.CreateLabel('mp', t, id)
FROM (VALUES (101, 'l1:'), (102, 'l1:a'), (103, 'l2:'), (104, 'l2:a'), (105, 'l2:a,b'),
             (106, 'l2:b'), (107, 'l3:'), (108, 'l3:a'), (109, 'l1:c')) v(id, t);
SELECT tagwarden.SetUserLabels('mp', u, 'l2:a,b', 'l2:a', 'l1:a', 'l2:a', 'l2:a'),
       tagwarden.SetUserPrivs('mp', u, p)
FROM (VALUES ('u_none', NULL), ('u_read', 'READ'), ('u_full', 'FULL'),
             ('u_both', 'READ,FULL')) v(u, p);
RESET ROLE;
SELECT oid AS mp FROM tagwarden.tagwarden_policy WHERE policy_name = 'mp' \gset
CREATE TABLE mask_labels (id int, label text);
INSERT INTO mask_labels
SELECT label_id, tagwarden.label_to_char(label_id) FROM tagwarden.tagwarden_label;
INSERT INTO mask_labels VALUES (NULL, 'no label'), (0, 'id 0'), (999, 'no such id');
GRANT SELECT ON mask_labels TO PUBLIC;
CREATE VIEW masks AS
SELECT id, label, to_hex(tw_test_masks('access', :mp, id)) AS access,
       to_hex(tw_test_masks('insert', :mp, id)) AS insert,
       tagwarden.read_mediation(:mp, id) AS readable,
       tw_try(format('SELECT tagwarden.write_mediation(%s, %s)', :mp, coalesce(id::text, 'NULL'))) AS write,
       tw_try(format('SELECT tagwarden.label_insert(%s, %s)', :mp, coalesce(id::text, 'NULL'))) AS insert_check
FROM mask_labels ORDER BY id NULLS FIRST;
GRANT SELECT ON masks TO PUBLIC;
CREATE VIEW lookup AS
SELECT tw_test_masks('row', :mp, NULL) AS default_row_label,
       tw_test_masks('min', :mp, NULL) AS min_id, tw_test_masks('max', :mp, NULL) AS max_id,
       tw_test_masks('quals', :mp, NULL) AS needs_id_quals;
GRANT SELECT ON lookup TO PUBLIC;

SET SESSION AUTHORIZATION u_none;
SELECT * FROM masks;
SELECT * FROM lookup;
SET SESSION AUTHORIZATION u_read;
SELECT * FROM masks;
SELECT * FROM lookup;
SET SESSION AUTHORIZATION u_full;
SELECT * FROM masks;
SELECT * FROM lookup;
SET SESSION AUTHORIZATION u_both;
SELECT * FROM masks;
SELECT * FROM lookup;
-- without an authorization: no access of any kind
SET SESSION AUTHORIZATION u_noauth;
SELECT * FROM masks;
SELECT * FROM lookup;
RESET SESSION AUTHORIZATION;

-- update masks: pairs of old and new label for users with max write
-- l2:a,b, min write l1: and the privileges named
CREATE ROLE w_none;
CREATE ROLE w_up;
CREATE ROLE w_down;
CREATE ROLE w_across;
CREATE ROLE w_up_across;
CREATE ROLE w_full;
SET ROLE tw_secadmin;
SELECT tagwarden.CreatePolicyMac('op', 'op_col', false);
SELECT tagwarden.CreateLevel('op', 'x', 1::int2);
SELECT tagwarden.CreateLabel('op', 'x:', 201);
SELECT tagwarden.SetUserLabels('mp', u, 'l2:a,b', 'l2:a,b', 'l1:', 'l1:', 'l2:a,b'),
       tagwarden.SetUserPrivs('mp', u, p)
FROM (VALUES ('w_none', NULL), ('w_up', 'WRITEUP'), ('w_down', 'WRITEDOWN'),
             ('w_across', 'WRITEACROSS'), ('w_up_across', 'WRITEUP,WRITEACROSS'),
             ('w_full', 'FULL')) v(u, p);
RESET ROLE;
CREATE TABLE update_pairs (what text, old int, new int);
INSERT INTO update_pairs VALUES
  ('up l1:a to l2:a', 102, 104), ('down l2:a to l1:a', 104, 102),
  ('across l2:a to l2:a,b', 104, 105), ('across l2: to l2:b', 103, 106),
  ('up and across l1:a to l2:a,b', 102, 105), ('up past max write l2:a to l3:a', 104, 108),
  ('down and out l2:a to l1:c', 104, 109), ('from no label', NULL, 104),
  ('to no label', 104, NULL), ('to no such id', 104, 999),
  ('to another policy', 104, 201);
GRANT SELECT ON update_pairs TO PUBLIC;
CREATE VIEW update_masks AS
SELECT what, to_hex(tw_test_masks('update', :mp, old, new)) AS mask,
       tw_try(format('SELECT tagwarden.label_update(%s, %s, %s)', :mp,
                     coalesce(old::text, 'NULL'), coalesce(new::text, 'NULL'))) AS label_update
FROM update_pairs;
GRANT SELECT ON update_masks TO PUBLIC;
SET SESSION AUTHORIZATION w_none;
SELECT * FROM update_masks;
SET SESSION AUTHORIZATION w_up;
SELECT * FROM update_masks;
SET SESSION AUTHORIZATION w_down;
SELECT * FROM update_masks;
SET SESSION AUTHORIZATION w_across;
SELECT * FROM update_masks;
SET SESSION AUTHORIZATION w_up_across;
SELECT * FROM update_masks;
SET SESSION AUTHORIZATION w_full;
SELECT * FROM update_masks;
SET SESSION AUTHORIZATION u_noauth;
SELECT * FROM update_masks;
RESET SESSION AUTHORIZATION;

-- two incomparable insertable labels under the row label: no default row
-- label; inserting with none needs FULL
CREATE ROLE i_none;
CREATE ROLE i_full;
SET ROLE tw_secadmin;
SELECT tagwarden.CreatePolicyMac('ip', 'ip_col', false);
SELECT tagwarden.CreateLevel('ip', 'x', 1::int2);
SELECT tagwarden.CreateCompartment('ip', 'p', 1::int2), tagwarden.CreateCompartment('ip', 'q', 2::int2);
SELECT tagwarden.CreateLabel('ip', 'x:p', 301), tagwarden.CreateLabel('ip', 'x:q', 302);
SELECT tagwarden.SetUserLabels('ip', 'i_none', 'x:p,q'), tagwarden.SetUserLabels('ip', 'i_full', 'x:p,q'),
       tagwarden.SetUserPrivs('ip', 'i_full', 'FULL');
RESET ROLE;
SELECT oid AS ip FROM tagwarden.tagwarden_policy WHERE policy_name = 'ip' \gset
SET SESSION AUTHORIZATION i_none;
SELECT tagwarden.generate_default_label_value(:ip);
SELECT tw_try(format('SELECT tagwarden.label_insert(%s, tagwarden.generate_default_label_value(%s))', :ip, :ip));
SET SESSION AUTHORIZATION i_full;
SELECT tagwarden.label_insert(:ip, tagwarden.generate_default_label_value(:ip));
RESET SESSION AUTHORIZATION;

-- the session's own labels, shown to and changed by the security
-- administrator, here the session user with an authorization of its own
SET ROLE tw_secadmin;
SELECT tagwarden.SetUserLabels('mp', 'postgres', 'l3:a,b', 'l3:a', 'l1:a', 'l2:a', 'l3:a');
SELECT tagwarden.SetUserPrivs('mp', 'postgres', 'read,writeup');
SELECT policy_id = :mp AS mp, user_id::regrole, privs, max_read_label, max_write_label,
       min_write_level, read_label, write_label, row_label
FROM tagwarden.ShowLabel();
SELECT policy_id = :mp AS mp, deault_row_label_id, max_label_id, min_label_id, label_count
FROM tagwarden.ShowLabelLookup();
SELECT label_id, policy_id = :mp AS mp, to_hex(information_mask) AS mask
FROM tagwarden.ShowLabelMediation() ORDER BY label_id;
-- the session chooses its read label (merged with the min write label)
-- under its row label, and its row label within the write range
SELECT tagwarden.SetLabel('mp', 'l1:');
SELECT tagwarden.SetRowLabel('mp', 'l2:a');
SELECT read_label, row_label FROM tagwarden.ShowLabel();
SELECT deault_row_label_id FROM tagwarden.ShowLabelLookup();
SELECT c AS call, tw_try('SELECT tagwarden.' || c) AS result
FROM (VALUES ('SetLabel(''mp'', ''l3:a'')'), ('SetRowLabel(''mp'', ''l3:a,b'')'),
             ('SetLabel(''ip'', ''x:p'')'), ('SetLabel(''mp'', ''l9:'')'),
             ('SetLabel(''nope'', ''l1:'')'), ('SetRowLabel(''mp'', NULL)')) v(c);
-- a wider authorization keeps the chosen labels; a narrower one rebuilds
-- the record from the catalog
SELECT tagwarden.SetUserLabels('mp', 'postgres', 'l3:a,b,c', 'l3:a', 'l1:a', 'l2:a', 'l3:a');
SELECT read_label, row_label FROM tagwarden.ShowLabel();
SELECT tagwarden.SetUserLabels('mp', 'postgres', 'l3:a', 'l3:a', 'l1:a', 'l2:a', 'l3:a');
SELECT max_read_label, read_label, row_label FROM tagwarden.ShowLabel();
RESET ROLE;
CREATE ROLE tw_plain;
SET ROLE tw_plain;
SELECT c AS call, tw_try('SELECT count(*) FROM tagwarden.' || c) AS result
FROM (VALUES ('ShowLabel()'), ('ShowLabelLookup()'), ('ShowLabelMediation()'),
             ('SetLabel(''mp'', ''l1:'')'), ('SetRowLabel(''mp'', ''l1:'')')) v(c);
RESET ROLE;
