# Two administrators create the same policy at once: the second waits for
# the first and, once it has committed, is refused with the usual message;
# the catalog holds one row.  A rollback of the first lets the second in.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use TagwardenNode;

my $node = TagwardenNode::new_node('concurrent');

sub policy_rows
{
	my ($where) = @_;
	return $node->safe_psql('postgres',
		"SELECT count(*) FROM tagwarden.tagwarden_policy WHERE $where");
}

my @cases = (
	# first session's call, second session's call, outcome of the first,
	# the second's expected error, rows counted
	[
		"CreatePolicyMac('race', 'race_col', false)",
		"CreatePolicyMac('RACE', 'other_col', false)",
		'COMMIT',
		qr/ERROR:  policy "race" already exists/,
		"policy_name = 'race'", 1
	],
	[
		"CreatePolicyMac('race2', 'shared_col', false)",
		"CreatePolicyMac('race3', 'shared_col', false)",
		'COMMIT',
		qr/ERROR:  policy column "shared_col" has already been used/,
		"policy_col_name = 'shared_col'", 1
	],
	[
		"CreatePolicyMac('race4', 'race4_col', false)",
		"CreatePolicyMac('race4', 'race4_col', true)",
		'ROLLBACK',
		undef,
		"policy_name = 'race4' AND policy_col_hidden", 1
	],
);

for my $case (@cases)
{
	my ($first, $second, $end, $error, $where, $rows) = @$case;
	my $stderr =
	  TagwardenNode::race($node, $first, $end, $second, 'tagwarden.CreatePolicyMac');
	if (defined $error)
	{
		like($stderr, $error, "$second after $first and $end: refused cleanly");
	}
	else
	{
		is($stderr, '', "$second after $first and $end: succeeds");
	}
	is(policy_rows($where), $rows, "$second: the catalog holds $rows row(s)");
}

# the sequence was advanced by rolled-back creations too; ids stay unique
is($node->safe_psql('postgres',
		'SELECT count(*) = count(DISTINCT oid) FROM tagwarden.tagwarden_policy'),
	't', 'policy ids are unique');

$node->stop;
done_testing();
