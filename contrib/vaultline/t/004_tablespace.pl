# An encrypted tablespace on the real storage path: the relation files of
# its tables and indexes hold none of their clear values, everything reads
# back exactly, across a crash with recovery, VACUUM FULL, CLUSTER and a
# streaming standby; a plain tablespace beside it stays clear.
use strict;
use warnings;
use File::Find;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use VaultlineNode;

my $password = 'Pages-pw-52';
my $node = PostgreSQL::Test::Cluster->new('pages');
$node->init(allows_streaming => 1, extra => ['--data-checksums']);
VaultlineNode::init_wallet($node, $password);
$node->append_conf('postgresql.conf', <<'CONF');
shared_preload_libraries = 'vaultline'
allow_in_place_tablespaces = on
shared_buffers = 1MB
CONF
$node->start;
$node->safe_psql('postgres', 'CREATE EXTENSION vaultline');
VaultlineNode::wallet_open($node, $password);
$node->safe_psql('postgres', <<'SQL');
CREATE TABLESPACE enc LOCATION '' WITH (encryption = true);
CREATE TABLESPACE plain LOCATION '';
CREATE TABLE secret (id int PRIMARY KEY USING INDEX TABLESPACE enc, v text, n bigint) TABLESPACE enc;
CREATE INDEX secret_v ON secret (v) TABLESPACE enc;
CREATE TABLE open_data (id int PRIMARY KEY USING INDEX TABLESPACE plain, v text) TABLESPACE plain;
INSERT INTO secret SELECT i, 'SECRETVALUE-' || lpad(i::text, 6, '0'), i * 7 FROM generate_series(1, 3000) i;
INSERT INTO open_data SELECT i, 'PLAINVALUE-' || lpad(i::text, 6, '0') FROM generate_series(1, 3000) i;
SQL

my %oid = map { $_ => $node->safe_psql('postgres', "SELECT oid FROM pg_tablespace WHERE spcname = '$_'") }
  qw(enc plain);

# files of a tablespace holding the text, and how many files there are
sub search
{
	my ($n, $space, $text) = @_;
	my ($files, @hits) = (0);
	find(
		sub {
			return unless -f $_;
			$files++;
			open my $fh, '<:raw', $_ or die "$File::Find::name: $!";
			local $/;
			my $data = <$fh>;
			push @hits, $File::Find::name if index($data, $text) >= 0;
		},
		$n->data_dir . "/pg_tblspc/$oid{$space}");
	return ($files, @hits);
}

sub check_disk
{
	my ($n, $when) = @_;
	$n->safe_psql('postgres', 'CHECKPOINT');
	my ($files, @hits) = search($n, 'enc', 'SECRETVALUE');
	ok($files >= 3 && !@hits, "$when: no clear value in the $files files of the encrypted tablespace")
	  or diag("clear in: @hits");
	($files, @hits) = search($n, 'plain', 'PLAINVALUE');
	ok(@hits > 0, "$when: the plain tablespace beside it stays clear");
}

my $expected = "SELECT count(*), md5(string_agg(id || ':' || v || ':' || n, ',' ORDER BY id)) FROM "
  . "(SELECT i AS id, 'SECRETVALUE-' || lpad(i::text, 6, '0') AS v, i * 7 AS n FROM generate_series(1, %d) i) e";
my $actual = "SELECT count(*), md5(string_agg(id || ':' || v || ':' || n, ',' ORDER BY id)) FROM secret";
sub check_rows
{
	my ($n, $count, $when) = @_;
	is($n->safe_psql('postgres', $actual), $n->safe_psql('postgres', sprintf($expected, $count)),
		"$when: every row reads back exactly");
	is( $n->safe_psql('postgres',
			"SET enable_seqscan = off; SET enable_bitmapscan = off; "
			  . "SELECT id FROM secret WHERE v = 'SECRETVALUE-000042'"),
		'42', "$when: the index in the encrypted tablespace finds a row");
}

check_disk($node, 'after a checkpoint');
check_rows($node, 3000, 'with the pages read from disk');
$node->restart;
check_rows($node, 3000, 'after a restart, the wallet closed');

