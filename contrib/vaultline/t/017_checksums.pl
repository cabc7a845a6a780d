# Data checksums over enciphered pages, with the stock tools: a cluster made
# without checksums, with an encrypted tablespace and a table under a user
# key, gets them from pg_checksums --enable; pg_checksums --check and the
# verification of pg_basebackup find every page sound, the server reads
# every row, and pages written from then on keep a checksum of their stored
# bytes.  A page damaged in the file is found by both the tool and the
# server.  A page stored with the checksum of its clear form (as pages were
# stored before) still reads; pg_checksums reports it until the page is
# written again, or until --disable and --enable give every page the
# checksum of its stored bytes.
use strict;
use warnings;
use File::Copy;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use VaultlineNode;

my $password = 'Checksum-pw-61';
my $node = PostgreSQL::Test::Cluster->new('sums');
$node->init(allows_streaming => 1);
VaultlineNode::init_wallet($node, $password);
$node->append_conf('postgresql.conf', <<'CONF');
shared_preload_libraries = 'vaultline'
allow_in_place_tablespaces = on
user_level_encrypt.encryptall = on
CONF
$node->start;
VaultlineNode::wallet_open($node, $password);
$node->safe_psql('postgres', <<'SQL');
CREATE EXTENSION vaultline;
CREATE FUNCTION vl_test_store_clear_checksum(regclass, int) RETURNS int
  AS '$libdir/vaultline_test_shim' LANGUAGE C STRICT;
CREATE TABLESPACE ec LOCATION '' WITH (encryption = true);
CREATE ROLE keyed LOGIN;
GRANT CREATE ON SCHEMA public TO keyed;
SELECT vaultline_wallet_user_key('keyed');
-- rows whose values do not follow their insertion order
CREATE TABLE c1 (id int PRIMARY KEY, v text) TABLESPACE ec;
INSERT INTO c1 SELECT g, repeat(md5(g::text), 3) FROM generate_series(1, 3000) g ORDER BY md5(g::text);
SET ROLE keyed;
CREATE TABLE k1 (id int, v text);
INSERT INTO k1 SELECT g, md5((g * 31)::text) FROM generate_series(1, 1500) g;
RESET ROLE;
VACUUM c1;
SQL
my $pgdata = $node->data_dir;
my $c1_file = $node->safe_psql('postgres', "SELECT pg_relation_filepath('c1')");
like($c1_file, qr{^pg_tblspc/\d+/}, 'c1 lies in the encrypted tablespace');

sub sums_of
{
	my ($n) = @_;
	my $c1 = $n->safe_psql('postgres',
		"SET enable_indexscan = off; SET enable_bitmapscan = off; "
		  . "SELECT count(*) || '/' || sum(id) || '/' || md5(string_agg(v, '' ORDER BY id)) FROM c1");
	my $by_index = $n->safe_psql('postgres',
		"SET enable_seqscan = off; SELECT count(*) FROM c1 WHERE id > 0");
	my $k1 = $n->safe_psql('postgres',
		"SET ROLE keyed; SELECT count(*) || '/' || md5(string_agg(v, '' ORDER BY id)) FROM k1");
	return "$c1;$by_index;$k1";
}

sub no_page_refused
{
	my ($name, $offset) = @_;
	ok(!$node->log_contains(qr/page verification failed|invalid page in block|checksum verification failed/, $offset),
		"$name: no page is refused");
}

sub check_ok
{
	my ($name) = @_;
	command_checks_all([ 'pg_checksums', '--check', '-D', $pgdata ],
		0, [qr/Bad checksums:\s+0\b/], [qr/^$/], "$name: pg_checksums --check finds every page sound");
}

my $sums = sums_of($node);
$node->stop;

