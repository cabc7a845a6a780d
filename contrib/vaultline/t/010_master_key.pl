# MASTER KEY and the logged keys: a tablespace key or a user key logged
# under one master key and replayed after the next one was made (also when
# the user key's transaction ran across the change); a change of master key
# stopped at each of its steps, then recovery; MASTER KEY with user keys;
# a streaming standby that takes every new master key from the WAL; and a
# masterkey.kr that is not the cluster's own.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use VaultlineNode;

my $password = 'Master-pw-27';
my $node = PostgreSQL::Test::Cluster->new('mk');
$node->init(allows_streaming => 1, extra => ['--data-checksums']);
VaultlineNode::init_wallet($node, $password);
$node->append_conf('postgresql.conf', <<'CONF');
shared_preload_libraries = 'vaultline'
allow_in_place_tablespaces = on
user_level_encrypt.encryptall = on
restart_after_crash = on
checkpoint_timeout = 1h
CONF
$node->start;
my $wallet = $node->data_dir . '/.wallet';
VaultlineNode::wallet_open($node, $password);
$node->safe_psql('postgres', <<'SQL');
CREATE EXTENSION vaultline;
CREATE FUNCTION vl_test_tablespace_key(oid) RETURNS text
  AS '$libdir/vaultline_test_shim' LANGUAGE C STRICT;
CREATE FUNCTION vl_test_stop_after(text) RETURNS void
  AS '$libdir/vaultline_test_shim' LANGUAGE C STRICT;
CREATE ROLE keyed LOGIN;
GRANT CREATE ON SCHEMA public TO keyed;
SQL

sub open_wallet
{
	my ($n) = @_;
	my ($rc, $o, $e) = VaultlineNode::wallet_open($n, $password);
	die "wallet: $e" if $rc != 0;
}

sub master_key_ok
{
	my ($n, $name) = @_;
	my ($rc, $o, $e) = VaultlineNode::master_key($n);
	is($rc, 0, "$name: MASTER KEY") or diag($e);
}

sub keys_of { my ($n) = @_; return VaultlineNode::tablespace_keys($n, 'ts%'); }

sub slurp { my ($path) = @_; open my $fh, '<:raw', $path or die "$path: $!"; local $/; return <$fh>; }
sub put { my ($path, $data) = @_; open my $fh, '>:raw', $path or die "$path: $!"; print $fh $data; close $fh; }

# the rows of every table made so far, read by their owners
my %tables;
sub make_table
{
	my ($n, $table, $owner, $space) = @_;
	my $ts = $space ? " TABLESPACE $space" : '';
	$n->safe_psql('postgres', "SET ROLE $owner; CREATE TABLE $table (v text)$ts; "
		  . "INSERT INTO $table SELECT 'row ' || g FROM generate_series(1, 50) g");
	$tables{$table} = $owner;
}

sub check_tables
{
	my ($n, $name) = @_;
	for my $table (sort keys %tables)
	{
		my ($rc, $o, $e) = $n->psql('postgres',
			"SET ROLE $tables{$table}; SELECT count(*), min(v), max(v) FROM $table");
		is($o, '50|row 1|row 9', "$name: $table reads back") or diag($e);
	}
}

sub crash
{
	my ($n) = @_;
	$n->stop('immediate');
	$n->start;
	open_wallet($n);
}

my $su = $node->safe_psql('postgres', 'SELECT current_user');
$node->safe_psql('postgres', 'CHECKPOINT');
$node->safe_psql('postgres', "SELECT vaultline_wallet_user_key('keyed')");
make_table($node, 't_keyed', 'keyed');

# ---- a tablespace key logged, then MASTER KEY, then a stop before a checkpoint ----
{
	my $name = 'a tablespace key logged before MASTER KEY';
	$node->safe_psql('postgres', "CREATE TABLESPACE ts1 LOCATION '' WITH (encryption = true)");
	make_table($node, 't_ts1', $su, 'ts1');
	my $keys = keys_of($node);
	master_key_ok($node, $name);
	# replay passes both changes, the first one made under an older key
	master_key_ok($node, "$name, a second change");
	my $offset = -s $node->logfile;
	crash($node);
	is(keys_of($node), $keys, "$name: replay gives the tablespace its key");
	check_tables($node, $name);
	ok(!$node->log_contains(qr/invalid page|checksum verification failed|PANIC/, $offset),
		"$name: no page is refused");
}

# ---- a user key made in a transaction that runs across MASTER KEY ----
{
	my $name = 'a user key whose transaction runs across MASTER KEY';
	$node->safe_psql('postgres', 'CREATE ROLE racer LOGIN; GRANT CREATE ON SCHEMA public TO racer');
	my $session = $node->background_psql('postgres');
	$session->query_safe("BEGIN; SELECT vaultline_wallet_user_key('racer')");
	master_key_ok($node, "$name, the other session");
	$session->query_safe('COMMIT');
	$session->quit;
	make_table($node, 't_racer', 'racer');
	my $offset = -s $node->logfile;
	crash($node);
	ok(!$node->log_contains(qr/cannot be deciphered|PANIC/, $offset), "$name: recovery deciphers the key");
	check_tables($node, $name);
}

# ---- MASTER KEY with user keys: userkey.kr under the new key ----
{
	my $name = 'MASTER KEY with user keys';
	my $before = slurp("$wallet/userkey.kr");
	master_key_ok($node, $name);
	my $after = slurp("$wallet/userkey.kr");
	is(length($after), length($before), "$name: userkey.kr keeps its users and files");
	isnt($after, $before, "$name: and its keys are enciphered anew");
	$node->restart;
	open_wallet($node);
	check_tables($node, "$name, after a restart");
}

