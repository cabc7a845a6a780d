# The session's labels follow the catalog at every statement: a change of
# an authorization in one session changes what another session's prepared
# statement, PL/pgSQL function and open transaction see at their next
# execution.  The catalog reads at the start of a statement leave the
# transaction's own snapshot alone.  Two administrators changing one
# authorization at once: the second sees the first's change.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use IPC::Run;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use TagwardenNode;

my $node = TagwardenNode::new_node('revocation');
$node->safe_psql('postgres', <<'SQL');
CREATE ROLE alice LOGIN;
CREATE ROLE dave;
SET ROLE tw_secadmin;
SELECT tagwarden.CreatePolicyMac('rp', 'rp_col', false);
SELECT tagwarden.CreateLevel('rp', 'pub', 1::int2), tagwarden.CreateLevel('rp', 'sec', 2::int2);
SELECT tagwarden.CreateCompartment('rp', 'a', 1::int2), tagwarden.CreateCompartment('rp', 'b', 2::int2);
SELECT tagwarden.CreateLabel('rp', t, id)
FROM (VALUES (1, 'pub:'), (2, 'pub:a'), (3, 'sec:'), (4, 'sec:a'), (5, 'sec:b'),
             (6, 'sec:a,b')) v(id, t);
RESET ROLE;
CREATE TABLE docs (id int, lab int);
INSERT INTO docs SELECT i, i FROM generate_series(1, 6) i;
GRANT SELECT ON docs TO alice;
SQL
my $rp = $node->safe_psql('postgres',
	"SELECT oid FROM tagwarden.tagwarden_policy WHERE policy_name = 'rp'");
my $visible = "SELECT coalesce(string_agg(id::text, ',' ORDER BY id), '') FROM docs "
  . "WHERE tagwarden.read_mediation($rp, lab)";

sub admin
{
	my ($calls) = @_;
	$node->safe_psql('postgres',
		"SET ROLE tw_secadmin;\n" . join('', map { "SELECT tagwarden.$_;\n" } @$calls));
}

# alice starts without an authorization
sub reset_alice
{
	admin([ "DropUserAccess('rp', 'alice')" ])
	  if $node->safe_psql('postgres',
		"SELECT count(*) FROM tagwarden.tagwarden_user WHERE user_oid = 'alice'::regrole");
}

# alice reads through a generic plan of a prepared statement and through
# a PL/pgSQL function whose plan is cached; her first EXECUTE loads the
# module into her process in the middle of the statement
my $alice = $node->background_psql('postgres', on_error_stop => 0,
	extra_params => [ '-U', 'alice' ]);
$alice->query_safe('SET plan_cache_mode = force_generic_plan');
$alice->query_safe("PREPARE q AS $visible");
$node->safe_psql('postgres', <<"SQL");
CREATE FUNCTION visible() RETURNS text LANGUAGE plpgsql AS \$\$
DECLARE
  r text;
BEGIN
  $visible INTO r;
  RETURN r;
END \$\$;
SQL

