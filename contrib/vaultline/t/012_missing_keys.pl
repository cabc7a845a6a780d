# Keys that the key files lost: an emptied or cut tspkey.kr, an emptied
# tbcolkey.kr, an emptied or missing userkey.kr and a missing ".wallet"
# folder each stop the start with a message naming what is gone, also
# when the key list is lost with them (the marks that encrypted
# tablespaces and columns leave beside their data name them then), and no
# clear value of an encrypted tablespace, column or user reaches the
# relation files.  The list of keys (vaultline.keylist) stays in step
# through stops in the middle of a key change and on a standby, and a
# cluster that has no list yet gets one from its key files.
use strict;
use warnings;
use File::Copy;
use File::Path qw(rmtree);
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use VaultlineNode;

my $password = 'Missing-pw-45';
my $node = PostgreSQL::Test::Cluster->new('missing');
$node->init(allows_streaming => 1);
VaultlineNode::init_wallet($node, $password);
$node->append_conf('postgresql.conf', <<'CONF');
shared_preload_libraries = 'vaultline'
allow_in_place_tablespaces = on
user_level_encrypt.encryptall = on
restart_after_crash = on
checkpoint_timeout = 1h
CONF
$node->start;
$node->safe_psql('postgres', <<'SQL');
CREATE EXTENSION vaultline;
CREATE FUNCTION vl_test_add_column_key(oid, int, text) RETURNS void
  AS '$libdir/vaultline_test_shim' LANGUAGE C STRICT;
CREATE FUNCTION vl_test_stop_after(text) RETURNS void
  AS '$libdir/vaultline_test_shim' LANGUAGE C STRICT;
SQL
VaultlineNode::wallet_open($node, $password);
$node->safe_psql('postgres', <<'SQL');
CREATE TABLESPACE enc1 LOCATION '' WITH (encryption = true);
CREATE TABLESPACE enc2 LOCATION '' WITH (encryption = true);
CREATE TABLE in_enc1 (v text) TABLESPACE enc1;
CREATE TABLE in_enc2 (v text) TABLESPACE enc2;
CREATE TABLE cols (id int, v text);
SELECT vl_test_add_column_key('cols'::regclass, 2, 'cols-key-7');
CREATE ROLE racer LOGIN;
GRANT CREATE ON SCHEMA public TO racer;
SELECT vaultline_wallet_user_key('racer');
SET ROLE racer;
CREATE TABLE racer_rows (v text);
SQL

my $data = $node->data_dir;
my $wallet = "$data/.wallet";
my $keylist = "$data/vaultline.keylist";

# new rows carrying a marker into every encrypted object
sub write_markers
{
	my ($n, $round) = @_;
	my @results;
	for my $sql ("INSERT INTO in_enc1 VALUES ('TSPMARK-$round')",
		"INSERT INTO in_enc2 VALUES ('TSPMARK-$round')",
		"INSERT INTO cols VALUES ($round, 'COLMARK-$round')",
		"SET ROLE racer; INSERT INTO racer_rows VALUES ('USRMARK-$round')")
	{
		my ($rc, $o, $e) = $n->psql('postgres', $sql);
		push @results, $rc;
	}
	$n->psql('postgres', 'CHECKPOINT');
	return @results;
}

is_deeply([ write_markers($node, 0) ], [ 0, 0, 0, 0 ], 'rows go into every encrypted object');

my @files = map { "$data/" . $node->safe_psql('postgres', "SELECT pg_relation_filepath('$_')") }
  qw(in_enc1 in_enc2 cols racer_rows);

# the markers found in the relation files of the encrypted objects
sub clear_on_disk
{
	my %found;
	for my $base (@files)
	{
		for my $f (glob("$base*"))
		{
			my $content = slurp_file($f);
			$found{$1} = 1 while $content =~ /(TSPMARK|COLMARK|USRMARK)/g;
		}
	}
	return [ sort keys %found ];
}

