# qdb_utils_function loads from shared_preload_libraries, across a restart,
# and on demand when it is not preloaded.
use strict;
use warnings;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('qdb');
$node->init;
$node->append_conf('postgresql.conf',
	"shared_preload_libraries = 'quorlen_host, qdb_utils_function'");
$node->start;

my $shim = <<'SQL';
CREATE EXTENSION qdb_utils_function;
CREATE FUNCTION qdb_test_hook_state() RETURNS text
  AS '$libdir/qdb_utils_test_shim', 'qdb_test_hook_state' LANGUAGE C;
SQL
$node->safe_psql('postgres', $shim);

# a fresh session: preloaded, the module's hook is already in place
is($node->safe_psql('postgres', 'SELECT qdb_test_hook_state()'),
	'loaded, hook pivot', 'preloaded module is loaded before first use');

$node->restart;
is($node->safe_psql('postgres', 'SELECT qdb_test_hook_state()'),
	'loaded, hook pivot', 'still preloaded after a restart');
is($node->safe_psql('postgres', "SELECT wm_concat(v) FROM (VALUES ('a'), ('b')) t(v)"),
	'a,b', 'functions work after a restart');

# only the host layer preloaded: the module comes in on first use
$node->append_conf('postgresql.conf', "shared_preload_libraries = 'quorlen_host'");
$node->restart;
is($node->safe_psql('postgres', 'SELECT qdb_test_hook_state()'),
	'not loaded', 'not loaded before first use');
is( $node->safe_psql(
		'postgres',
		"SELECT extractvalue('<a><b>1</b></a>', 'b'); SELECT qdb_test_hook_state()"),
	"1\nloaded, hook pivot",
	'loaded on demand by its first call');

# a crash of a backend and the restart that follows leave it loadable
$node->stop('immediate');
$node->start;
is($node->safe_psql('postgres', 'SELECT get_build_version()'),
	'07f9f5a902', 'loads after crash recovery');

ok(!$node->log_contains('undefined symbol'), 'no unresolved symbols in the log');

$node->stop;
done_testing();