{
	my $name = 'checksums enabled on a cluster with enciphered pages';
	command_checks_all([ 'pg_checksums', '--enable', '-D', $pgdata ], 0, [qr/Checksums enabled in cluster/],
		[qr/.*/s], "$name: pg_checksums --enable");
	check_ok($name);
	my $offset = -s $node->logfile;
	$node->start;
	VaultlineNode::wallet_open($node, $password);
	is($node->safe_psql('postgres', 'SHOW data_checksums'), 'on', "$name: the server has checksums");
	is(sums_of($node), $sums, "$name: every row reads back");
	no_page_refused($name, $offset);
}

{
	my $name = 'pages written with checksums on';
	$node->safe_psql('postgres', <<'SQL');
UPDATE c1 SET v = upper(v) WHERE id % 3 = 0;
INSERT INTO c1 SELECT -g, md5(g::text) FROM generate_series(1, 500) g;
DELETE FROM c1 WHERE id < 0;
SET ROLE keyed;
UPDATE k1 SET v = reverse(v) WHERE id % 5 = 0;
RESET ROLE;
VACUUM c1;
CHECKPOINT;
SQL
	$sums = sums_of($node);
	my $backup = PostgreSQL::Test::Utils::tempdir();
	command_checks_all(
		[ 'pg_basebackup', '-D', "$backup/b", '-h', $node->host, '-p', $node->port, '--checkpoint', 'fast',
			'--no-sync' ],
		0, [qr/^$/], [qr/^$/], "$name: pg_basebackup verifies every checksum");
	my $offset = -s $node->logfile;
	$node->restart;
	is(sums_of($node), $sums, "$name: every row reads back after a restart");
	no_page_refused($name, $offset);
	$node->stop;
	check_ok($name);
}

{
	my $name = 'a damaged enciphered page';
	my $path = "$pgdata/$c1_file";
	my $saved = PostgreSQL::Test::Utils::tempdir() . '/c1.saved';
	copy($path, $saved) or die $!;
	open my $fh, '+<:raw', $path or die $!;
	seek($fh, 5000, 0);
	my $byte;
	read($fh, $byte, 1);
	seek($fh, 5000, 0);
	print $fh chr(ord($byte) ^ 0x20);
	close $fh;
	command_checks_all([ 'pg_checksums', '--check', '-D', $pgdata ],
		1, [qr/Bad checksums:\s+1\b/], [qr/checksum verification failed in file ".*\Q$c1_file\E", block 0/],
		"$name: pg_checksums --check finds it");
	$node->start;
	my ($rc, $o, $e) = $node->psql('postgres',
		'SET enable_indexscan = off; SET enable_bitmapscan = off; SELECT count(*) FROM c1');
	like($e, qr/invalid page in block 0 of relation/, "$name: the server refuses it");
	$node->stop;
	copy($saved, $path) or die $!;
	check_ok("$name, put back");
}

{
	my $name = 'a page stored with the checksum of its clear form';
	$node->start;
	VaultlineNode::wallet_open($node, $password);
	sums_of($node);
	$node->safe_psql('postgres', 'CHECKPOINT');
	$node->safe_psql('postgres', "SELECT vl_test_store_clear_checksum('c1', 0)");
	$node->stop;
	command_checks_all([ 'pg_checksums', '--check', '-D', $pgdata ],
		1, [qr/Bad checksums:\s+1\b/], [qr/checksum verification failed in file ".*\Q$c1_file\E", block 0/],
		"$name: pg_checksums reports it");
	my $offset = -s $node->logfile;
	$node->start;
	is(sums_of($node), $sums, "$name: every row reads back");
	no_page_refused($name, $offset);
	$node->stop;
	command_ok([ 'pg_checksums', '--disable', '-D', $pgdata ], "$name: pg_checksums --disable");
	command_ok([ 'pg_checksums', '--enable', '-D', $pgdata ], "$name: pg_checksums --enable");
	check_ok("$name, after --disable and --enable");
	$offset = -s $node->logfile;
	$node->start;
	is(sums_of($node), $sums, "$name: every row reads back after --disable and --enable");
	no_page_refused("$name, after --disable and --enable", $offset);
	$node->stop;
}

done_testing();
