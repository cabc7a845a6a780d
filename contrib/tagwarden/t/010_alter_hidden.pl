# The label column of a protected table: left out of '*' when its policy
# hides it, changed by ALTER TABLE or RENAME only by the security
# administrator, never part of an inheritance tree; and the read or
# execute check of labelled views, functions and procedures.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use TagwardenNode;

my $node = TagwardenNode::new_node('alter_hidden', "shared_preload_libraries = 'quorlen_host,tagwarden'\n");
TagwardenNode::add_try_function($node);
my $superuser = $node->safe_psql('postgres', 'SELECT current_user');

$node->safe_psql('postgres', <<'SQL');
CREATE ROLE tab_owner;
GRANT CREATE ON SCHEMA public TO tab_owner;
GRANT tab_owner TO tw_secadmin;
CREATE ROLE high;
CREATE ROLE low;
CREATE ROLE reader;
CREATE ROLE nobody;
CREATE ROLE colonly;
SET ROLE tw_secadmin;
-- hp hides its column, vp does not
SELECT tagwarden.CreatePolicyMac('hp', 'hlab', true), tagwarden.CreatePolicyMac('vp', 'vlab', false);
SELECT tagwarden.CreateLevel(p, 'lo', 1::int2), tagwarden.CreateLevel(p, 'hi', 2::int2)
FROM unnest('{hp,vp}'::text[]) p;
SELECT tagwarden.CreateLabel('hp', 'lo:', 10), tagwarden.CreateLabel('hp', 'hi:', 20),
       tagwarden.CreateLabel('vp', 'lo:', 11), tagwarden.CreateLabel('vp', 'hi:', 21);
SELECT tagwarden.SetUserLabels(p, 'high', 'hi:', 'hi:', 'hi:', 'hi:', 'hi:'),
       tagwarden.SetUserLabels(p, 'colonly', 'hi:', 'hi:', 'hi:', 'hi:', 'hi:'),
       tagwarden.SetUserLabels(p, 'low', 'lo:'), tagwarden.SetUserLabels(p, 'reader', 'lo:')
FROM unnest('{hp,vp}'::text[]) p;
SELECT tagwarden.SetUserPrivs('hp', 'reader', 'READ');
RESET ROLE;

SET ROLE tab_owner;
CREATE TABLE hidden_t (id int, body text, hlab int);
INSERT INTO hidden_t VALUES (1, 'a', 10), (2, 'b', 20);
CREATE TABLE shown_t (id int, vlab int);
INSERT INTO shown_t VALUES (1, 11);
-- a column named like a policy's column, in a table without the policy
CREATE TABLE plain_t (id int, hlab int);
INSERT INTO plain_t VALUES (1, 10);
CREATE TABLE other (id int, note text);
INSERT INTO other VALUES (1, 'n1'), (2, 'n2');
CREATE TABLE parent_t (id int);
CREATE TABLE child_t (id int, body text, hlab int);
CREATE TABLE parted (id int, body text, hlab int) PARTITION BY RANGE (id);
GRANT SELECT ON hidden_t, shown_t, plain_t, other TO PUBLIC;
RESET ROLE;
REVOKE SELECT ON hidden_t FROM PUBLIC;
GRANT SELECT ON hidden_t TO high, low, reader;
GRANT SELECT (id, body) ON hidden_t TO colonly;

SET ROLE tw_secadmin;
SELECT tagwarden.ApplyPolicy('hp', 'public', 'hidden_t'), tagwarden.ApplyPolicy('vp', 'public', 'shown_t');
RESET ROLE;
CREATE VIEW hidden_v AS SELECT * FROM hidden_t;
GRANT SELECT ON hidden_v TO PUBLIC;

-- runs a statement as a role and undoes it: 'ok' or the error
CREATE FUNCTION tw_as(who text, stmt text) RETURNS text LANGUAGE plpgsql AS $$
BEGIN
  BEGIN
    IF who <> '' THEN
      EXECUTE format('SET LOCAL ROLE %I', who);
    END IF;
    EXECUTE stmt;
    RAISE EXCEPTION USING ERRCODE = 'TW000', MESSAGE = 'ok';
  EXCEPTION
    WHEN SQLSTATE 'TW000' THEN RETURN 'ok';
    WHEN OTHERS THEN RETURN SQLSTATE || ': ' || SQLERRM;
  END;
END $$;
SQL

sub as_user
{
	my ($u, $sql) = @_;
	return $node->safe_psql('postgres', "SET SESSION AUTHORIZATION $u;\n$sql");
}