my $all_labels = "SetUserLabels('rp', 'alice', 'sec:a,b', 'sec:a,b', 'sec:a,b', 'sec:a,b', 'sec:a,b')";
my @changes = (
	# what changes, the authorization before, the change, rows before and after
	[ 'labels narrowed', [ $all_labels, "SetUserPrivs('rp', 'alice', NULL)" ],
		[ "SetUserLabels('rp', 'alice', 'sec:a')" ], '1,2,3,4,5,6', '1' ],
	[ 'a compartment taken', [ $all_labels, "SetUserPrivs('rp', 'alice', NULL)" ],
		[ "SetCompartments('rp', 'alice', 'a', 'a', 'a', 'a', 'a')" ], '1,2,3,4,5,6', '1,2,3,4' ],
	[ 'READ revoked',
		[ "SetUserLabels('rp', 'alice', 'sec:a,b', 'sec:a,b', 'pub:', 'pub:', 'sec:a,b')",
		  "SetUserPrivs('rp', 'alice', 'READ')" ],
		[ "SetUserPrivs('rp', 'alice', NULL)" ], '1,2,3,4,5,6', '1' ],
	[ 'authorization dropped', [ $all_labels, "SetUserPrivs('rp', 'alice', NULL)" ],
		[ "DropUserAccess('rp', 'alice')" ], '1,2,3,4,5,6', '' ],
	[ 'READ granted', [ "SetUserLabels('rp', 'alice', 'sec:a,b', 'sec:a,b', 'pub:', 'pub:', 'sec:a,b')",
		  "SetUserPrivs('rp', 'alice', NULL)" ],
		[ "SetUserPrivs('rp', 'alice', 'read')" ], '1', '1,2,3,4,5,6' ],
);
my @ways = (
	# how alice reads, the transaction it reads in
	[ 'prepared statement', 'EXECUTE q', undef ],
	[ 'PL/pgSQL function', 'SELECT visible()', undef ],
	[ 'prepared statement in a transaction', 'EXECUTE q', 'BEGIN' ],
	[ 'PL/pgSQL in a repeatable-read transaction', 'SELECT visible()',
		'BEGIN ISOLATION LEVEL REPEATABLE READ' ],
);
for my $change (@changes)
{
	my ($what, $before_calls, $calls, $before, $after) = @$change;
	for my $way (@ways)
	{
		my ($how, $query, $begin) = @$way;
		reset_alice();
		admin($before_calls);
		$alice->query_safe($begin) if $begin;
		is($alice->query_safe($query), $before, "$what, $how: before");
		admin($calls);
		is($alice->query_safe($query), $after, "$what, $how: at the next execution");
		$alice->query_safe('COMMIT') if $begin;
	}
}

# one change sideways, a write compartment taken and another given: the
# labels the session held before do not survive it
reset_alice();
admin([ "SetUserLabels('rp', 'alice', 'sec:a,b', 'sec:a', 'pub:', 'sec:a', 'sec:a')" ]);
is($alice->query_safe("SELECT tagwarden.write_mediation($rp, 4)"), 't', 'sec:a writable');
admin([ "SetUserLabels('rp', 'alice', 'sec:a,b', 'sec:b', 'pub:', 'sec:b', 'sec:b')" ]);
is($alice->query_safe("SELECT tagwarden.write_mediation($rp, 5)"), 't', 'sec:b writable');
my $err = '';
$node->psql('postgres', "SELECT tagwarden.write_mediation($rp, 4)",
	extra_params => [ '-U', 'alice' ], stderr => \$err);
like($err, qr/unauthorized write access for policy rp/,
	'write compartment a replaced by b: sec:a no longer writable');

# a repeatable-read transaction keeps its data snapshot while the labels
# follow the catalog; serializable, imported snapshots and cursors work
reset_alice();
admin([ $all_labels ]);
$alice->query_safe('BEGIN ISOLATION LEVEL REPEATABLE READ');
is($alice->query_safe('SELECT count(*) FROM docs'), '6', 'repeatable read: 6 rows');
$node->safe_psql('postgres', 'INSERT INTO docs VALUES (7, 1)');
admin([ "SetUserLabels('rp', 'alice', 'sec:a')" ]);
is($alice->query_safe('SELECT count(*) FROM docs'), '6', 'repeatable read: still 6 rows');
is($alice->query_safe('EXECUTE q'), '1', 'repeatable read: the narrowed labels apply');
$alice->query_safe('COMMIT');
is($alice->query_safe('EXECUTE q'), '1,7', 'after the transaction: the new row');
$node->safe_psql('postgres', 'DELETE FROM docs WHERE id = 7');

$alice->query_safe('BEGIN ISOLATION LEVEL SERIALIZABLE');
is($alice->query_safe('SELECT count(*) FROM docs'), '6', 'serializable: first statement');
is($alice->query_safe('SELECT count(*) FROM docs'), '6', 'serializable: second statement');
$alice->query_safe('COMMIT');

