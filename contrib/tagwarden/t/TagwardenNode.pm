# Clusters for the tagwarden TAP tests: the host layer preloaded, mandatory
# access control switched on in the configuration file, and the role
# tw_secadmin named as the security administrator.  check_script runs a
# SQL script of t/sql through psql the way pg_regress does and compares its
# output with t/expected.
package TagwardenNode;

use strict;
use warnings;
use File::Basename qw(dirname);
use File::Spec;
use IPC::Run;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $here = dirname(File::Spec->rel2abs(__FILE__));

sub new_node
{
	my ($name, $conf) = @_;
	my $node = PostgreSQL::Test::Cluster->new($name);
	$node->init;
	$node->append_conf('postgresql.conf', <<'CONF' . ($conf // ''));
shared_preload_libraries = 'quorlen_host'
tagwarden.enable_mac = on
quorlen_host.security_admin_role = 'tw_secadmin'
CONF
	$node->start;
	$node->safe_psql('postgres', <<'SQL');
CREATE ROLE tw_secadmin;
CREATE EXTENSION tagwarden;
SQL
	return $node;
}

sub check_script
{
	my ($node, $name) = @_;
	my $sql = "$here/sql/$name.sql";
	my $expected = "$here/expected/$name.out";
	my $out = '';
	IPC::Run::run([ 'psql', '-X', '-a', '-q', '-d', $node->connstr('postgres') ],
		'<', $sql, '>', \$out, '2>&1');
	my $results = "$PostgreSQL::Test::Utils::tmp_check/$name.out";
	open(my $fh, '>', $results) or die "cannot write $results: $!";
	print $fh $out;
	close $fh;
	my $want = -f $expected ? PostgreSQL::Test::Utils::slurp_file($expected) : '';
	my $same = $out eq $want;
	ok($same, "$name: output matches t/expected/$name.out");
	if (!$same)
	{
		my ($diff, $err) = ('', '');
		IPC::Run::run([ 'diff', '-u', $expected, $results ], '>', \$diff, '2>', \$err);
		diag($diff || $err);
	}
	return $same;
}

1;
