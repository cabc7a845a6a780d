# The earlier master keys that replay still needs: many changes of master
# key between two checkpoints (more than any fixed number of kept keys),
# with tablespace keys logged under keys in the middle of them, then an
# immediate stop: recovery replays every change and every key record under
# its own key, on the primary and on a streaming standby that replays them
# again from its restart point.  The history lets an entry go only once a
# checkpoint is past its record.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use VaultlineNode;

my $password = 'History-pw-33';
my $renews = 40;
my $node = PostgreSQL::Test::Cluster->new('hist');
$node->init(allows_streaming => 1);
VaultlineNode::init_wallet($node, $password);
$node->append_conf('postgresql.conf', <<'CONF');
shared_preload_libraries = 'vaultline'
allow_in_place_tablespaces = on
checkpoint_timeout = 1h
max_wal_size = 1GB
CONF
$node->start;
VaultlineNode::wallet_open($node, $password);
$node->safe_psql('postgres', <<'SQL');
CREATE EXTENSION vaultline;
CREATE FUNCTION vl_test_tablespace_key(oid) RETURNS text
  AS '$libdir/vaultline_test_shim' LANGUAGE C STRICT;
CREATE TABLESPACE h0 LOCATION '' WITH (encryption = true);
CREATE TABLE t0 (id int, v text) TABLESPACE h0;
INSERT INTO t0 SELECT g, md5(g::text) FROM generate_series(1, 200) g;
SQL
my $wallet = $node->data_dir . '/.wallet';
my $history_header = 32;
my $history_entry = 24;

$node->backup('b1');
my $standby = PostgreSQL::Test::Cluster->new('hist_standby');
$standby->init_from_backup($node, 'b1', has_streaming => 1);
$standby->append_conf('postgresql.conf', "checkpoint_timeout = 1h\nmax_wal_size = 1GB\n");
$standby->start;

sub keys_of { my ($n) = @_; return VaultlineNode::tablespace_keys($n, 'h%'); }

sub rows_of
{
	my ($n) = @_;
	return join(';', map {
		$n->safe_psql('postgres', "SELECT count(*), sum(id), min(v) FROM $_")
	} qw(t0 t1 t2));
}

sub wallet_of
{
	my ($n) = @_;
	VaultlineNode::wallet_open($n, $password);
}

# every change after the last checkpoint, tablespace keys logged under the
# 1st and the 25th new key
$node->safe_psql('postgres', 'CHECKPOINT');
for my $i (1 .. $renews)
{
	VaultlineNode::master_key($node);
	if ($i == 1 || $i == 25)
	{
		my $t = $i == 1 ? 1 : 2;
		$node->safe_psql('postgres', "CREATE TABLESPACE h$t LOCATION '' WITH (encryption = true); "
			  . "CREATE TABLE t$t (id int, v text) TABLESPACE h$t; "
			  . "INSERT INTO t$t SELECT g, md5((g * $t)::text) FROM generate_series(1, 100) g");
	}
}
my $keys = keys_of($node);
my $rows = rows_of($node);
is(-s "$wallet/masterkey.hist", $history_header + $renews * $history_entry,
	"$renews changes since the checkpoint: the history keeps every earlier key");
$node->wait_for_catchup($standby);

{
	my $name = "an immediate stop after $renews changes of master key";
	my $offset = -s $node->logfile;
	$node->stop('immediate');
	ok($node->start(fail_ok => 1), "$name: the server starts");
	ok(!$node->log_contains(qr/PANIC|does not follow the master key|cannot be deciphered/, $offset),
		"$name: recovery finds the key of every record");
	wallet_of($node);
	is(keys_of($node), $keys, "$name: every tablespace key is there");
	is(rows_of($node), $rows, "$name: the rows read back");
}

{
	my $name = "a standby that replays $renews changes again";
	is(keys_of($standby), $keys, "$name: it serves the primary's tablespace keys");
	my $offset = -s $standby->logfile;
	$standby->stop('immediate');
	ok($standby->start(fail_ok => 1), "$name: it starts after an immediate stop");
	ok(!$standby->log_contains(qr/PANIC|does not follow the master key|cannot be deciphered/, $offset),
		"$name: its replay finds the key of every record");
	is(keys_of($standby), $keys, "$name: every tablespace key is there");
	is(rows_of($standby), $rows, "$name: the rows read back");
}

{
	my $name = 'a change after a checkpoint';
	$node->safe_psql('postgres', 'CHECKPOINT');
	VaultlineNode::master_key($node);
	is(-s "$wallet/masterkey.hist", $history_header + $history_entry,
		"$name: the keys the checkpoint made unneeded leave the history");
	my $offset = -s $node->logfile;
	$node->stop('immediate');
	ok($node->start(fail_ok => 1), "$name: the server starts after an immediate stop");
	wallet_of($node);
	is(keys_of($node), $keys, "$name: every tablespace key is there");
	is(rows_of($node), $rows, "$name: the rows read back");
}

$standby->stop;
$node->stop;
done_testing();