# ---- a change of master key stopped at each step ----
my $run = 0;
for my $step ('temporary files', 'record', 'history', 'first renames', 'history renamed')
{
	$run++;
	my $name = "MASTER KEY stopped after $step";
	# records of every kind since the last checkpoint, under the old key
	$node->safe_psql('postgres', 'CHECKPOINT');
	$node->safe_psql('postgres', "CREATE TABLESPACE ts_s$run LOCATION '' WITH (encryption = true)");
	$node->safe_psql('postgres', "CREATE ROLE u_s$run LOGIN; GRANT CREATE ON SCHEMA public TO u_s$run; "
		  . "SELECT vaultline_wallet_user_key('u_s$run')");
	make_table($node, "t_s${run}_ts", $su, "ts_s$run");
	make_table($node, "t_s${run}_u", "u_s$run");
	my $keys = keys_of($node);
	my $master = slurp("$wallet/masterkey.kr");
	my $offset = -s $node->logfile;
	my ($rc, $o, $e) = $node->psql('postgres',
		"SELECT vl_test_stop_after('$step'); " . VaultlineNode::master_key_sql());
	like($e, qr/server closed the connection unexpectedly|connection to server was lost/,
		"$name: the backend stops");
	$node->wait_for_log(qr/all server processes terminated; reinitializing/, $offset);
	$node->poll_query_until('postgres', 'SELECT true') or die 'the server does not come back';
	open_wallet($node);
	is(keys_of($node), $keys, "$name: every tablespace key is there after recovery");
	check_tables($node, $name);
	my $changed = slurp("$wallet/masterkey.kr") ne $master;
	is($changed ? 1 : 0, $step eq 'temporary files' ? 0 : 1,
		"$name: the master key is " . ($step eq 'temporary files' ? 'unchanged' : 'the new one'));
	ok(!grep({ -e "$wallet/$_" } qw(masterkey.kr.tmp tspkey.kr.tmp tbcolkey.kr.tmp userkey.kr.tmp masterkey.hist.tmp)),
		"$name: no temporary file is left");
	# what the start made of it holds also after a clean restart and another change
	master_key_ok($node, $name);
	$node->restart;
	open_wallet($node);
	is(keys_of($node), $keys, "$name: the keys read back after the next change and a restart");
	check_tables($node, "$name, after the next change");
}

# ---- a streaming standby takes the new master key from the WAL ----
$node->backup('b1');
my $standby = PostgreSQL::Test::Cluster->new('mk_standby');
$standby->init_from_backup($node, 'b1', has_streaming => 1);
$standby->start;
{
	my $name = 'on a standby';
	master_key_ok($node, $name);
	$node->safe_psql('postgres', "CREATE TABLESPACE ts_st LOCATION '' WITH (encryption = true)");
	make_table($node, 't_st', $su, 'ts_st');
	$node->safe_psql('postgres', 'CREATE ROLE u_st LOGIN; GRANT CREATE ON SCHEMA public TO u_st; '
		  . "SELECT vaultline_wallet_user_key('u_st')");
	make_table($node, 't_st_user', 'u_st');
	master_key_ok($node, "$name, a second time");
	$node->safe_psql('postgres', "INSERT INTO t_st SELECT 'later' FROM generate_series(1, 3); "
		  . "DELETE FROM t_st WHERE v = 'later'");
	$node->wait_for_catchup($standby);
	ok($standby->log_contains(qr/master key changed by the record at/), "$name: the standby replays MASTER KEY");
	is(slurp($standby->data_dir . '/.wallet/masterkey.kr'), slurp("$wallet/masterkey.kr"),
		"$name: its masterkey.kr holds the primary's key");
	is(keys_of($standby), keys_of($node), "$name: it serves the same tablespace keys");
	check_tables($standby, $name);
	$standby->restart;
	is(keys_of($standby), keys_of($node), "$name: the same after its restart");
	check_tables($standby, "$name, after its restart");
	$standby->stop;
}

# ---- a masterkey.kr whose key is not the one of the keyring files ----
{
	my $stale = slurp("$wallet/masterkey.kr");
	master_key_ok($node, 'a change before the stale copy is put back');
	my $other = PostgreSQL::Test::Cluster->new('mk_other');
	$other->init;
	VaultlineNode::init_wallet($other, $password);
	$node->stop;
	my %own = map { $_ => slurp("$wallet/$_") } qw(masterkey.kr userkey.kr);
	my $wrong_key = qr/the master key in "\.wallet\/masterkey\.kr" is not the key the keyring files were enciphered under/;
	# file, what is put there, the message
	my @cases = (
		[ "another cluster's masterkey.kr (a valid checksum)", 'masterkey.kr',
			slurp($other->data_dir . '/.wallet/masterkey.kr'), $wrong_key ],
		[ "this cluster's masterkey.kr from before the last MASTER KEY", 'masterkey.kr', $stale, $wrong_key ],
		[ 'an empty userkey.kr', 'userkey.kr', '', qr/empty user key file "\.wallet\/userkey\.kr"/ ],
		[ 'a userkey.kr cut in its user keys', 'userkey.kr', substr($own{'userkey.kr'}, 0, 24 + 44 + 20),
			qr/unexpected EOF of usrkeyfile|could not read from usrkeyfile/ ]);
	for my $case (@cases)
	{
		my ($name, $file, $image, $message) = @$case;
		put("$wallet/$file", $image);
		my $offset = -s $node->logfile;
		ok(!$node->start(fail_ok => 1), "$name stops the start");
		ok($node->log_contains($message, $offset), "$name: the message names what is wrong");
		put("$wallet/$file", $own{$file});
	}
	$node->start;
	open_wallet($node);
	check_tables($node, 'with its own masterkey.kr back');
}
$node->stop;
done_testing();
