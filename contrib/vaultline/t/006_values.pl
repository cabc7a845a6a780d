# Value encryption on the real storage path: the encrypted columns of a
# table hold none of their clear values in its files (the heap and its
# TOAST table) while its other columns stay clear, and every way in and
# out of the table sees clear values: INSERT, COPY, UPDATE with
# RETURNING, ON CONFLICT, foreign keys, index and sequential scans,
# VACUUM FULL, CLUSTER, an ALTER TABLE rewrite, a crash with recovery.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use VaultlineNode;

my $password = 'Values-pw-63';
my $node = PostgreSQL::Test::Cluster->new('values');
$node->init(extra => ['--data-checksums']);
VaultlineNode::init_wallet($node, $password);
$node->append_conf('postgresql.conf', "shared_preload_libraries = 'vaultline'\n");
$node->start;
$node->safe_psql('postgres', <<'SQL');
CREATE EXTENSION vaultline;
CREATE FUNCTION vl_test_add_column_key(oid, int, text) RETURNS void
  AS '$libdir/vaultline_test_shim' LANGUAGE C STRICT;
CREATE TABLE cards (id int PRIMARY KEY, holder text, number text, note bytea);
CREATE INDEX cards_number ON cards (number);
SELECT vl_test_add_column_key('cards'::regclass, 3, 'number-key-1');
SELECT vl_test_add_column_key('cards'::regclass, 4, 'note-key-2');
SQL
is($node->safe_psql('postgres', 'SELECT scrypt_hashnum(1)'), '2', 'two column keys');

$node->safe_psql('postgres', <<'SQL');
INSERT INTO cards SELECT i, 'HOLDER-' || lpad(i::text, 5, '0'), 'CARDNUMBER-' || lpad(i::text, 5, '0'),
  convert_to('NOTEVALUE-' || i, 'UTF8') FROM generate_series(1, 1500) i;
INSERT INTO cards VALUES (0, 'HOLDER-big', 'CARDNUMBER-big', convert_to(repeat('TOASTSECRET', 2000), 'UTF8')),
  (-1, 'HOLDER-empty', '', NULL);
SQL
# COPY FROM stores its rows in batches
$node->safe_psql('postgres',
	"COPY cards FROM STDIN;\n" . join('', map { "$_\tHOLDER-$_\tCARDNUMBER-$_\t\\\\x00\n" } 1501 .. 2000) . "\\.\n");

my $expected = "SELECT md5(string_agg(id || holder || number || coalesce(encode(note, 'hex'), '-'), ',' ORDER BY id)) FROM ("
  . "SELECT i AS id, 'HOLDER-' || lpad(i::text, 5, '0') AS holder, 'CARDNUMBER-' || lpad(i::text, 5, '0') AS number,"
  . " convert_to('NOTEVALUE-' || i, 'UTF8') AS note FROM generate_series(1, 1500) i"
  . " UNION ALL SELECT i, 'HOLDER-' || i, 'CARDNUMBER-' || i, '\\x00'::bytea FROM generate_series(1501, 2000) i"
  . " UNION ALL VALUES (0, 'HOLDER-big', 'CARDNUMBER-big', convert_to(repeat('TOASTSECRET', 2000), 'UTF8')),"
  . " (-1, 'HOLDER-empty', '', NULL)) e";
my $actual = "SELECT md5(string_agg(id || holder || number || coalesce(encode(note, 'hex'), '-'), ',' ORDER BY id)) FROM cards";

sub files_of
{
	my ($n) = @_;
	my @files;
	for my $rel ("'cards'", "(SELECT reltoastrelid FROM pg_class WHERE relname = 'cards')")
	{
		my $path = $n->safe_psql('postgres', "SELECT pg_relation_filepath($rel)");
		push @files, glob($n->data_dir . "/$path*");
	}
	return @files;
}

