# The host layer loads through shared_preload_libraries and keeps its
# superuser-only setting across a restart.
use strict;
use warnings;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('host');
$node->init;
$node->append_conf('postgresql.conf', "shared_preload_libraries = 'quorlen_host'");
$node->start;

$node->safe_psql('postgres', 'CREATE EXTENSION quorlen_host');
is($node->safe_psql('postgres', 'SELECT quorlen_host_preloaded()'),
	't', 'loaded from shared_preload_libraries');

$node->safe_psql('postgres', 'CREATE ROLE secadmin');
$node->safe_psql('postgres',
	"ALTER SYSTEM SET quorlen_host.security_admin_role = 'secadmin'");
$node->restart;
is( $node->safe_psql(
		'postgres', 'SET ROLE secadmin; SELECT quorlen_host_is_security_admin()'),
	't',
	'setting in the configuration names the administrator after a restart');

# without preloading, the layer still loads on demand but says so
$node->append_conf('postgresql.conf', "shared_preload_libraries = ''");
$node->restart;
is($node->safe_psql('postgres', 'SELECT quorlen_host_preloaded()'),
	'f', 'loaded on demand is reported as not preloaded');

$node->stop;
done_testing();
