# Table policies applied and removed through the label column, and the
# labels of views, functions and procedures.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use TagwardenNode;

my $node = TagwardenNode::new_node('policies', "shared_preload_libraries = 'quorlen_host,tagwarden'\n");
TagwardenNode::add_try_function($node);
$node->safe_psql('postgres', <<'SQL');
CREATE ROLE auditor;
SET ROLE tw_secadmin;
SELECT tagwarden.CreatePolicyMac('tp', 'tp_lab', false);
SELECT tagwarden.CreatePolicyMac('up', 'up_lab', false);
SELECT tagwarden.CreateLevel(p, 'l1', 1::int2) FROM unnest('{tp,up}'::text[]) p;
SELECT tagwarden.CreateLabel('tp', 'l1:', 10), tagwarden.CreateLabel('up', 'l1:', 11);
SELECT tagwarden.SetUserLabels('tp', 'auditor', 'l1:'), tagwarden.SetUserPrivs('tp', 'auditor', 'FULL');
RESET ROLE;
CREATE TABLE fresh (id int);
INSERT INTO fresh VALUES (1);
CREATE TABLE adopt (id int, tp_lab int);
INSERT INTO adopt VALUES (1, 10), (2, NULL);
GRANT SELECT ON adopt TO auditor;
CREATE TABLE foreign_ids (id int, tp_lab int);
INSERT INTO foreign_ids VALUES (1, 10), (2, 11), (3, 12345);
CREATE TABLE wrong_type (id int, tp_lab text);
CREATE VIEW a_view AS SELECT 1 AS x;
CREATE TABLE parted (id int) PARTITION BY RANGE (id);
CREATE TABLE parted_1 PARTITION OF parted FOR VALUES FROM (0) TO (10);
CREATE TABLE "MixedTable" (id int);
CREATE FUNCTION over(int) RETURNS int LANGUAGE sql AS 'SELECT 1';
CREATE FUNCTION over(text) RETURNS int LANGUAGE sql AS 'SELECT 2';
CREATE PROCEDURE proc() LANGUAGE sql AS 'SELECT 1';
CREATE VIEW MixedView AS SELECT 1 AS x;
CREATE VIEW plainname AS SELECT 1 AS x;
SQL

sub admin_try
{
	my ($call) = @_;
	my $sql = $call =~ s/'/''/gr;
	return $node->safe_psql('postgres',
		"SET ROLE tw_secadmin; SELECT tw_try('SELECT tagwarden.$sql');");
}

sub column_state
{
	my ($table) = @_;
	return $node->safe_psql('postgres', <<"SQL");
SELECT coalesce(string_agg(format_type(a.atttypid, a.atttypmod) || ' default '
       || coalesce(pg_get_expr(d.adbin, d.adrelid), 'none'), ';'), 'no column')
FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
WHERE a.attrelid = '$table'::regclass AND a.attname = 'tp_lab' AND NOT a.attisdropped
SQL
}

my $tp = $node->safe_psql('postgres',
	"SELECT oid FROM tagwarden.tagwarden_policy WHERE policy_name = 'tp'");
my $default = "integer default tagwarden.generate_default_label_value('$tp'::oid)";

# applying: what each table kind gives
my @apply = (
	# table, result of ApplyPolicy, label column afterwards
	[ 'fresh', '', $default ],
	[ 'adopt', '', $default ],
	[ 'wrong_type', '42601: policy column already exists in relation with different type',
		'text default none' ],
	[ 'a_view', '42P01: relation "a_view" is not a normal table', 'no column' ],
	[ 'parted', '42P01: relation "parted" is not a normal table', 'no column' ],
	[ 'parted_1', '42P01: Mac do not support partition table', 'no column' ],
	[ 'nosuch', '42P01: relation "public"."nosuch" does not exist', undef ],
	[ 'MixedTable', '42P01: relation "public"."mixedtable" does not exist', undef ],
	[ '"MixedTable"', '', $default ],
);
for my $case (@apply)
{
	my ($table, $result, $column) = @$case;
	is(admin_try("ApplyPolicy('tp', 'public', '$table')"), $result, "apply to $table");
	is(column_state($table), $column, "label column of $table") if defined $column;
}
is($node->safe_psql('postgres', 'SET SESSION AUTHORIZATION auditor; SELECT id, tp_lab FROM adopt ORDER BY id'),
	"1|10\n2|",
	'an adopted column keeps its values');