is_deeply(clear_on_disk(), [], 'the relation files hold no marker');
ok(-s $keylist, 'the key list is written');
my $listed = slurp_file($keylist);
for my $key ('cols-key-7')
{
	ok(index($listed, $key) < 0, 'the key list holds no key');
}
$node->stop;

my $saved = PostgreSQL::Test::Utils::tempdir() . '/wallet';
system('cp', '-a', $wallet, $saved) == 0 or die "cannot copy $wallet";

sub restore_wallet
{
	rmtree($wallet);
	system('cp', '-a', $saved, $wallet) == 0 or die "cannot restore $wallet";
}

sub cut_file
{
	my ($path, $by) = @_;
	truncate($path, (-s $path) - $by) or die "truncate $path: $!";
}

my @cases = (
	[ 'an emptied tspkey.kr', sub { truncate("$wallet/tspkey.kr", 0) or die $! },
		qr/key file "\.wallet\/tspkey\.kr" lacks 2 of the 2 keys/ ],
	[ 'tspkey.kr without its last record', sub { cut_file("$wallet/tspkey.kr", 348) },
		qr/key file "\.wallet\/tspkey\.kr" lacks 1 of the 2 keys/ ],
	[ 'tspkey.kr cut inside its last record', sub { cut_file("$wallet/tspkey.kr", 100) },
		qr/could not read from file "\.wallet\/tspkey\.kr"/ ],
	[ 'an emptied tbcolkey.kr', sub { truncate("$wallet/tbcolkey.kr", 0) or die $! },
		qr/key file "\.wallet\/tbcolkey\.kr" lacks 1 of the 1 keys/ ],
	[ 'an emptied userkey.kr', sub { truncate("$wallet/userkey.kr", 0) or die $! },
		qr/empty user key file "\.wallet\/userkey\.kr"/ ],
	[ 'a missing userkey.kr', sub { unlink("$wallet/userkey.kr") or die $! },
		qr/key file "\.wallet\/userkey\.kr" lacks 1 of the 1 keys/ ],
	[ 'a missing .wallet folder', sub { rmtree($wallet) },
		qr/no "\.wallet" folder, but "vaultline\.keylist" lists the keys of 2 tablespaces, 1 table columns and 1 users/ ],
	[ 'a .wallet folder made again', sub {
			rmtree($wallet);
			VaultlineNode::init_wallet($node, $password);
		},
		qr/key file "\.wallet\/tspkey\.kr" lacks 2 of the 2 keys/ ],
);
# the same losses with the key list lost too: the marks speak
my @without_list = (
	[ 'an emptied tspkey.kr', 'tspkey.kr', qr/key file "\.wallet\/tspkey\.kr" lacks the keys of 2 encrypted tablespaces/ ],
	[ 'an emptied tbcolkey.kr', 'tbcolkey.kr', qr/key file "\.wallet\/tbcolkey\.kr" lacks the key of an encrypted column/ ],
	[ 'both key files emptied', 'tspkey.kr tbcolkey.kr',
		qr/key file "\.wallet\/tspkey\.kr" lacks the keys of 2 encrypted tablespaces/ ],);
for my $case (@without_list)
{
	my ($name, $files, $message) = @$case;
	push @cases, [ "$name and a lost key list", sub {
			truncate("$wallet/$_", 0) or die $! for split / /, $files;
			unlink($keylist) or die $!;
		}, $message ];
}
push @cases,
  [ 'a missing .wallet folder and a lost key list', sub { rmtree($wallet); unlink($keylist) or die $!; },
	qr/no "\.wallet" folder, but 2 tablespaces and 1 table columns are marked encrypted/ ],
  [ 'a .wallet folder made again and a lost key list', sub {
		rmtree($wallet);
		unlink($keylist) or die $!;
		VaultlineNode::init_wallet($node, $password);
	},
	qr/key file "\.wallet\/tspkey\.kr" lacks the keys of 2 encrypted tablespaces/ ];