sub rows_of
{
	my ($u, $query) = @_;
	my $q = $query =~ s/'/''/gr;
	return as_user($u, "SELECT tw_try('SELECT ''['' || string_agg(row_to_json(x)::text, '', '' ORDER BY x::text) || '']'' FROM ($q) x')");
}

# ---- '*' and the label column ----
my @stars = (
	# name, query, rows as high sees them
	[ 'SELECT * of a hidden label column', 'SELECT * FROM hidden_t',
		'[{"id":1,"body":"a"}, {"id":2,"body":"b"}]' ],
	[ 'table.*', 'SELECT hidden_t.* FROM hidden_t',
		'[{"id":1,"body":"a"}, {"id":2,"body":"b"}]' ],
	[ 'the label column named', 'SELECT id, hlab FROM hidden_t',
		'[{"id":1,"hlab":10}, {"id":2,"hlab":20}]' ],
	[ '* and the label column named', 'SELECT *, hlab FROM hidden_t',
		'[{"id":1,"body":"a","hlab":10}, {"id":2,"body":"b","hlab":20}]' ],
	[ 'a policy that shows its column', 'SELECT * FROM shown_t', '[{"id":1,"vlab":11}]' ],
	[ 'the same name in an unprotected table', 'SELECT * FROM plain_t', '[{"id":1,"hlab":10}]' ],
	# the label column's number in its table is that of another join column
	[ 'a join', 'SELECT * FROM other o JOIN hidden_t h ON h.id = o.id',
		'[{"id":1,"note":"n1","id":1,"body":"a"}, {"id":2,"note":"n2","id":2,"body":"b"}]' ],
	[ 'the alias of a join', 'SELECT j.* FROM (other JOIN hidden_t USING (id)) j',
		'[{"id":1,"note":"n1","body":"a"}, {"id":2,"note":"n2","body":"b"}]' ],
	[ 'a merged join column that is the label column', 'SELECT * FROM hidden_t JOIN plain_t USING (hlab)',
		'[{"id":1,"body":"a","id":1}]' ],
	[ 'a merged column of a full join is no plain column',
		'SELECT * FROM hidden_t FULL JOIN plain_t USING (hlab) WHERE hidden_t.id = 1',
		'[{"hlab":10,"id":1,"body":"a","id":1}]' ],
	[ 'a sub-query that names the column', 'SELECT * FROM (SELECT id, hlab FROM hidden_t) s',
		'[{"id":1,"hlab":10}, {"id":2,"hlab":20}]' ],
	[ 'a view made with *', 'SELECT * FROM hidden_v', '[{"id":1,"body":"a"}, {"id":2,"body":"b"}]' ],
);
for my $case (@stars)
{
	my ($name, $query, $rows) = @$case;
	is(rows_of('high', $query), $rows, $name);
}
is(rows_of('low', 'SELECT * FROM hidden_t'), '[{"id":1,"body":"a"}]', 'rows are still filtered by their labels');
is(rows_of('colonly', 'SELECT * FROM hidden_t'), '[{"id":1,"body":"a"}, {"id":2,"body":"b"}]',
	'* needs no privilege on the hidden column');
is(rows_of('colonly', 'SELECT id, hlab FROM hidden_t'), '42501: permission denied for table hidden_t',
	'naming it needs the privilege');