is(admin_try("ApplyPolicy('tp', 'public', 'fresh')"),
	'3F000: table "fresh" has already been applied policy', 'applying twice is refused');
is(column_state('fresh'), $default, 'and leaves the table as it was');
is($node->safe_psql('postgres', "SELECT count(*) FROM tagwarden.tagwarden_policy_enforcement "
		. "WHERE relation_oid = 'fresh'::regclass"), '1', 'one enforcement row');
is($node->safe_psql('postgres', "SELECT tw_try('SELECT tagwarden.ApplyPolicy(''tp'', ''public'', ''adopt'')')"),
	'42501: permission denied to apply policy', 'only the administrator applies');

# an adopted column with numbers that are no label of the policy warns
my ($ret, $out, $err) = $node->psql('postgres',
	"SET ROLE tw_secadmin; SELECT tagwarden.ApplyPolicy('tp', 'public', 'foreign_ids');");
is($ret, 0, 'a column with foreign ids is adopted');
like($err, qr/WARNING:  policy column "tp_lab" of table "foreign_ids" holds values that are not labels of policy "tp"/,
	'with a warning about the foreign ids');
($ret, $out, $err) = $node->psql('postgres',
	"SET ROLE tw_secadmin; SELECT tagwarden.ApplyPolicy('tp', 'public', 'adopt');");
unlike($err, qr/WARNING/, 'label ids and nulls give no warning');

# removing, keeping and dropping the column; applying again
my @remove = (
	[ "RemovePolicy('tp', 'public', 'fresh', false)", '', 'integer default none' ],
	[ "RemovePolicy('tp', 'public', 'fresh', false)", '42601: policy "tp" is not applied to table "fresh"',
		'integer default none' ],
	[ "ApplyPolicy('tp', 'public', 'fresh')", '', $default ],
	[ "RemovePolicy('tp', 'public', 'fresh', true)", '', 'no column' ],
	[ "RemovePolicy('tp', 'public', 'nosuch', true)", '42P01: relation "public"."nosuch" does not exist',
		'no column' ],
	[ "RemovePolicy('up', 'public', 'adopt', true)", '42601: policy "up" is not applied to table "adopt"',
		'no column' ],
);
for my $case (@remove)
{
	my ($call, $result, $column) = @$case;
	is(admin_try($call), $result, $call);
	is(column_state('fresh'), $column, "label column of fresh after $call");
}
is($node->safe_psql('postgres', 'SELECT * FROM fresh'), '1', 'rows stay when the column goes');

# questions the rewriter asks: a table with two policies, one disabled
$node->safe_psql('postgres', <<'SQL');
SET ROLE tw_secadmin;
SELECT tagwarden.ApplyPolicy('up', 'public', 'adopt');
SELECT tagwarden.DisablePolicy('up');
SQL
my $plan = $node->safe_psql('postgres', 'EXPLAIN (COSTS OFF, VERBOSE) SELECT id FROM adopt');
like($plan, qr/read_mediation\('$tp'::oid, adopt\.tp_lab\)/, 'the enabled policy filters');
unlike($plan, qr/up_lab/, 'the disabled one does not');
$node->safe_psql('postgres', "SET ROLE tw_secadmin; SELECT tagwarden.EnablePolicy('up')");
$plan = $node->safe_psql('postgres', 'EXPLAIN (COSTS OFF, VERBOSE) SELECT id FROM adopt');
like($plan, qr/read_mediation\('$tp'::oid, adopt\.tp_lab\) AND .*read_mediation\('\d+'::oid, adopt\.up_lab\)/,
	'two enabled policies filter in one AND');
