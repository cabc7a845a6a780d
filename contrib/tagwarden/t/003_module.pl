# Module entry: on-demand load, unload, the setting and its reload, the
# preload list and single-user mode.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use TagwardenNode;

my $node = TagwardenNode::new_node('module');
TagwardenNode::check_script($node, 'module_entry');

# turning the setting off forgets the cached oids; on again reloads them
my $s = $node->background_psql('postgres');
is($s->query_safe('SELECT tw_test_state()'), 'creating off, active on, ids loaded',
	'active with the setting on');
sub set_enable_mac
{
	my ($value) = @_;
	$node->safe_psql('postgres',
		"ALTER SYSTEM SET tagwarden.enable_mac = $value; SELECT pg_reload_conf()");
	for (1 .. 180)
	{
		return if $s->query_safe('SHOW tagwarden.enable_mac') eq $value;
		sleep 1;
	}
	die "the session never saw tagwarden.enable_mac = $value";
}
set_enable_mac('off');
is($s->query_safe('SELECT tw_test_state()'), 'creating off, active off, ids zero',
	'off after a reload, the oid cache emptied');
set_enable_mac('on');
is($s->query_safe('SELECT tw_test_state()'), 'creating off, active on, ids loaded',
	'on again: every oid is looked up anew');
$s->quit;

# preloaded: the hooks are in place before the first call into the module
$node->append_conf('postgresql.conf',
	"shared_preload_libraries = 'quorlen_host, tagwarden'\n");
$node->restart;
like($node->safe_psql('postgres', 'SELECT tw_test_hooks()'),
	qr/^MacNeedCheckPermisition_hook,MAC_Rewrite_hook,MacHiddenPolicyColumn_hook,MacCreateExtensionProcess_hook,MacCheckAlterTable_hook,ObjMediation_hook,SyncMacSession_hook; utility marker, next /,
	'preloaded: hooks filled at server start (the shim loads later, on top)');

# without a postmaster the module loads but access control stays off
$node->stop;
my $single = '';
IPC::Run::run(
	[ 'postgres', '--single', '-D', $node->data_dir, '-c', 'log_min_messages=fatal', 'postgres' ],
	'<', \"SHOW tagwarden.enable_mac;\nSELECT tw_test_state() AS state;\n",
	'>', \$single, '2>', \$single);
like($single, qr/enable_mac = "on"/, 'single-user mode: the setting is read');
like($single, qr/state = "creating off, active off, ids zero"/,
	'single-user mode: access control is off');
unlike($single, qr/ERROR/, 'single-user mode: no error');

$node->start;
ok(!$node->log_contains('undefined symbol'), 'no unresolved symbols in the log');

# installed through another extension's CASCADE, the module stays off while
# its own script runs, and is active once it is installed
$node->safe_psql('postgres', 'CREATE DATABASE cascade');
my ($ret, $out, $err) = $node->psql('cascade', <<'SQL');
CREATE EXTENSION tagwarden_dependent CASCADE;
SET ROLE tw_secadmin;
SELECT tagwarden.CreatePolicyMac('cp', 'cp_lab', false);
RESET ROLE;
SELECT policy_name FROM tagwarden.tagwarden_policy;
SQL
like($out, qr/^cp$/m, 'CREATE EXTENSION ... CASCADE installs tagwarden, then it is active');
unlike($err, qr/ERROR/, 'without an error');
$node->stop;
done_testing();