my $round = 1;
for my $case (@cases)
{
	my ($name, $damage, $message) = @$case;
	$damage->();
	my $offset = -s $node->logfile;
	my $started = $node->start(fail_ok => 1);
	ok(!$started, "$name: the server does not start");
	like(slurp_file($node->logfile, $offset), $message, "$name: the message names what is gone");
	if ($started)
	{
		# what a server that runs without the keys does with new rows
		write_markers($node, $round);
		$node->stop;
	}
	is_deeply(clear_on_disk(), [], "$name: no clear value reaches the relation files");
	restore_wallet();
	$node->start;
	is($node->safe_psql('postgres', 'SELECT count(*) FROM cols WHERE v LIKE \'COLMARK-%\''),
		'1', "$name: with the folder put back the server starts and reads the column");
	$node->stop;
	$round++;
}

# ---- stops in the middle of a key change ----
$node->start;
VaultlineNode::wallet_open($node, $password);

sub stopped_backend
{
	my ($name, $step, $sql) = @_;
	my $offset = -s $node->logfile;
	my ($rc, $o, $e) = $node->psql('postgres', "SELECT vl_test_stop_after('$step');\n$sql");
	like($e, qr/server closed the connection unexpectedly|connection to server was lost/,
		"$name: the backend stops");
	$node->wait_for_log(qr/all server processes terminated; reinitializing/, $offset);
	$node->poll_query_until('postgres', 'SELECT true') or die 'the server does not come back';
	VaultlineNode::wallet_open($node, $password);
}

sub users_in_key_file
{
	my $bytes = slurp_file("$wallet/userkey.kr");
	return (unpack('v v V', $bytes))[2];
}

stopped_backend('a CREATE TABLESPACE stopped after its key file', 'key file renamed',
	"CREATE TABLESPACE ts_killed LOCATION '' WITH (encryption = true);");
is($node->safe_psql('postgres', 'SELECT scrypt_hashnum(0)'), '2',
	'a CREATE TABLESPACE stopped after its key file: its key is gone after recovery');
$node->restart;
is($node->safe_psql('postgres', 'SELECT scrypt_hashnum(0)'), '2',
	'a CREATE TABLESPACE stopped after its key file: the server starts again');

$node->safe_psql('postgres', "CREATE TABLESPACE ts_dropped LOCATION '' WITH (encryption = true)");
is($node->safe_psql('postgres', 'SELECT scrypt_hashnum(0)'), '3', 'a third tablespace key');
stopped_backend('a DROP TABLESPACE stopped before its key file', 'key list trimmed',
	'DROP TABLESPACE ts_dropped;');
is($node->safe_psql('postgres', "SELECT count(*) FROM pg_tablespace WHERE spcname = 'ts_dropped'"),
	'0', 'a DROP TABLESPACE stopped before its key file: the drop committed');
$node->restart;
is($node->safe_psql('postgres', 'SELECT scrypt_hashnum(0)'), '2',
	'a DROP TABLESPACE stopped before its key file: the server starts again without the key');

$node->safe_psql('postgres', 'CREATE ROLE sprinter LOGIN');
stopped_backend('a user key stopped after its key file', 'key file renamed',
	"SELECT vaultline_wallet_user_key('sprinter');");
$node->restart;
is(users_in_key_file(), 1, 'a user key stopped after its key file: the server starts again without it');

stopped_backend('a user key stopped before its key file', 'key list trimmed',
	"SELECT vaultline_wallet_user_key('sprinter');");
$node->restart;
is(users_in_key_file(), 1, 'a user key stopped before its key file: the server starts again without it');

$node->safe_psql('postgres', "SELECT vaultline_wallet_user_key('sprinter')");
is(users_in_key_file(), 2, 'a user key made without a stop');
$node->safe_psql('postgres', 'DROP ROLE sprinter');
is(users_in_key_file(), 1, 'a dropped user leaves the key file');
$node->restart;
is(users_in_key_file(), 1, 'a dropped user: the server starts again');