is($node->safe_psql('postgres', "SELECT tw_try('SELECT count(*) FROM adopt')"), '0',
	'a session without authorization reads nothing');

# object labels
my @objects = (
	# call, result, label rows of the object afterwards (type text|count)
	[ "ApplyObjPolicy('tp', 'VIEW', 'public', 'plainname', 'l1:')", '', 'plainname', 'VIEW|1' ],
	[ "ApplyObjPolicy('tp', 'view', 'public', 'plainname', 'l1:')", '', 'plainname', 'VIEW|1,view|1' ],
	[ "ApplyObjPolicy('tp', 'function', 'public', 'over', 'l1:')", '', 'over', 'function|2' ],
	[ "ApplyObjPolicy('tp', 'Procedure', 'public', 'proc', 'l1:')", '', 'proc', 'Procedure|1' ],
	[ "ApplyObjPolicy('tp', 'view', 'public', 'MixedView', 'l1:')",
		'42P01: view "public"."MixedView" does not exist', 'mixedview', '' ],
	[ "ApplyObjPolicy('tp', 'view', 'public', 'fresh', 'l1:')", '42P01: view "fresh" is not a view', 'fresh', '' ],
	[ "ApplyObjPolicy('tp', 'function', 'public', 'Over', 'l1:')", 'XX000: function : Over do not exist', 'over',
		'function|2' ],
	[ "ApplyObjPolicy('tp', 'table', 'public', 'fresh', 'l1:')",
		"XX000: obj type must be view\xe3\x80\x81function or procedure", 'fresh', '' ],
	[ "ApplyObjPolicy('tp', NULL, 'public', 'fresh', 'l1:')", 'XX000: obj type can not be null', 'fresh', '' ],
	[ "ApplyObjPolicy('tp', 'view', 'public', NULL, 'l1:')", 'XX000: view can not be null', 'fresh', '' ],
	[ "ApplyObjPolicy('tp', 'view', 'nosuchschema', 'plainname', 'l1:')",
		'3F000: schema "nosuchschema" does not exist', 'plainname', 'VIEW|1,view|1' ],
	[ "DropObjPolicy('tp', 'view', 'public', 'plainname')", '', 'plainname', 'view|1' ],
	[ "DropObjPolicy('tp', 'view', 'public', 'plainname')", '', 'plainname', '' ],
	[ "DropObjPolicy('tp', 'view', 'public', 'plainname')", 'XX000: view : plainname label do not exist',
		'plainname', '' ],
	[ "DropObjPolicy('tp', 'function', 'public', 'over')", '', 'over', '' ],
	[ "DropObjPolicy('tp', 'function', 'public', 'over')", 'XX000: function : over label do not exist', 'over', '' ],
);
for my $case (@objects)
{
	my ($call, $result, $name, $rows) = @$case;
	is(admin_try($call), $result, $call);
	is($node->safe_psql('postgres', <<"SQL"), $rows, "labels of $name after $call");
SELECT coalesce(string_agg(obj_type || '|' || n, ',' ORDER BY obj_type), '')
FROM (SELECT obj_type, count(*) n FROM tagwarden.tagwarden_obj o
      WHERE obj_oid IN (SELECT oid FROM pg_class WHERE relname = '$name'
                        UNION SELECT oid FROM pg_proc WHERE proname = '$name')
      GROUP BY obj_type) x
SQL
}

$node->stop;

# without the module among the preloaded libraries, a session that never
# called one of its functions is not filtered: applying a policy says so
my $late = TagwardenNode::new_node('late');
$late->safe_psql('postgres', <<'SQL');
SET ROLE tw_secadmin;
SELECT tagwarden.CreatePolicyMac('tp', 'tp_lab', false);
RESET ROLE;
CREATE TABLE t (id int);
SQL
($ret, $out, $err) = $late->psql('postgres',
	"SET ROLE tw_secadmin; SELECT tagwarden.ApplyPolicy('tp', 'public', 't');");
like($err, qr/WARNING:  tagwarden is not loaded through shared_preload_libraries/,
	'applying a policy without the preloaded module warns');
$late->stop;
done_testing();
