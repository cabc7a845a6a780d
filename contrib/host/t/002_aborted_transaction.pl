# A statement that ends a failed transaction block reaches the layer's
# utility hook inside an aborted transaction, where no catalog may be read:
# the server must not crash, for any login, whatever the block changed.
use strict;
use warnings;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('aborted');
$node->init;
$node->append_conf('postgresql.conf', <<'CONF');
shared_preload_libraries = 'quorlen_host'
quorlen_host.security_admin_role = 'secadmin'
CONF
$node->start;
$node->safe_psql('postgres', <<'SQL');
CREATE ROLE secadmin;
CREATE ROLE plain LOGIN;
CREATE ROLE creator LOGIN CREATEROLE;
SQL

# a second session that a server restart would end
my $watcher = $node->background_psql('postgres', on_error_stop => 0);
my $started = $watcher->query_safe('SELECT pg_postmaster_start_time()');

my @cases = (
	# login, statements that change a role before the failure
	[ 'plain', "ALTER ROLE CURRENT_USER PASSWORD 'x';" ],
	[ 'creator', "CREATE ROLE r1; ALTER ROLE r1 PASSWORD 'y';" ],
	[ 'creator', "CREATE ROLE r2; GRANT r2 TO creator; SET ROLE r2;" ],
	[ 'postgres', "ALTER ROLE secadmin PASSWORD 'z';" ],
);
for my $case (@cases)
{
	my ($login, $changes) = @$case;
	for my $end ('ROLLBACK', 'COMMIT', 'ROLLBACK AND CHAIN; ROLLBACK')
	{
		my ($ret, $out, $err) = $node->psql('postgres',
			"BEGIN; $changes SELECT 1/0; $end; SELECT 'alive';",
			on_error_stop => 0, extra_params => [ '-U', $login ]);
		like($out, qr/alive/, "$login: $changes then $end: the session goes on");
		like($err, qr/division by zero/, "$login: $changes then $end: only the failure is reported");
	}
	# a savepoint's failure, undone with ROLLBACK TO
	my ($ret, $out) = $node->psql('postgres',
		"BEGIN; SAVEPOINT s; $changes SELECT 1/0; ROLLBACK TO s; SELECT 'inner'; ROLLBACK;",
		on_error_stop => 0, extra_params => [ '-U', $login ]);
	like($out, qr/inner/, "$login: $changes in a failed savepoint");
}

is($watcher->query_safe('SELECT pg_postmaster_start_time()'), $started,
	'no session was restarted');
$watcher->quit;
is($node->safe_psql('postgres', "SELECT count(*) FROM pg_roles WHERE rolname IN ('r1', 'r2')"),
	'0', 'every change of the failed blocks was undone');

$node->stop;
done_testing();