# ---- ALTER TABLE and RENAME of the label column ----
my $denied = '42501: permission denied to alter label column';
my @alters = (
	# statement, result for the owner, for the administrator
	[ 'ALTER TABLE hidden_t RENAME COLUMN hlab TO x', $denied, 'ok' ],
	[ 'ALTER TABLE hidden_t RENAME hlab TO x', $denied, 'ok' ],
	[ 'ALTER TABLE hidden_t ADD COLUMN hlab int', $denied,
		'42701: column "hlab" of relation "hidden_t" already exists' ],
	[ 'ALTER TABLE hidden_t ADD COLUMN IF NOT EXISTS hlab int', $denied, 'ok' ],
	[ 'ALTER TABLE hidden_t DROP COLUMN hlab', $denied, 'ok' ],
	[ 'ALTER TABLE hidden_t DROP COLUMN IF EXISTS hlab', $denied, 'ok' ],
	[ 'ALTER TABLE hidden_t ALTER COLUMN hlab TYPE bigint', $denied, 'ok' ],
	[ 'ALTER TABLE hidden_t ALTER COLUMN hlab TYPE int USING hlab + 10', $denied, 'ok' ],
	[ 'ALTER TABLE hidden_t ALTER COLUMN hlab SET DEFAULT 20', $denied, 'ok' ],
	[ 'ALTER TABLE hidden_t ALTER COLUMN hlab DROP DEFAULT', $denied, 'ok' ],
	[ 'ALTER TABLE hidden_t ALTER COLUMN hlab SET NOT NULL', $denied, 'ok' ],
	[ 'ALTER TABLE hidden_t ALTER COLUMN hlab ADD GENERATED ALWAYS AS IDENTITY', $denied,
		'55000: column "hlab" of relation "hidden_t" must be declared NOT NULL before identity can be added' ],
	[ 'ALTER TABLE hidden_t ALTER COLUMN body SET STATISTICS 10, DROP COLUMN hlab', $denied, 'ok' ],
	# other columns, tables and kinds of sub-command
	[ 'ALTER TABLE hidden_t RENAME COLUMN body TO text_body', 'ok', 'ok' ],
	[ 'ALTER TABLE shown_t DROP COLUMN id',
		'42501: permission denied to drop a column of table "shown_t" protected by a label policy', 'ok' ],
	[ 'ALTER TABLE shown_t ALTER COLUMN id TYPE bigint', 'ok', 'ok' ],
	[ 'ALTER TABLE shown_t ALTER COLUMN id TYPE smallint',
		'42501: permission denied to validate every row of table "shown_t" protected by a label policy', 'ok' ],
	[ 'ALTER TABLE hidden_t ADD COLUMN extra int', 'ok', 'ok' ],
	# a check over the existing rows would be evaluated on hidden ones
	[ 'ALTER TABLE hidden_t ADD CONSTRAINT labelled CHECK (hlab > 0)',
		'42501: permission denied to evaluate an expression on every row of table "hidden_t" protected by a label policy',
		'ok' ],
	# and so would one made NOT VALID on every row written afterwards
	[ 'ALTER TABLE hidden_t ADD CONSTRAINT later CHECK (id > 0) NOT VALID',
		'42501: permission denied to evaluate an expression on every row of table "hidden_t" protected by a label policy',
		'ok' ],
	[ 'ALTER TABLE plain_t DROP COLUMN hlab', 'ok', 'ok' ],
	[ 'ALTER TABLE plain_t RENAME COLUMN hlab TO x', 'ok', 'ok' ],
	[ 'ALTER TABLE shown_t ALTER COLUMN vlab TYPE bigint', $denied, 'ok' ],
	[ 'ALTER TABLE IF EXISTS nosuch RENAME COLUMN hlab TO x', 'ok', 'ok' ],
);
for my $case (@alters)
{
	my ($stmt, $owner, $admin) = @$case;
	my $s = $stmt =~ s/'/''/gr;
	my %want = (tab_owner => $owner, tw_secadmin => $admin, $superuser => $owner);
	for my $who ('tab_owner', 'tw_secadmin', $superuser)
	{
		my $role = $who eq $superuser ? '' : $who;
		is($node->safe_psql('postgres', "SELECT tw_as('$role', '$s')"), $want{$who}, "$who: $stmt");
	}
}
is($node->safe_psql('postgres', q{SELECT string_agg(attname, ',' ORDER BY attnum) FROM pg_attribute
	WHERE attrelid = 'hidden_t'::regclass AND attnum > 0 AND NOT attisdropped}),
	'id,body,hlab', 'every change was undone');

# ---- inheritance trees ----
my $tree = sub { "0A000: table \"$_[0]\" cannot join an inheritance tree, because mac policy has applied" };
my @trees = (
	# statement, result for the owner and the administrator alike
	[ 'ALTER TABLE hidden_t INHERIT parent_t', $tree->('hidden_t') ],
	[ 'ALTER TABLE child_t INHERIT hidden_t', $tree->('hidden_t') ],
	[ 'CREATE TABLE kid () INHERITS (hidden_t)', $tree->('hidden_t') ],
	[ 'CREATE TABLE kid (note text) INHERITS (parent_t, hidden_t)', $tree->('hidden_t') ],
	[ 'ALTER TABLE parted ATTACH PARTITION hidden_t FOR VALUES FROM (0) TO (100)', $tree->('hidden_t') ],
	[ 'ALTER TABLE plain_t INHERIT parent_t', 'ok' ],
	[ 'CREATE TABLE kid () INHERITS (parent_t)', 'ok' ],
	[ 'ALTER TABLE parted ATTACH PARTITION child_t FOR VALUES FROM (0) TO (100)', 'ok' ],
);
for my $case (@trees)
{
	my ($stmt, $want) = @$case;
	my $s = $stmt =~ s/'/''/gr;
	for my $who ('tab_owner', 'tw_secadmin')
	{
		is($node->safe_psql('postgres', "SELECT tw_as('$who', '$s')"), $want, "$who: $stmt");
	}
}

