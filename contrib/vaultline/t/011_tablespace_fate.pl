# Tablespace keys follow their tablespace: an encrypted CREATE TABLESPACE
# refused for a closed wallet leaves no folder or link behind; one killed
# after its key records or after writing tspkey.kr, before its commit,
# leaves no key after recovery; a DROP TABLESPACE followed by a stop does
# not bring the key back when replay passes the creation again; a standby
# follows both; a DROP TABLESPACE refused as not empty leaves the
# tablespace marked encrypted; and DROP EXTENSION passes once the
# tablespaces are gone.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use VaultlineNode;

my $password = 'Fate-pw-63';
my $node = PostgreSQL::Test::Cluster->new('fate');
$node->init(allows_streaming => 1);
VaultlineNode::init_wallet($node, $password);
$node->append_conf('postgresql.conf', <<'CONF');
shared_preload_libraries = 'vaultline'
vaultline.wallet_default_status = off
allow_in_place_tablespaces = on
restart_after_crash = on
checkpoint_timeout = 1h
CONF
$node->start;
$node->safe_psql('postgres', <<'SQL');
CREATE EXTENSION vaultline;
CREATE FUNCTION vl_test_stop_after(text) RETURNS void
  AS '$libdir/vaultline_test_shim' LANGUAGE C STRICT;
SQL
my $wallet = $node->data_dir . '/.wallet';

sub open_wallet
{
	my ($n) = @_;
	my ($rc, $o, $e) = VaultlineNode::wallet_open($n, $password);
	die "wallet: $e" if $rc != 0;
}

# the keys the server holds and tspkey.kr's, against the tablespaces that exist
sub check_keys
{
	my ($n, $name, $expected) = @_;
	is($n->safe_psql('postgres', 'SELECT scrypt_hashnum(0)'), $expected, "$name: the server holds $expected keys");
	is(-s $n->data_dir . '/.wallet/tspkey.kr', 348 * $expected, "$name: tspkey.kr holds as many");
}

my $keys = 0;

# ---- refused for a closed wallet: nothing is left ----
{
	my $name = 'an encrypted CREATE TABLESPACE with the wallet closed';
	my $location = PostgreSQL::Test::Utils::tempdir();
	my @links = glob($node->data_dir . '/pg_tblspc/*');
	my ($rc, $o, $e) = $node->psql('postgres',
		"CREATE TABLESPACE ts_refused LOCATION '$location' WITH (encryption = true)");
	like($e, qr/wallet status is closed/, "$name: is refused");
	my @left = glob("$location/*");
	is(scalar(@left), 0, "$name: leaves nothing in the location");
	is_deeply([ glob($node->data_dir . '/pg_tblspc/*') ], \@links, "$name: leaves no link in pg_tblspc");
	open_wallet($node);
	($rc, $o, $e) = $node->psql('postgres',
		"CREATE TABLESPACE ts_refused LOCATION '$location' WITH (encryption = true)");
	is($rc, 0, "$name: the location takes the tablespace once the wallet is open") or diag($e);
	check_keys($node, $name, 1);
	# a base backup on this machine cannot map a tablespace outside the data directory
	$node->safe_psql('postgres', 'DROP TABLESPACE ts_refused');
	check_keys($node, "$name, then dropped", 0);
}

# ---- killed before its commit ----
for my $step ('tablespace key records', 'tablespace key file')
{
	my $name = "a CREATE TABLESPACE killed after the $step";
	open_wallet($node);
	my $offset = -s $node->logfile;
	my ($rc, $o, $e) = $node->psql('postgres',
		"SELECT vl_test_stop_after('$step');\nCREATE TABLESPACE ts_killed LOCATION '' WITH (encryption = true);");
	like($e, qr/server closed the connection unexpectedly|connection to server was lost/,
		"$name: the backend stops");
	$node->wait_for_log(qr/all server processes terminated; reinitializing/, $offset);
	$node->poll_query_until('postgres', 'SELECT true') or die 'the server does not come back';
	is($node->safe_psql('postgres', "SELECT count(*) FROM pg_tablespace WHERE spcname = 'ts_killed'"),
		'0', "$name: the tablespace did not commit");
	check_keys($node, $name, $keys);
	$node->restart;
	check_keys($node, "$name, after a restart", $keys);
}

# ---- dropped, then a stop: replay passes the creation again ----
{
	my $name = 'a DROP TABLESPACE, then a stop';
	$node->safe_psql('postgres', 'CHECKPOINT');
	open_wallet($node);
	$node->safe_psql('postgres', "CREATE TABLESPACE ts_dropped LOCATION '' WITH (encryption = true)");
	$node->safe_psql('postgres', 'DROP TABLESPACE ts_dropped');
	check_keys($node, "$name, before the stop", $keys);
	$node->stop('immediate');
	$node->start;
	check_keys($node, $name, $keys);
	$node->restart;
	check_keys($node, "$name, after a restart", $keys);
}

