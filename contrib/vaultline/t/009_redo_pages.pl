# Pages of a new keyed table written out during replay are enciphered:
# with shared buffers far smaller than the new tables, crash recovery and a
# streaming standby write pages of them out while they replay the
# transaction's data.  Every row reads back afterwards, and no file of the
# tables holds a value in the clear: on the primary after an immediate stop,
# on the standby after a restartpoint and after its restart.  The standby's
# key file holds exactly the files that committed: a rolled-back
# sub-transaction's table is undone.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use VaultlineNode;

my $password = 'Redo-pw-73';
my $node = PostgreSQL::Test::Cluster->new('redo');
$node->init(allows_streaming => 1);
VaultlineNode::init_wallet($node, $password);
my $conf = <<'CONF';
shared_preload_libraries = 'vaultline'
user_level_encrypt.encryptall = on
shared_buffers = 128kB
checkpoint_timeout = 1h
CONF
$node->append_conf('postgresql.conf', $conf);
$node->start;
$node->safe_psql('postgres', 'CREATE EXTENSION vaultline');
VaultlineNode::wallet_open($node, $password);
$node->safe_psql('postgres', <<SQL);
CREATE ROLE owner LOGIN;
GRANT CREATE ON SCHEMA public TO owner;
SELECT vaultline_wallet_user_key('owner');
CREATE ROLE fresh LOGIN;
GRANT CREATE ON SCHEMA public TO fresh;
SQL
$node->backup('b1', backup_options => ['--no-verify-checksums']);
my $standby = PostgreSQL::Test::Cluster->new('redo_standby');
$standby->init_from_backup($node, 'b1', has_streaming => 1);
$standby->start;

# the tables: owner, table, rows; each row holds "plain-<table>-<n>"
my @tables = ([ 'owner', 'big_top', 6000 ], [ 'owner', 'big_sub', 3000 ], [ 'fresh', 'big_fresh', 3000 ]);
my $rows = sub {
	my ($table, $n) = @_;
	return "INSERT INTO $table SELECT g, rpad('plain-$table-' || g, 120, '.') FROM generate_series(1, $n) g;";
};

# redo starts before the transaction; a user, tables of a sub-transaction
# that is released and of one that is rolled back, all in one transaction
$node->safe_psql('postgres', 'CHECKPOINT');
$node->safe_psql('postgres', <<SQL);
SET client_min_messages = warning;
BEGIN;
SELECT vaultline_wallet_user_key('fresh');
SET ROLE owner;
CREATE TABLE big_top (id int, v text);
@{[ $rows->('big_top', 6000) ]}
CREATE INDEX ON big_top (v);
SAVEPOINT s;
CREATE TABLE big_sub (id int, v text);
@{[ $rows->('big_sub', 3000) ]}
RELEASE s;
SAVEPOINT r;
CREATE TABLE big_gone (id int, v text);
@{[ $rows->('big_gone', 3000) ]}
ROLLBACK TO r;
SET ROLE fresh;
CREATE TABLE big_fresh (id int, v text);
@{[ $rows->('big_fresh', 3000) ]}
COMMIT;
SQL
$node->wait_for_catchup($standby, 'replay', $node->lsn('insert'));

# the relation files in userkey.kr, as "tablespace/database/file"
sub key_file_relations
{
	my ($n) = @_;
	my $path = $n->data_dir . '/.wallet/userkey.kr';
	open my $fh, '<:raw', $path or die "$path: $!";
	local $/;
	my $data = <$fh>;
	my ($rels, $rel_offset) = (unpack('v v V5', $data))[ 3, 5 ];
	return join(',', sort map { my @f = unpack('V5', substr($data, $rel_offset + 20 * $_, 20)); "$f[1]/$f[2]/$f[3]" }
		  0 .. $rels - 1);
}
my $committed = join(',', sort split /\n/, $node->safe_psql('postgres', <<SQL));
SELECT concat(1663, '/', (SELECT oid FROM pg_database WHERE datname = 'postgres'), '/', pg_relation_filenode(oid))
FROM pg_class WHERE relowner IN ('owner'::regrole, 'fresh'::regrole) AND relkind IN ('r', 'i', 't')
SQL
is(key_file_relations($standby), $committed,
	"the standby's key file holds the files that committed, without the rolled-back sub-transaction's");

# every file (table and index) of the tables, relative to the data folder
my %files = map {
	my $t = $_->[1];
	($t => [ split /\n/, $node->safe_psql('postgres', <<SQL) ]);
SELECT pg_relation_filepath(c.oid) FROM pg_class c
WHERE c.oid = '$t'::regclass OR c.oid IN (SELECT indexrelid FROM pg_index WHERE indrelid = '$t'::regclass)
SQL
} @tables;

sub check_node
{
	my ($n, $when) = @_;
	for my $t (@tables)
	{
		my ($role, $table, $count) = @$t;
		my ($rc, $got, $err) = $n->psql('postgres',
			"SET ROLE $role; SELECT count(*), count(*) FILTER (WHERE v = rpad('plain-$table-' || id, 120, '.')) FROM $table");
		is($got, "$count|$count", "$when: every row of $table reads back") or diag($err);
		my @clear;
		for my $file (@{ $files{$table} })
		{
			my $path = $n->data_dir . "/$file";
			open my $fh, '<:raw', $path or die "$path: $!";
			local $/;
			my $bytes = <$fh>;
			push @clear, $file if $bytes =~ /plain-$table-/;
		}
		is("@clear", '', "$when: no file of $table holds a value in the clear");
	}
}

# the standby wrote pages out while it replayed; a restartpoint writes the rest
$standby->safe_psql('postgres', 'CHECKPOINT');
check_node($standby, 'on the standby after a restartpoint');
$standby->restart;
check_node($standby, 'on the standby after its restart');

$node->stop('immediate');
$node->start;
check_node($node, 'after an immediate stop and crash recovery');

$standby->stop;
$node->stop;
done_testing();
