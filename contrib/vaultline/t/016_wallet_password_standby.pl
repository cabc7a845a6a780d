# A new wallet password reaches every server of the cluster through the
# WAL: a standby made with pg_basebackup -R replays a change of master key,
# a new encrypted tablespace and WALLET ALTER PASSWORD; once promoted, the
# new password opens its wallet and the old one is refused, also after a
# restart.  The WAL carries the digest of the password under the master
# key, never the password.  A change stopped after its record and before
# masterkey.kr is in place is finished by recovery; a standby refuses a
# password change of its own.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use VaultlineNode;

my ($old, $new, $third) = ('Old-pw-1', 'New-pw-2', 'Third-pw-3');
my $node = PostgreSQL::Test::Cluster->new('pw');
$node->init(allows_streaming => 1);
VaultlineNode::init_wallet($node, $old);
$node->append_conf('postgresql.conf', <<'CONF');
shared_preload_libraries = 'vaultline'
allow_in_place_tablespaces = on
restart_after_crash = on
checkpoint_timeout = 1h
CONF
$node->start;
VaultlineNode::wallet_open($node, $old);
$node->safe_psql('postgres', <<'SQL');
CREATE EXTENSION vaultline;
CREATE FUNCTION vl_test_stop_after(text) RETURNS void
  AS '$libdir/vaultline_test_shim' LANGUAGE C STRICT;
CREATE TABLESPACE p1 LOCATION '' WITH (encryption = true);
CREATE TABLE t1 (id int, v text) TABLESPACE p1;
INSERT INTO t1 SELECT g, md5(g::text) FROM generate_series(1, 100) g;
SQL

$node->backup('b1', backup_options => ['-R']);
my $standby = PostgreSQL::Test::Cluster->new('pw_standby');
$standby->init_from_backup($node, 'b1');
$standby->start;

# (password, whether it opens the wallet) on a node whose wallet is closed
sub passwords_ok
{
	my ($n, $name, $good, @bad) = @_;
	for my $pw (@bad)
	{
		my ($rc, $o, $e) = VaultlineNode::wallet_open($n, $pw);
		like($e, qr/wallet password verification failed/, "$name: '$pw' is refused");
	}
	my ($rc, $o, $e) = VaultlineNode::wallet_open($n, $good);
	is($rc, 0, "$name: '$good' opens the wallet") or diag($e);
}

# on the primary: a new master key, a new tablespace, then the new password
VaultlineNode::master_key($node);
$node->safe_psql('postgres', "CREATE TABLESPACE p2 LOCATION '' WITH (encryption = true); "
	  . 'CREATE TABLE t2 (id int, v text) TABLESPACE p2; '
	  . 'INSERT INTO t2 SELECT g, md5((g * 7)::text) FROM generate_series(1, 50) g');
VaultlineNode::wallet_close($node, $old);
VaultlineNode::wallet_alter($node, $old, $new);
my $rows = $node->safe_psql('postgres', 'SELECT (SELECT sum(id) FROM t1), (SELECT sum(id) FROM t2)');
my $lsn = $node->safe_psql('postgres', 'SELECT pg_current_wal_flush_lsn()');
$standby->poll_query_until('postgres', "SELECT pg_last_wal_replay_lsn() >= '$lsn'")
  or die 'the standby does not catch up';

{
	my $name = 'a standby';
	ok($standby->log_contains(qr/wallet password changed by the record at/), "$name: it replays the new password");
	my ($rc, $o, $e) = VaultlineNode::wallet_alter($standby, $new, $third);
	like($e, qr/cannot change the wallet password during recovery/, "$name: it refuses a change of its own");
	# the digest as masterkey.kr keeps it, after the 34 bytes of the algorithm name
	my $digest = substr(slurp_file($node->data_dir . '/.wallet/masterkey.kr'), 34, 64);
	like($digest, qr/^[0-9a-f]{64}$/, "$name: masterkey.kr holds the digest");
	my @wal = map { slurp_file($_) } glob($node->data_dir . '/pg_wal/0*');
	ok(!grep({ index($_, $new) >= 0 || index($_, $old) >= 0 || index($_, $digest) >= 0 } @wal),
		"$name: the WAL holds neither password nor the clear digest");
}

{
	my $name = 'the promoted standby';
	$standby->promote;
	$standby->poll_query_until('postgres', 'SELECT NOT pg_is_in_recovery()') or die 'no promotion';
	passwords_ok($standby, $name, $new, $old);
	is($standby->safe_psql('postgres', 'SELECT (SELECT sum(id) FROM t1), (SELECT sum(id) FROM t2)'), $rows,
		"$name: the tables of both tablespaces read back");
	$standby->restart;
	passwords_ok($standby, "$name, after a restart", $new, $old);
	is(VaultlineNode::wallet_close($standby, $new), '', "$name: the new password closes it");
	my ($rc, $o, $e) = VaultlineNode::wallet_alter($standby, $new, $third);
	is($rc, 0, "$name: it changes the password as a primary") or diag($e);
	passwords_ok($standby, "$name, its own change", $third, $new);
	$standby->stop;
}

{
	my $name = 'a change stopped after its record';
	my $offset = -s $node->logfile;
	my ($rc, $o, $e) = $node->psql('postgres',
		"SELECT vl_test_stop_after('password record'); " . VaultlineNode::wallet_alter_sql($new, $third));
	like($e, qr/server closed the connection unexpectedly|connection to server was lost/,
		"$name: the backend stops");
	$node->wait_for_log(qr/all server processes terminated; reinitializing/, $offset);
	$node->poll_query_until('postgres', 'SELECT true') or die 'the server does not come back';
	ok(!-e $node->data_dir . '/.wallet/masterkey.kr.tmp', "$name: no temporary file is left");
	passwords_ok($node, "$name, after recovery", $third, $new, $old);
	$node->restart;
	passwords_ok($node, "$name, after a restart", $third, $new);
	is($node->safe_psql('postgres', 'SELECT (SELECT sum(id) FROM t1), (SELECT sum(id) FROM t2)'), $rows,
		"$name: the tables read back");
}

$node->stop;
done_testing();