# rows that only the WAL holds at a crash come back by recovery
VaultlineNode::wallet_open($node, $password);
$node->safe_psql('postgres',
	"INSERT INTO secret SELECT i, 'SECRETVALUE-' || lpad(i::text, 6, '0'), i * 7 FROM generate_series(3001, 4000) i;"
	  . "UPDATE secret SET n = n WHERE id % 10 = 0;");
$node->stop('immediate');
$node->start;
check_rows($node, 4000, 'after a crash and recovery');
check_disk($node, 'after recovery');

$node->safe_psql('postgres', 'VACUUM FULL secret');
check_rows($node, 4000, 'after VACUUM FULL');
check_disk($node, 'after VACUUM FULL');
$node->safe_psql('postgres', 'CLUSTER secret USING secret_v');
check_rows($node, 4000, 'after CLUSTER');
check_disk($node, 'after CLUSTER');

# a streaming standby replays into its own encrypted files
$node->backup('b1');
my $standby = PostgreSQL::Test::Cluster->new('pages_standby');
$standby->init_from_backup($node, 'b1', has_streaming => 1);
$standby->start;
$node->safe_psql('postgres',
	"INSERT INTO secret SELECT i, 'SECRETVALUE-' || lpad(i::text, 6, '0'), i * 7 FROM generate_series(4001, 5000) i");
$node->wait_for_catchup($standby);
check_rows($standby, 5000, 'on the standby');
check_disk($standby, 'on the standby after a restartpoint');
$standby->restart;
check_rows($standby, 5000, 'on the standby after its restart');
$standby->stop;

# a tablespace whose key is gone stops the start: its pages are never
# read as clear text nor written under an empty key
my $pages = $node->safe_psql('postgres', "SELECT pg_relation_filepath('secret')");
$node->stop;
my $wallet = $node->data_dir . '/.wallet';
rename("$wallet/tspkey.kr", "$wallet/tspkey.kr.kept") or die;
open my $fh, '>', "$wallet/tspkey.kr" or die;
close $fh;
my $offset = -s $node->logfile;
ok(!$node->start(fail_ok => 1), 'without its key the tablespace stops the start');
like(slurp_file($node->logfile, $offset), qr/key file "\.wallet\/tspkey\.kr" lacks 1 of the 1 keys/,
	'the message names the key file');
rename("$wallet/tspkey.kr.kept", "$wallet/tspkey.kr") or die;
$node->start;
check_rows($node, 5000, 'with the key back');

# one process that reads and writes the pages of two encrypted tablespaces
# in turn (the small buffer pool makes it write out pages of both within
# one statement) enciphers each under its own tablespace's key: after a
# restart, fresh processes read both back, and neither holds clear text
VaultlineNode::wallet_open($node, $password);
$node->safe_psql('postgres', <<'SQL');
CREATE TABLESPACE enc2 LOCATION '' WITH (encryption = true);
CREATE TABLE secret2 (id int, v text, n bigint) TABLESPACE enc2;
INSERT INTO secret2 SELECT id, replace(v, 'SECRETVALUE', 'OTHERSECRET'), n + 1 FROM secret;
UPDATE secret SET n = n WHERE id % 3 = 0;
UPDATE secret2 SET n = n WHERE id % 3 = 1;
SELECT count(*) FROM secret s JOIN secret2 t USING (id) WHERE t.n = s.n + 1;
SQL
$oid{enc2} = $node->safe_psql('postgres', "SELECT oid FROM pg_tablespace WHERE spcname = 'enc2'");
$node->restart;
check_rows($node, 5000, 'after pages of two encrypted tablespaces went through one process');
is( $node->safe_psql('postgres',
		"SELECT count(*), md5(string_agg(id || ':' || v || ':' || n, ',' ORDER BY id)) FROM secret2"),
	$node->safe_psql('postgres',
		"SELECT count(*), md5(string_agg(i || ':OTHERSECRET-' || lpad(i::text, 6, '0') || ':' || (i * 7 + 1), ',' ORDER BY i)) "
		  . "FROM generate_series(1, 5000) i"),
	'the second encrypted tablespace reads back exactly in a fresh process');
$node->safe_psql('postgres', 'CHECKPOINT');
my ($files2, @hits2) = search($node, 'enc2', 'OTHERSECRET');
ok($files2 >= 1 && !@hits2, "no clear value in the $files2 files of the second encrypted tablespace")
  or diag("clear in: @hits2");
$node->stop;

done_testing();
