# Pages of an encrypted tablespace, and of a relation file enciphered with
# a user key, are enciphered on disk by the test library's page hooks and
# read back through the server byte for byte: after a checkpoint, after a
# restart, and after a crash (immediate stop) with recovery.  Checksums are
# on, so every page read is verified after it is deciphered.
use strict;
use warnings;
use File::Find;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('pages');
$node->init(extra => ['--data-checksums']);
$node->append_conf('postgresql.conf', "shared_preload_libraries = 'quorlen_hook_test'");
$node->start;
$node->safe_psql('postgres', 'CREATE EXTENSION quorlen_hook_test');

ok($node->log_contains('quorlen_hook_test: encryption start in the postmaster'),
	'the server starts the encryption library in the postmaster');

my $tbsdir = PostgreSQL::Test::Utils::tempdir();
$node->safe_psql('postgres', "CREATE TABLESPACE enc LOCATION '$tbsdir'");
my $spcoid = $node->safe_psql('postgres', "SELECT oid FROM pg_tablespace WHERE spcname = 'enc'");
# Sets a reloadable setting and waits until the server processes have it.
sub set_and_reload
{
	my ($name, $value) = @_;
	$node->safe_psql('postgres', "ALTER SYSTEM SET $name = '$value'; SELECT pg_reload_conf()");
	$node->poll_query_until('postgres', "SELECT current_setting('$name') = '$value'")
	  or die "reload of $name did not take effect";
	sleep 1;    # let the background writer and the checkpointer reload too
}
set_and_reload('quorlen_hook_test.encrypted_tablespaces', $spcoid);

# Rows, an index and out-of-line (uncompressed) values, all in the
# encrypted tablespace; the same rows in a clear table for comparison.
$node->safe_psql('postgres', q{
	CREATE TABLE secret (id int PRIMARY KEY USING INDEX TABLESPACE enc, body text, big text)
		TABLESPACE enc;
	ALTER TABLE secret ALTER COLUMN big SET STORAGE EXTERNAL;
	INSERT INTO secret
		SELECT i, 'TOPSECRET-' || i, CASE WHEN i % 100 = 0 THEN repeat('BIGSECRET', 1000) END
		FROM generate_series(1, 3000) i;
	CREATE INDEX secret_body ON secret (body) TABLESPACE enc;
	CREATE TABLE plain (id int, body text, big text);
	INSERT INTO plain SELECT id, body, big FROM secret;
	INSERT INTO plain VALUES (0, 'PLAINMARK', NULL);
	CHECKPOINT;
});

sub files_containing
{
	my ($root, $needle) = @_;
	my @hits;
	find(
		sub {
			return unless -f $_;
			open(my $fh, '<:raw', $_) or return;
			local $/;
			my $bytes = <$fh>;
			close $fh;
			push @hits, $File::Find::name if index($bytes, $needle) >= 0;
		},
		$root);
	return @hits;
}

my $fingerprint = q{SELECT count(*), md5(string_agg(id || ':' || body || ':' || coalesce(big, ''), ',' ORDER BY id))
	FROM secret};
my $expected = $node->safe_psql('postgres',
	q{SELECT count(*), md5(string_agg(id || ':' || body || ':' || coalesce(big, ''), ',' ORDER BY id))
	  FROM plain WHERE id > 0});

sub check_state
{
	my ($when) = @_;
	is($node->safe_psql('postgres', $fingerprint), $expected, "rows read back byte for byte $when");
	is( $node->safe_psql('postgres',
			q{SET enable_seqscan = off; SELECT body FROM secret WHERE body = 'TOPSECRET-1234'}),
		'TOPSECRET-1234', "index in the encrypted tablespace works $when");
	$node->safe_psql('postgres', 'CHECKPOINT');
	is_deeply([ files_containing($tbsdir, 'TOPSECRET') ], [], "no clear row text in the tablespace files $when");
	is_deeply([ files_containing($tbsdir, 'BIGSECRET') ], [], "no clear out-of-line text $when");
}

my $plainfile = $node->data_dir . '/' . $node->safe_psql('postgres', "SELECT pg_relation_filepath('plain')");
ok((grep { $_ eq $plainfile } files_containing($node->data_dir . '/base', 'PLAINMARK')),
	'the scan finds clear text in a clear table');

check_state('after a checkpoint');

$node->restart;
like($node->safe_psql('postgres', q{SELECT count(*) FROM secret; SELECT deciphered > 0, bound FROM quorlen_hook_test_page_calls()}),
	qr/^3000\nt\|t$/, 'a backend deciphers the pages it reads and was bound to the library');
check_state('after a restart');

# Committed changes that only the WAL holds when the server crashes.
$node->safe_psql('postgres', q{
	INSERT INTO secret SELECT i, 'TOPSECRET-' || i, NULL FROM generate_series(3001, 4000) i;
	INSERT INTO plain SELECT i, 'TOPSECRET-' || i, NULL FROM generate_series(3001, 4000) i;
	UPDATE secret SET body = body || '-changed' WHERE id % 7 = 0;
	UPDATE plain SET body = body || '-changed' WHERE id % 7 = 0;
	DELETE FROM secret WHERE id % 11 = 0;
	DELETE FROM plain WHERE id % 11 = 0;
});
$expected = $node->safe_psql('postgres',
	q{SELECT count(*), md5(string_agg(id || ':' || body || ':' || coalesce(big, ''), ',' ORDER BY id))
	  FROM plain WHERE id > 0});
$node->stop('immediate');
$node->start;
ok($node->log_contains('redo done'), 'the server recovered from the crash');
check_state('after crash recovery');

# A relation file enciphered with a user key (key type 3) in the default
# tablespace.
$node->safe_psql('postgres', 'CREATE TABLE userkeyed (body text)');
my $relfile = $node->safe_psql('postgres', "SELECT pg_relation_filenode('userkeyed')");
set_and_reload('quorlen_hook_test.ule_relfilenodes', $relfile);
$node->safe_psql('postgres', q{
	INSERT INTO userkeyed SELECT 'USERSECRET-' || i FROM generate_series(1, 500) i;
	CHECKPOINT;
});
my $userfile = $node->data_dir . '/' . $node->safe_psql('postgres', "SELECT pg_relation_filepath('userkeyed')");
ok(-s $userfile, 'the user-keyed table has pages on disk');
is_deeply([ grep { $_ eq $userfile } files_containing($node->data_dir . '/base', 'USERSECRET') ], [],
	'no clear text in the user-keyed relation file');
$node->restart;
is($node->safe_psql('postgres', q{SELECT count(*), min(body), max(body) FROM userkeyed}),
	'500|USERSECRET-1|USERSECRET-99', 'the user-keyed table reads back after a restart');

$node->stop;
ok($node->log_contains('quorlen_hook_test: device closed in the postmaster'),
	'the server closes the device when the postmaster exits');
done_testing();