# the list still names every key that is left
$node->stop;
copy("$wallet/userkey.kr", "$saved/userkey.kr") or die $!;
unlink("$wallet/userkey.kr") or die $!;
ok(!$node->start(fail_ok => 1), 'after the stops the key list still names the user key');
restore_wallet();

# ---- a cluster without a key list gets one from its key files ----
unlink($keylist) or die $!;
$node->start;
is(scalar(@{ clear_on_disk() }), 0, 'without a key list the server starts');
$node->stop;
ok(-s $keylist, 'the start made the key list again');
truncate("$wallet/tbcolkey.kr", 0) or die $!;
ok(!$node->start(fail_ok => 1), 'the list made again names the column key');
restore_wallet();
my $list = slurp_file($keylist);
{
	open my $fh, '>:raw', $keylist or die $!;
	print $fh substr($list, 0, 20) . chr(ord(substr($list, 20, 1)) ^ 1) . substr($list, 21);
	close $fh;
}
my $offset = -s $node->logfile;
ok(!$node->start(fail_ok => 1), 'a damaged key list stops the start');
like(slurp_file($node->logfile, $offset), qr/file "vaultline\.keylist" is damaged/, 'and is named');
{
	open my $fh, '>:raw', $keylist or die $!;
	print $fh $list;
	close $fh;
}

# ---- a cluster made before the marks gets them from its key files ----
sub marks_on_disk
{
	return [ map { s/^\Q$data\E\///r } sort(glob("$data/pg_tblspc/*/PG_*/vaultline_encrypted"),
			glob("$data/base/*/vaultline_columns")) ];
}
my $marks = marks_on_disk();
is(scalar(@$marks), 3, 'the two encrypted tablespaces and the database of the column are marked');
for my $mark (@$marks)
{
	rmtree("$data/$mark");
}
$node->start;
is(scalar(@{ marks_on_disk() }), 2, 'a start marks the tablespaces of the keys in tspkey.kr');
is($node->safe_psql('postgres', 'SELECT count(*) FROM cols WHERE v LIKE \'COLMARK-%\''), '1',
	'the column reads');
is_deeply(marks_on_disk(), $marks, 'and its first deciphered value marks the column');
$node->stop;

# takes the record of a tablespace's key out of a tspkey.kr; the records left
sub drop_key_record
{
	my ($path, $spcoid) = @_;
	my $bytes = slurp_file($path);
	my $kept = '';
	for (my $at = 0; $at < length $bytes; $at += 348)
	{
		my $record = substr($bytes, $at, 348);
		$kept .= $record if unpack('V', $record) != $spcoid;
	}
	open my $fh, '>:raw', $path or die "$path: $!";
	print $fh $kept;
	close $fh;
	return length($kept) / 348;
}

# ---- a stop without a shutdown checkpoint: replay may bring a key back ----
# the key is older than the last checkpoint: replay does not bring it back,
# and the pages of its tablespace are refused at first use
$node->start;
my %spc = map { $_ => $node->safe_psql('postgres', "SELECT oid FROM pg_tablespace WHERE spcname = '$_'") }
  qw(enc1 enc2);
