# A protected table, a labelled view or a labelled function dropped by any
# route takes its rows in the module's catalog with it, so that a new table
# of the same name, and one that gets the same oid, is not protected.  While
# access control is active, no route drops a protected table.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use TagwardenNode;

my $node = TagwardenNode::new_node('drops', "shared_preload_libraries = 'quorlen_host,tagwarden'\n");
TagwardenNode::add_dry_function($node);
$node->safe_psql('postgres', <<'SQL');
SET ROLE tw_secadmin;
SELECT tagwarden.CreatePolicyMac('dp', 'dp_lab', false);
SELECT tagwarden.CreateLevel('dp', 'pub', 1::int2);
SELECT tagwarden.CreateLabel('dp', 'pub:', 10);
SQL

sub set_mac
{
	my ($value) = @_;
	$node->safe_psql('postgres', "ALTER SYSTEM SET tagwarden.enable_mac = $value; SELECT pg_reload_conf();");
	$node->poll_query_until('postgres', 'SHOW tagwarden.enable_mac', $value)
	  or die "tagwarden.enable_mac did not become $value";
}

sub protect
{
	my ($schema, $table) = @_;
	$node->safe_psql('postgres', "SET ROLE tw_secadmin; SELECT tagwarden.ApplyPolicy('dp', '$schema', '$table');");
}

sub label_object
{
	my ($type, $schema, $name) = @_;
	$node->safe_psql('postgres',
		"SET ROLE tw_secadmin; SELECT tagwarden.ApplyObjPolicy('dp', '$type', '$schema', '$name', 'pub:');");
}

# the module's catalog rows that name the oid
sub rows_naming
{
	my ($oid) = @_;
	return $node->safe_psql('postgres',
		"SELECT (SELECT count(*) FROM tagwarden.tagwarden_policy_enforcement WHERE relation_oid = $oid)"
		  . " + (SELECT count(*) FROM tagwarden.tagwarden_obj WHERE obj_oid = $oid)");
}

sub oid_of
{
	my ($sql) = @_;
	return $node->safe_psql('postgres', "SELECT $sql");
}

$node->safe_psql('postgres', 'CREATE ROLE owner1');
my @routes = (
	# name, setup (its table is then protected), the drop, the protected table,
	# what must exist again before the table is made anew, labelled objects
	[ 'DROP SCHEMA ... CASCADE',
		"CREATE SCHEMA s1; GRANT USAGE ON SCHEMA s1 TO tw_secadmin; CREATE TABLE s1.t (id int); CREATE VIEW s1.v AS SELECT 1 AS x;"
		  . " CREATE FUNCTION s1.f() RETURNS int LANGUAGE sql AS 'SELECT 1';",
		'OFF:DROP SCHEMA s1 CASCADE', 's1.t', 'CREATE SCHEMA s1',
		[ [ 'view', 's1', 'v', "'s1.v'::regclass::oid" ], [ 'function', 's1', 'f', "'s1.f'::regproc::oid" ] ] ],
	[ 'DROP OWNED', 'CREATE TABLE owned_t (id int); ALTER TABLE owned_t OWNER TO owner1;',
		'OFF:DROP OWNED BY owner1', 'public.owned_t', '', [] ],
	[ 'DROP TABLE with the setting off', 'CREATE TABLE off_t (id int);',
		'OFF:DROP TABLE off_t', 'public.off_t', '', [] ],
	[ 'DROP of the partitioned parent',
		'CREATE TABLE part_t (id int); CREATE TABLE part_parent (id int, dp_lab int) PARTITION BY RANGE (id);',
		'OFF:ALTER TABLE part_parent ATTACH PARTITION part_t FOR VALUES FROM (0) TO (100)|OFF:DROP TABLE part_parent',
		'public.part_t', '', [] ],
	[ 'DROP of the inheritance parent',
		'CREATE TABLE inh_t (id int); CREATE TABLE inh_parent (id int);',
		'OFF:ALTER TABLE inh_t INHERIT inh_parent|OFF:DROP TABLE inh_parent CASCADE',
		'public.inh_t', '', [] ],
);

for my $r (@routes)
{
	my ($name, $setup, $drop, $table, $before, $objects) = @$r;
	my ($schema, $relname) = split /\./, $table;
	$node->safe_psql('postgres', $setup);
	protect($schema, $relname);
	label_object(@$_[ 0 .. 2 ]) for @$objects;
	my @oids = map { oid_of($_->[3]) } @$objects;
	my $oid = oid_of("'$table'::regclass::oid");
	is(rows_naming($oid), '1', "$name: the table is protected before");

	# "OFF:" steps run with the setting off; the drop, the last step, is
	# refused first with the setting on
	my @steps = split /\|/, $drop;
	for my $i (0 .. $#steps)
	{
		my $off = $steps[$i] =~ s/^OFF://;
		if ($i == $#steps)
		{
			is($node->safe_psql('postgres', "SELECT tw_dry(\$q\$$steps[$i]\$q\$)"),
				'55006: current table cannot be dropped, because mac policy has applied',
				"$name: refused while access control is active");
			is(rows_naming($oid), '1', "$name: the refused drop keeps the table protected");
		}
		set_mac('off') if $off;
		$node->safe_psql('postgres', $steps[$i]);
		set_mac('on') if $off;
	}
	is(rows_naming($oid), '0', "$name: the table's enforcement rows are gone");
	is(rows_naming($_), '0', "$name: the labels of a dropped view or function are gone") for @oids;

	# a new table with the same name and the same oid (the dead catalog row
	# of the old one would keep the oid from being handed out again)
	$node->safe_psql('postgres', $before) if $before ne '';
	$node->safe_psql('postgres', 'VACUUM pg_class');
	$node->stop;
	system_or_bail('pg_resetwal', '-o', $oid, $node->data_dir);
	$node->start;
	$node->safe_psql('postgres', "CREATE TABLE $table (id int)");
	is(oid_of("'$table'::regclass::oid"), $oid, "$name: the new table got the old oid");
	is($node->safe_psql('postgres', "SELECT tw_dry('INSERT INTO $table VALUES (1)', 'DROP TABLE $table')"),
		'(null)', "$name: the new table is not protected: DROP TABLE passes");
}

# the rows go with the drop's transaction, not before
$node->safe_psql('postgres', 'CREATE SCHEMA s2; GRANT USAGE ON SCHEMA s2 TO tw_secadmin; CREATE TABLE s2.kept (id int);');
protect('s2', 'kept');
my $kept = oid_of("'s2.kept'::regclass::oid");
set_mac('off');
$node->safe_psql('postgres', 'BEGIN; DROP SCHEMA s2 CASCADE; ROLLBACK;');
set_mac('on');
is(rows_naming($kept), '1', 'a rolled-back DROP SCHEMA keeps the table protected');
is($node->safe_psql('postgres', "SELECT tw_dry('DROP TABLE s2.kept')"),
	'55006: current table cannot be dropped, because mac policy has applied',
	'DROP TABLE of a protected table is still refused');

# drops elsewhere: a database without the extension, and the extension itself
$node->safe_psql('postgres', 'CREATE DATABASE other');
is($node->psql('other', 'CREATE TABLE x (id int); DROP TABLE x;'), 0,
	'a table of a database without the extension drops');
set_mac('off');
is($node->safe_psql('postgres', "SELECT tw_dry('DROP EXTENSION tagwarden CASCADE', "
		. "'SELECT count(*) FROM pg_class WHERE oid = $kept')"), '1',
	'with the setting off the extension drops with tables still protected');

done_testing();
