# vaultline loads only from shared_preload_libraries (or in a process
# without a postmaster), and its settings come from the configuration file.
use strict;
use warnings;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('vaultline');
$node->init;
$node->start;

# not preloaded: a load from a session is refused and defines nothing
my ($rc, $out, $err) = $node->psql('postgres', "LOAD 'vaultline'");
isnt($rc, 0, 'LOAD outside the preload list fails');
like($err, qr/ERROR:  This module can only be loaded via shared_preload_libraries/,
	'with the preload-only message');
($rc, $out, $err) = $node->psql('postgres',
	"LOAD 'vaultline'; SELECT current_setting('vaultline.device_name', true) IS NULL");
like($err, qr/only be loaded via shared_preload_libraries/, 'refused again in a new session');
is($node->safe_psql('postgres',
		"SELECT count(*) FROM pg_settings WHERE name ~ '^(vaultline|user_level_encrypt)\\.'"),
	'0', 'no setting was defined by the refused loads');

# without a postmaster (single-user mode) the library may be loaded
$node->stop;
my $single = '';
IPC::Run::run(
	[ 'postgres', '--single', '-D', $node->data_dir, '-c', 'log_min_messages=fatal', 'postgres' ],
	'<', \<<'SQL', '>', \$single, '2>', \$single);
LOAD 'vaultline';
SHOW vaultline.device_name;
CREATE FUNCTION vl_test_init_again() RETURNS text AS '$libdir/vaultline_test_shim' LANGUAGE C;
SELECT vl_test_init_again() AS again;
SQL
like($single, qr/device_name = "sm4"/, 'single-user mode loads it and defines the settings');
like($single, qr/again = "Scrypt_Init_hook,[A-Za-z_,]*,KeyringTspNum_hook; utility vaultline; startup vaultline"/,
	'a second _PG_init in the process defines nothing twice and keeps the hooks');
unlike($single, qr/ERROR/, 'and raises nothing');

# preloaded, with settings in the configuration file
$node->append_conf('postgresql.conf', <<'CONF');
shared_preload_libraries = 'vaultline'
vaultline.device_keyaccesspwd_file = 'other.cipher'
vaultline.device_port = 2222
user_level_encrypt.maxusernum = 10
vaultline.no_such_setting = 1
CONF
$node->start;
my %show = map { $_ => $node->safe_psql('postgres', "SHOW $_") } qw(
  vaultline.device_keyaccesspwd_file vaultline.device_port user_level_encrypt.maxusernum);
is($show{'vaultline.device_keyaccesspwd_file'}, 'keypwd.cipher',
	'the key-access password file keeps its default whatever the file says');
is($show{'vaultline.device_port'}, '2222', 'a device setting from the file');
is($show{'user_level_encrypt.maxusernum'}, '10', 'a user-level setting from the file');
ok($node->log_contains('invalid configuration parameter name "vaultline.no_such_setting"'),
	'an unknown name under the prefix is warned about');
ok($node->log_contains('"vaultline" is now a reserved prefix'), 'and the prefix reserved');

# a reload changes the settings; a bad value on reload is refused and the
# old value stays
$node->append_conf('postgresql.conf', "vaultline.device_port = 3333\n");
$node->reload;
$node->poll_query_until('postgres', "SELECT current_setting('vaultline.device_port') = '3333'")
  or die 'reload did not apply';
pass('a reload changes vaultline.device_port');
$node->append_conf('postgresql.conf', "vaultline.device_port = 70000\n");
$node->reload;
ok( $node->wait_for_log(qr/70000 is outside the valid range for parameter "vaultline.device_port"/),
	'an out-of-range value on reload is reported');
is($node->safe_psql('postgres', 'SHOW vaultline.device_port'), '3333', 'and not applied');

# a preloaded vaultline is loaded in every session: LOAD does nothing more
is($node->safe_psql('postgres', "LOAD 'vaultline'; SHOW vaultline.device_name"),
	'sm4', 'LOAD of the preloaded library is harmless');

$node->stop;
done_testing();