$node->safe_psql('postgres', 'CHECKPOINT');
$node->stop('immediate');
for my $variant (
	[ 'tspkey.kr without a key, then a start with replay ahead', 0,
		qr/WARNING:  key file "\.wallet\/tspkey\.kr" lacks 1 of the 2 keys/,
		qr/DETAIL:  "vaultline\.keylist" names the key/ ],
	[ 'tspkey.kr without a key and a lost key list, then a start with replay ahead', 1,
		qr/WARNING:  key file "\.wallet\/tspkey\.kr" lacks the keys of 1 encrypted tablespaces/,
		qr/DETAIL:  The folder of tablespace $spc{enc1} holds "vaultline_encrypted", which names the key/ ])
{
	my ($name, $lose_list, $warning, $detail) = @$variant;
	if ($lose_list)
	{
		$node->start;
		$node->safe_psql('postgres', 'CHECKPOINT');
		$node->stop('immediate');
		unlink($keylist) or die $!;
	}
	drop_key_record("$wallet/tspkey.kr", $spc{enc1});
	my $offset = -s $node->logfile;
	$node->start;
	like(slurp_file($node->logfile, $offset), $warning, "$name: the start warns");
	# the first statement of a fresh session writes there: the page is read
	# before anything of the session looked at the tablespace's catalog row
	my ($rc, $o, $e) = $node->psql('postgres', "INSERT INTO in_enc1 VALUES ('TSPMARK-first')");
	like($e, qr/the key of tablespace $spc{enc1} is missing from "\.wallet\/tspkey\.kr"/,
		"$name: the first write of a fresh session is refused");
	like($e, $detail, "$name: the refusal names what names the key");
	ok(!$node->log_contains(qr/TRAP:|terminated by signal|server process .* was terminated/, $offset),
		"$name: the refusal stops no process");
	($rc, $o, $e) = $node->psql('postgres', 'SELECT count(*) FROM in_enc1');
	like($e, qr/the key of tablespace $spc{enc1} is missing from "\.wallet\/tspkey\.kr"/,
		"$name: a read of the tablespace is refused");
	($rc, $o, $e) = $node->psql('postgres', "INSERT INTO in_enc1 VALUES ('TSPMARK-late'); CHECKPOINT");
	like($e, qr/the key of tablespace $spc{enc1} is missing/, "$name: a write is refused");
	is($node->safe_psql('postgres', 'SELECT count(*) FROM in_enc2'), '1', "$name: the other tablespace serves");
	$node->stop;
	is_deeply(clear_on_disk(), [], "$name: no clear value reaches the relation files");
	ok(!$node->start(fail_ok => 1), "$name: the next clean start still misses the key");
	restore_wallet();
}
{
	# the tablespace of the lost key dropped: the list stops naming it
	my $name = 'tspkey.kr without a key, then a start with replay ahead';
	$node->start;
	$node->stop('immediate');
	drop_key_record("$wallet/tspkey.kr", $spc{enc1});
	$node->start;
	$node->safe_psql('postgres', 'DROP TABLE in_enc1');
	$node->safe_psql('postgres', 'DROP TABLESPACE enc1');
	$node->stop;
	ok($node->start(fail_ok => 1), "$name: once its tablespace is dropped the server starts");
	is($node->safe_psql('postgres', 'SELECT scrypt_hashnum(0)'), '1', "$name: one tablespace key is left");
	$node->stop;
}

# a user key that replay does not bring back stops the start at its end;
# without records to replay, the relation files are refused at first use
{
	my $name = 'a missing userkey.kr, then a start with replay ahead';
	$node->start;
	$node->safe_psql('postgres', "INSERT INTO in_enc2 VALUES ('TSPMARK-replay')");
	$node->stop('immediate');
	unlink("$wallet/userkey.kr") or die $!;
	my $offset = -s $node->logfile;
	ok(!$node->start(fail_ok => 1), "$name: the server does not start");
	like(slurp_file($node->logfile, $offset),
		qr/key file "\.wallet\/userkey\.kr" lacks 1 of the keys that "vaultline\.keylist" lists, also after replay/,
		"$name: the end of replay names the file");
	copy("$saved/userkey.kr", "$wallet/userkey.kr") or die $!;

	$name = 'a missing userkey.kr, then a start without records to replay';
	$node->start;
	$node->stop;
	$node->start;
	$node->stop('immediate');
	unlink("$wallet/userkey.kr") or die $!;
	$offset = -s $node->logfile;
	if ($node->start(fail_ok => 1))
	{
		my ($rc, $o, $e) = $node->psql('postgres', "SET ROLE racer; INSERT INTO racer_rows VALUES ('USRMARK-late')");
		like($e, qr/the key of user \d+ is missing from "\.wallet\/userkey\.kr"/, "$name: the first use is refused");
		$node->stop('immediate');
	}
	else
	{
		like(slurp_file($node->logfile, $offset), qr/the key of user \d+ is missing from "\.wallet\/userkey\.kr"/,
			"$name: the end-of-recovery checkpoint is refused");
	}
	is_deeply(clear_on_disk(), [], "$name: no clear value reaches the relation files");
	copy("$saved/userkey.kr", "$wallet/userkey.kr") or die $!;
}