# ---- labelled views, functions and procedures ----
$node->safe_psql('postgres', <<'SQL');
CREATE VIEW lo_v AS SELECT 1 AS x;
CREATE VIEW hi_v AS SELECT 1 AS x;
CREATE VIEW both_v AS SELECT 1 AS x;
CREATE VIEW free_v AS SELECT 1 AS x;
CREATE VIEW over_hi_v AS SELECT * FROM hi_v;
CREATE FUNCTION lo_f() RETURNS int LANGUAGE sql AS 'SELECT 1';
CREATE FUNCTION hi_f() RETURNS int LANGUAGE sql AS 'SELECT 1';
CREATE FUNCTION hi_agg_sfunc(int, int) RETURNS int LANGUAGE sql AS 'SELECT $1 + $2';
CREATE AGGREGATE hi_agg(int) (SFUNC = hi_agg_sfunc, STYPE = int, INITCOND = '0');
CREATE PROCEDURE hi_p() LANGUAGE sql AS 'SELECT 1';
GRANT SELECT ON lo_v, hi_v, both_v, free_v, over_hi_v TO PUBLIC;
SET ROLE tw_secadmin;
SELECT tagwarden.ApplyObjPolicy('hp', 'view', 'public', 'lo_v', 'lo:'),
       tagwarden.ApplyObjPolicy('hp', 'VIEW', 'public', 'hi_v', 'hi:'),
       tagwarden.ApplyObjPolicy('hp', 'view', 'public', 'both_v', 'lo:'),
       tagwarden.ApplyObjPolicy('vp', 'view', 'public', 'both_v', 'hi:'),
       tagwarden.ApplyObjPolicy('hp', 'function', 'public', 'lo_f', 'lo:'),
       tagwarden.ApplyObjPolicy('hp', 'function', 'public', 'hi_f', 'hi:'),
       tagwarden.ApplyObjPolicy('hp', 'function', 'public', 'hi_agg', 'hi:'),
       tagwarden.ApplyObjPolicy('hp', 'procedure', 'public', 'hi_p', 'hi:');
SQL
my $read = sub { "XX000: unauthorized read access for policy $_[0]" };
my $exec = sub { "XX000: unauthorized execute access for policy $_[0]" };
my @objects = (
	# statement, result for high, low, reader (READ on hp) and nobody
	[ 'SELECT x FROM free_v', 1, 1, 1, 1 ],
	[ 'SELECT x FROM lo_v', 1, 1, 1, $read->('hp') ],
	[ 'SELECT x FROM hi_v', 1, $read->('hp'), 1, $read->('hp') ],
	[ 'SELECT x FROM both_v', 1, $read->('vp'), $read->('vp'), $read->('hp') ],
	[ 'SELECT x FROM over_hi_v', 1, $read->('hp'), 1, $read->('hp') ],
	[ 'SELECT lo_f()', 1, 1, 1, $exec->('hp') ],
	[ 'SELECT hi_f()', 1, $exec->('hp'), 1, $exec->('hp') ],
	[ 'SELECT hi_agg(id) FROM other', 3, $exec->('hp'), 3, $exec->('hp') ],
	[ 'CALL hi_p()', 'ok', $exec->('hp'), 'ok', $exec->('hp') ],
);
for my $case (@objects)
{
	my ($stmt, @want) = @$case;
	my $s = $stmt =~ s/'/''/gr;
	my @users = ('high', 'low', 'reader', 'nobody');
	for my $i (0 .. $#users)
	{
		my $run = $stmt =~ /^CALL/ ? "tw_as('', '$s')" : "tw_try('$s')";
		is(as_user($users[$i], "SELECT $run"), $want[$i], "$users[$i]: $stmt");
	}
}

# ---- with the setting off nothing of this is checked ----
$node->safe_psql('postgres', 'ALTER SYSTEM SET tagwarden.enable_mac = off; SELECT pg_reload_conf()');
$node->poll_query_until('postgres', "SELECT current_setting('tagwarden.enable_mac') = 'off'")
  or die 'the setting did not change';
is(rows_of('high', 'SELECT * FROM hidden_t'),
	'[{"id":1,"body":"a","hlab":10}, {"id":2,"body":"b","hlab":20}]', 'setting off: * shows the label column');
is($node->safe_psql('postgres', "SELECT tw_as('tab_owner', 'ALTER TABLE hidden_t RENAME COLUMN hlab TO x')"),
	'ok', 'setting off: the owner may rename it');
is(as_user('nobody', "SELECT tw_try('SELECT x FROM hi_v')"), '1', 'setting off: labelled views are read');

$node->stop;
done_testing();