my $exporter = $node->background_psql('postgres');
$exporter->query_safe('BEGIN ISOLATION LEVEL REPEATABLE READ');
my $snapshot = $exporter->query_safe('SELECT pg_export_snapshot()');
$alice->query_safe('BEGIN ISOLATION LEVEL REPEATABLE READ');
$alice->query("SET TRANSACTION SNAPSHOT '$snapshot'");
is($alice->{stderr}, '', 'a snapshot can be imported at the start of a transaction');
$alice->query_safe('COMMIT');
$exporter->quit;

$alice->query_safe('BEGIN');
$alice->query_safe('DECLARE c CURSOR FOR SELECT id FROM docs ORDER BY id');
is($alice->query_safe('FETCH 1 FROM c') . $alice->query_safe('FETCH 1 FROM c'), '12',
	'a cursor reads on across statements');
$alice->query_safe('COMMIT');
$alice->quit;

# every statement of a multi-statement message is brought up to date,
# not only the first
admin([ "SetUserLabels('rp', 'postgres', 'sec:a,b', 'sec:a,b', 'pub:', 'pub:', 'sec:a,b')" ]);
my $message = join('; ',
	"PREPARE m AS $visible",
	"SET ROLE tw_secadmin", "SELECT tagwarden.SetUserPrivs('rp', 'postgres', 'READ')",
	"RESET ROLE", "CREATE TEMP TABLE r1 AS EXECUTE m",
	"SET ROLE tw_secadmin", "SELECT tagwarden.SetUserPrivs('rp', 'postgres', NULL)",
	"RESET ROLE", "CREATE TEMP TABLE r2 AS EXECUTE m",
	"SELECT (SELECT * FROM r1) || '/' || (SELECT * FROM r2)");
my ($stdout, $stderr) = ('', '');
IPC::Run::run([ 'psql', '-X', '-A', '-t', '-d', $node->connstr('postgres'), '-c', $message ],
	'>', \$stdout, '2>', \$stderr);
# psql prints every statement's result; the last line is the last one's
my ($last) = (split /\n/, $stdout)[-1];
is($last, '1,2,3,4,5,6/1', 'one message: each statement sees the change before it');
is($stderr, '', 'one message: no error');

# two administrators change alice's authorization at once: the second
# waits for the first and then works on what the first left
my @races = (
	# first call, how it ends, second call, the second's error, the
	# authorization left (privileges/max level)
	[ "DropUserAccess('rp', 'alice')", 'COMMIT', "SetUserPrivs('rp', 'alice', 'READ')",
		qr/ERROR:  user alice has not been authorized policy "rp"/, '' ],
	[ "DropUserAccess('rp', 'alice')", 'COMMIT', "SetDefRowLabel('rp', 'alice', 'sec:')",
		qr/ERROR:  user alice has not been authorized policy "rp"/, '' ],
	[ "DropUserAccess('rp', 'alice')", 'COMMIT', "DropUserAccess('rp', 'alice')",
		qr/ERROR:  user alice has not been authorized to access policy "rp"/, '' ],
	[ "DropUserAccess('rp', 'alice')", 'ROLLBACK', "SetUserPrivs('rp', 'alice', 'READ')",
		undef, '1/2' ],
	[ "SetUserPrivs('rp', 'alice', 'FULL')", 'COMMIT', "SetUserLabels('rp', 'alice', 'pub:')",
		undef, '2/1' ],
);
for my $race (@races)
{
	my ($first, $end, $second, $error, $left) = @$race;
	reset_alice();
	admin([ $all_labels ]);
	my ($function) = $second =~ /^(\w+)/;
	my $stderr = TagwardenNode::race($node, $first, $end, $second, "tagwarden.$function");
	if (defined $error)
	{
		like($stderr, $error, "$second after $first and $end: refused");
	}
	else
	{
		is($stderr, '', "$second after $first and $end: done");
	}
	is($node->safe_psql('postgres',
			"SELECT string_agg(privileges || '/' || max_level, ',') FROM tagwarden.tagwarden_user "
			  . "WHERE user_oid = 'alice'::regrole"),
		$left, "$second after $first and $end: the authorization left");
}

$node->stop;
done_testing();