# ---- a standby keeps its list in step through the WAL ----
$node->start;
$node->backup('b1');
my $standby = PostgreSQL::Test::Cluster->new('missing_standby');
$standby->init_from_backup($node, 'b1', has_streaming => 1);
$standby->start;
VaultlineNode::wallet_open($node, $password);
$node->safe_psql('postgres', <<'SQL');
CREATE TABLESPACE enc3 LOCATION '' WITH (encryption = true);
CREATE TABLE in_enc3 (v text) TABLESPACE enc3;
INSERT INTO in_enc3 VALUES ('TSPMARK-standby');
CHECKPOINT;
SQL
my $enc3 = $node->safe_psql('postgres', "SELECT oid FROM pg_tablespace WHERE spcname = 'enc3'");
my $enc2_rows = $node->safe_psql('postgres', 'SELECT count(*) FROM in_enc2');
$node->wait_for_catchup($standby);
is($standby->safe_psql('postgres', 'SELECT count(*) FROM in_enc3'), '1', 'the standby reads the new tablespace');
$standby->stop;

# the standby's tspkey.kr without the key replayed after the backup
is(drop_key_record($standby->data_dir . '/.wallet/tspkey.kr', $enc3), 1, 'the record of the new key is taken out');
$offset = -s $standby->logfile;
$standby->start;
like(slurp_file($standby->logfile, $offset), qr/key file "\.wallet\/tspkey\.kr" lacks 1 of the 2 keys/,
	'the standby names the file');
my ($rc, $o, $e) = $standby->psql('postgres', 'SELECT count(*) FROM in_enc3');
like($e, qr/the key of tablespace $enc3 is missing/, 'the standby refuses the pages of the tablespace');
is($standby->safe_psql('postgres', 'SELECT count(*) FROM in_enc2'), $enc2_rows, 'and serves the others');
$standby->stop;

# ---- a database moved to another tablespace keeps its column marks ----
{
	$node->safe_psql('postgres', "CREATE TABLESPACE ts_plain LOCATION ''");
	$node->safe_psql('postgres', 'CREATE DATABASE dmove');
	$node->safe_psql('dmove', <<'SQL');
CREATE FUNCTION vl_test_add_column_key(oid, int, text) RETURNS void
  AS '$libdir/vaultline_test_shim' LANGUAGE C STRICT;
CREATE TABLE c (v text);
SELECT vl_test_add_column_key('c'::regclass, 1, 'move-key-1');
INSERT INTO c VALUES ('MOVED');
SQL
	my $db = $node->safe_psql('postgres', "SELECT oid FROM pg_database WHERE datname = 'dmove'");
	my $mark = 'vaultline_columns/' . $node->safe_psql('dmove', "SELECT 'c'::regclass::oid") . '_1';
	ok(-e "$data/base/$db/$mark", 'the column is marked in its database folder');
	$node->safe_psql('postgres', 'ALTER DATABASE dmove SET TABLESPACE ts_plain');
	my $spc = $node->safe_psql('postgres', "SELECT oid FROM pg_tablespace WHERE spcname = 'ts_plain'");
	my @moved = glob("$data/pg_tblspc/$spc/PG_*/$db/$mark");
	is(scalar(@moved), 1, 'ALTER DATABASE ... SET TABLESPACE takes the mark to the new folder');
	is($node->safe_psql('dmove', 'SELECT v FROM c'), 'MOVED', 'and the column reads there');
	$node->safe_psql('postgres', 'DROP DATABASE dmove');
	$node->safe_psql('postgres', 'DROP TABLESPACE ts_plain');
}
$node->stop;
done_testing();