sub check_all
{
	my ($n, $when) = @_;
	is($n->safe_psql('postgres', $actual), $n->safe_psql('postgres', $expected), "$when: every value reads back");
	is( $n->safe_psql('postgres',
			"SET enable_seqscan = off; SET enable_bitmapscan = off; SELECT id, holder FROM cards WHERE number = 'CARDNUMBER-00042'"),
		'42|HOLDER-00042', "$when: the index on an encrypted column finds its row");
	is($n->safe_psql('postgres', "SET enable_indexscan = off; SELECT id FROM cards WHERE number LIKE '%-01234'"),
		'1234', "$when: a sequential scan filters on clear values");
	$n->safe_psql('postgres', 'CHECKPOINT');
	my $disk = join('', map { slurp_file($_) } files_of($n));
	ok(length($disk) > 8192 && index($disk, 'CARDNUMBER') < 0 && index($disk, 'NOTEVALUE') < 0
		  && index($disk, 'TOASTSECRET') < 0, "$when: the files hold no clear value of an encrypted column");
	ok(index($disk, 'HOLDER-00042') >= 0, "$when: the other columns stay clear");
}

check_all($node, 'after INSERT and COPY');
like($node->safe_psql('postgres', "COPY (SELECT * FROM cards WHERE id = 7) TO STDOUT"),
	qr/^7\tHOLDER-00007\tCARDNUMBER-00007\t\\\\x4e4f544556414c55452d37$/, 'COPY TO writes clear values');
is( $node->safe_psql('postgres',
		"UPDATE cards SET number = number || 'U' WHERE id IN (1, 2) RETURNING id, number"),
	"1|CARDNUMBER-00001U\n2|CARDNUMBER-00002U", 'UPDATE ... RETURNING sees clear values');
is( $node->safe_psql('postgres',
		"INSERT INTO cards VALUES (1, 'x', 'CARDNUMBER-00001', NULL) ON CONFLICT (id) DO UPDATE SET number = excluded.number "
		  . "RETURNING number"),
	'CARDNUMBER-00001', 'ON CONFLICT DO UPDATE');
$node->safe_psql('postgres',
	"BEGIN ISOLATION LEVEL REPEATABLE READ; INSERT INTO cards VALUES (2, 'x', 'y', NULL) ON CONFLICT (id) DO NOTHING; COMMIT");
$node->safe_psql('postgres', "UPDATE cards SET number = 'CARDNUMBER-00002' WHERE id = 2");
$node->safe_psql('postgres', <<'SQL');
CREATE TABLE uses (card int REFERENCES cards (id) ON UPDATE CASCADE, what text);
INSERT INTO uses SELECT i, 'use' FROM generate_series(1, 20) i;
CREATE FUNCTION keep_old() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN IF OLD.number <> NEW.number THEN RAISE EXCEPTION 'changed from %', OLD.number; END IF; RETURN NEW; END $$;
CREATE TRIGGER keep_old BEFORE UPDATE ON cards FOR EACH ROW EXECUTE FUNCTION keep_old();
UPDATE cards SET holder = holder WHERE id <= 20;
SQL
my ($rc, $o, $err) = $node->psql('postgres', "UPDATE cards SET number = 'z' WHERE id = 3");
like($err, qr/changed from CARDNUMBER-00003/, 'a trigger sees the clear old row');
$node->safe_psql('postgres', 'DROP TRIGGER keep_old ON cards; DROP TABLE uses');
check_all($node, 'after UPDATE, ON CONFLICT, foreign keys and triggers');

$node->safe_psql('postgres', 'VACUUM FULL cards');
check_all($node, 'after VACUUM FULL');
$node->safe_psql('postgres', 'CLUSTER cards USING cards_pkey');
check_all($node, 'after CLUSTER');
$node->safe_psql('postgres', 'ALTER TABLE cards ALTER COLUMN holder TYPE varchar(40)');
check_all($node, 'after an ALTER TABLE rewrite');

$node->safe_psql('postgres', "UPDATE cards SET note = note WHERE id % 3 = 0");
$node->stop('immediate');
$node->start;
check_all($node, 'after a crash and recovery');
is($node->safe_psql('postgres', 'SELECT scrypt_hashnum(1)'), '2', 'the column keys were kept in tbcolkey.kr');
$node->stop;

done_testing();