# ---- a standby follows ----
{
	my $name = 'on a standby';
	$node->backup('b1');
	my $standby = PostgreSQL::Test::Cluster->new('fate_standby');
	$standby->init_from_backup($node, 'b1', has_streaming => 1);
	$standby->start;
	open_wallet($node);
	$node->safe_psql('postgres', "CREATE TABLESPACE ts_st1 LOCATION '' WITH (encryption = true)");
	$node->safe_psql('postgres', "CREATE TABLESPACE ts_st2 LOCATION '' WITH (encryption = true)");
	$node->safe_psql('postgres', 'DROP TABLESPACE ts_st1');
	$keys++;
	$node->wait_for_catchup($standby);
	check_keys($standby, $name, $keys);
	# a creation whose transaction ends with the primary's stop
	my $offset = -s $node->logfile;
	open_wallet($node);
	$node->psql('postgres',
		"SELECT vl_test_stop_after('tablespace key file');\nCREATE TABLESPACE ts_st3 LOCATION '' WITH (encryption = true);");
	$node->wait_for_log(qr/all server processes terminated; reinitializing/, $offset);
	$node->poll_query_until('postgres', 'SELECT true') or die 'the server does not come back';
	# a running-transactions record tells the standby the creation is over
	$node->safe_psql('postgres', 'CHECKPOINT');
	$node->wait_for_catchup($standby, 'replay', $node->lsn('insert'));
	$standby->poll_query_until('postgres', "SELECT scrypt_hashnum(0) = $keys")
	  or diag('the standby keeps the key of the creation that did not commit');
	check_keys($standby, "$name, a creation that did not commit", $keys);
	$standby->restart;
	check_keys($standby, "$name, after its restart", $keys);
	$standby->stop;
}

# ---- database copies past the page cipher are refused ----
{
	open_wallet($node);
	$node->safe_psql('postgres', 'CREATE DATABASE dplain');
	my @cases = (
		[ 'CREATE DATABASE dcopy TABLESPACE ts_st2 STRATEGY FILE_COPY',
			qr/STRATEGY FILE_COPY cannot copy into or out of an encrypted tablespace/,
			'CREATE DATABASE ... STRATEGY FILE_COPY into an encrypted tablespace' ],
		[ 'ALTER DATABASE dplain SET TABLESPACE ts_st2',
			qr/cannot move a database into or out of an encrypted tablespace/,
			'ALTER DATABASE ... SET TABLESPACE into an encrypted tablespace' ]);
	for my $case (@cases)
	{
		my ($sql, $message, $name) = @$case;
		my ($rc, $o, $e) = $node->psql('postgres', $sql);
		like($e, $message, "$name is refused");
	}
	my ($rc, $o, $e) = $node->psql('postgres', 'CREATE DATABASE dwal TABLESPACE ts_st2');
	is($rc, 0, 'CREATE DATABASE with the default strategy into an encrypted tablespace') or diag($e);
	$node->safe_psql('dwal', 'CREATE TABLE t (v text); INSERT INTO t VALUES (\'copied\'); CHECKPOINT');
	$node->restart;
	open_wallet($node);
	is($node->safe_psql('dwal', "SELECT (SELECT count(*) > 100 FROM pg_class)::text || ' ' || v FROM t"),
		'true copied', 'which reads back after a restart');
	$node->safe_psql('postgres', 'DROP DATABASE dwal; DROP DATABASE dplain');
}

# ---- a DROP TABLESPACE refused as not empty keeps the mark ----
# The drop removes the empty folders it meets before the first full one,
# in the order the file system lists them: several tablespaces, each
# holding a database, so that some list the mark first.
{
	my @spaces = map { "ts_full$_" } 1 .. 8;
	for my $spc (@spaces)
	{
		$node->safe_psql('postgres', "CREATE TABLESPACE $spc LOCATION '' WITH (encryption = true)");
		$node->safe_psql('postgres', "CREATE DATABASE db_$spc TABLESPACE $spc");
	}
	my @kept;
	for my $spc (@spaces)
	{
		my ($rc, $o, $e) = $node->psql('postgres', "DROP TABLESPACE $spc");
		like($e, qr/tablespace "$spc" is not empty/, "DROP TABLESPACE $spc is refused");
		my $oid = $node->safe_psql('postgres', "SELECT oid FROM pg_tablespace WHERE spcname = '$spc'");
		my @mark = glob($node->data_dir . "/pg_tblspc/$oid/PG_*/vaultline_encrypted");
		push @kept, $spc if @mark;
	}
	is_deeply(\@kept, \@spaces, 'every tablespace of a refused DROP TABLESPACE keeps its mark');
	for my $spc (@spaces)
	{
		$node->safe_psql('postgres', "DROP DATABASE db_$spc");
		$node->safe_psql('postgres', "DROP TABLESPACE $spc");
	}
}

# ---- DROP EXTENSION once the tablespaces are gone ----
$node->safe_psql('postgres', 'DROP TABLESPACE ts_st2');
is($node->safe_psql('postgres', 'SELECT scrypt_hashnum(0)'), '0', 'every key left with its tablespace');
my ($rc, $o, $e) = $node->psql('postgres', 'DROP EXTENSION vaultline');
is($rc, 0, 'DROP EXTENSION passes') or diag($e);
$node->stop;
done_testing();
