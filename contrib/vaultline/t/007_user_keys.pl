# Users with a key of their own: their tables and indexes are enciphered
# on disk with that key and open to them alone; the key file userkey.kr
# holds exactly what committed, through aborts, sub-transaction aborts,
# TRUNCATE, VACUUM FULL, CLUSTER (also with encryptall off), crashes with recovery and a streaming
# standby; a standby with a smaller user limit stops at the record it
# cannot apply.
use strict;
use warnings;
use File::Copy;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use VaultlineNode;

my $password = 'Users-pw-77';
my $node = PostgreSQL::Test::Cluster->new('ule');
$node->init(allows_streaming => 1, extra => ['--data-checksums']);
VaultlineNode::init_wallet($node, $password);
$node->append_conf('postgresql.conf', <<'CONF');
shared_preload_libraries = 'vaultline'
user_level_encrypt.encryptall = on
shared_buffers = 1MB
CONF
$node->start;
$node->safe_psql('postgres', 'CREATE EXTENSION vaultline');
VaultlineNode::wallet_open($node, $password);
$node->safe_psql('postgres', <<SQL);
CREATE ROLE alice LOGIN;
CREATE ROLE bob LOGIN;
CREATE ROLE a_user_with_a_long_name LOGIN;
GRANT CREATE ON SCHEMA public TO alice, bob, a_user_with_a_long_name;
SQL

my %oid = map { $_ => $node->safe_psql('postgres', "SELECT '$_'::regrole::oid") }
  qw(alice bob a_user_with_a_long_name);

# userkey.kr as (header, users, relations)
sub key_file
{
	my ($n) = @_;
	my $path = $n->data_dir . '/.wallet/userkey.kr';
	return (undef, [], []) unless -e $path;
	open my $fh, '<:raw', $path or die "$path: $!";
	local $/;
	my $data = <$fh>;
	my %h;
	@h{qw(version zero users relations user_offset relation_offset size)} = unpack('v v V5', $data);
	$h{length} = length $data;
	my (@users, @rels);
	for my $i (0 .. $h{users} - 1)
	{
		my ($id, $name, $zero, $len) = unpack('V a16 V l', substr($data, $h{user_offset} + 44 * $i, 44));
		$name =~ s/\0+$//;
		push @users, { id => $id, name => $name, keylen => $len };
	}
	for my $i (0 .. $h{relations} - 1)
	{
		my @f = unpack('V5', substr($data, $h{relation_offset} + 20 * $i, 20));
		push @rels, { relid => $f[0], file => "$f[1]/$f[2]/$f[3]", owner => $f[4] };
	}
	return (\%h, \@users, \@rels);
}

sub user_names
{
	my ($n) = @_;
	my (undef, $users) = key_file($n);
	return join(',', sort map { $_->{name} } @$users);
}

# the relation files of the key file, as "relation name:owner"
sub registered
{
	my ($n) = @_;
	my (undef, undef, $rels) = key_file($n);
	my %name = map { my @f = split /\|/; ($f[0] => $f[1]) } split /\n/,
	  $n->safe_psql('postgres',
		"SELECT concat_ws('/', CASE WHEN reltablespace = 0 THEN 1663 ELSE reltablespace END, "
		  . "CASE WHEN reltablespace = 1664 THEN 0 ELSE (SELECT oid FROM pg_database WHERE datname = current_database()) END, "
		  . "pg_relation_filenode(oid)) || '|' || relname FROM pg_class WHERE pg_relation_filenode(oid) IS NOT NULL");
	return join(',', sort map { ($name{ $_->{file} } // "gone $_->{file}") . ":$_->{owner}" } @$rels);
}

sub as_user
{
	my ($n, $user, $sql) = @_;
	return $n->psql('postgres', "SET client_min_messages = warning; SET ROLE $user; $sql");
}

sub file_text
{
	my ($n, $rel) = @_;
	my $path = $n->data_dir . '/' . $n->safe_psql('postgres', "SELECT pg_relation_filepath('$rel')");
	open my $fh, '<:raw', $path or die "$path: $!";
	local $/;
	return <$fh>;
}

# enabling: a key of 20 characters is cut to 16, a long name to 16 and "*"
my ($rc, $o, $err) = $node->psql('postgres',
	"SELECT vaultline_wallet_user_key('alice', 'alice-key-0123456789')");
like($err, qr/ULE key length exceeded the maximum limit and was truncated to 16 bytes\./,
	'a key of 20 characters is cut to 16');
$node->safe_psql('postgres', "SELECT vaultline_wallet_user_key('a_user_with_a_long_name')");
($rc, $o, $err) = $node->psql('postgres', "SELECT vaultline_wallet_user_key('alice')");
like($err, qr/ULE user $oid{alice} exist already/, 'a user gets one key');
($rc, $o, $err) = $node->psql('postgres', "SET ROLE bob; SELECT vaultline_wallet_user_key('bob')");
like($err, qr/ERROR:  statement hidden: it passes a wallet password/,
	'only administrators give keys, and the refusal shows no key');
my ($h, $users) = key_file($node);
is_deeply([ $h->{version}, $h->{users}, $h->{relations}, $h->{length} ], [ 2146, 2, 0, 24 + 88 ],
	'the key file holds the two users and no relation');
is(user_names($node), 'a_user_with_a_lo,alice', 'the file keeps the first 16 characters of a name');
is_deeply([ sort map { $_->{keylen} } @$users ], [ 16, 16 ], 'both keys are 16 bytes');
unlike(file_text_of_keys($node), qr/alice-key/, 'no key is in the file in the clear');

sub file_text_of_keys
{
	my ($n) = @_;
	open my $fh, '<:raw', $n->data_dir . '/.wallet/userkey.kr' or die;
	local $/;
	return <$fh>;
}

# the user's tables and indexes are enciphered; another user's stay clear
($rc, $o, $err) = as_user($node, 'alice', <<'SQL');
CREATE TABLE a_secret (id int PRIMARY KEY, v text);
CREATE INDEX a_secret_v ON a_secret (v);
CREATE VIEW a_view AS SELECT * FROM a_secret;
CREATE UNLOGGED TABLE a_unlogged (v text);
INSERT INTO a_secret SELECT i, 'ALICESECRET-' || lpad(i::text, 5, '0') FROM generate_series(1, 2000) i;
SQL
is($err, '', 'the user creates and fills its tables');
as_user($node, 'bob', "CREATE TABLE b_plain (v text); INSERT INTO b_plain VALUES ('BOBPLAINVALUE')");
$node->safe_psql('postgres', 'CHECKPOINT');
my $toast = $node->safe_psql('postgres', "SELECT 'pg_toast_' || 'a_secret'::regclass::oid");
is(registered($node),
	join(',', map { "$_:$oid{alice}" } sort ('a_secret', 'a_secret_pkey', 'a_secret_v', $toast, "${toast}_index")),
	'the table, its indexes and its TOAST table are registered; the view, the unlogged table and the other user\'s table are not');
for my $rel (qw(a_secret a_secret_v))
{
	unlike(file_text($node, $rel), qr/ALICESECRET/, "$rel holds no clear value on disk");
}
like(file_text($node, 'b_plain'), qr/BOBPLAINVALUE/, 'a table of a user without a key stays clear');

my $rows = "SELECT count(*), md5(string_agg(id || v, ',' ORDER BY id)) FROM a_secret";
my $expected = $node->safe_psql('postgres',
	"SELECT count(*), md5(string_agg(i || ('ALICESECRET-' || lpad(i::text, 5, '0')), ',' ORDER BY i)) "
	  . "FROM generate_series(1, 2000) i");
sub check_rows
{
	my ($n, $when) = @_;
	my ($r, $got, $e) = as_user($n, 'alice', $rows);
	is($got, $expected, "$when: the owner reads every row back") or diag($e);
	($r, $got, $e) = as_user($n, 'alice',
		"SET enable_seqscan = off; SET enable_bitmapscan = off; SELECT id FROM a_secret WHERE v = 'ALICESECRET-00042'");
	is($got, '42', "$when: the enciphered index finds a row");
}
check_rows($node, 'from disk');
for my $who (qw(bob postgres))
{
	($rc, $o, $err) = $who eq 'postgres' ? $node->psql('postgres', 'SELECT count(*) FROM a_secret')
	  : as_user($node, $who, 'SELECT count(*) FROM a_secret');
	like($err, qr/permission denied for relation "a_secret"/, "$who cannot open the user's table");
}
$node->safe_psql('postgres', 'GRANT bob TO alice');
($rc, $o, $err) = as_user($node, 'alice', 'ALTER TABLE a_secret OWNER TO bob');
like($err, qr/enciphered with its owner's key/, 'the table cannot change owner');

# what the key file holds after aborts and sub-transaction aborts
my $before = registered($node);
for my $case (
	[ 'an aborted creation', 'BEGIN; CREATE TABLE a_gone (v text); ROLLBACK;' ],
	[ 'an aborted drop', 'BEGIN; DROP TABLE a_secret CASCADE; ROLLBACK;' ],
	[ 'an aborted TRUNCATE', 'BEGIN; TRUNCATE a_secret; ROLLBACK;' ],
	[ 'a creation in an aborted sub-transaction',
		'BEGIN; SAVEPOINT s; CREATE TABLE a_gone (v text); ROLLBACK TO s; COMMIT;' ],
	[ 'a drop in an aborted sub-transaction',
		'BEGIN; SAVEPOINT s; DROP TABLE a_secret CASCADE; ROLLBACK TO s; COMMIT;' ],
	[ 'a TRUNCATE in an aborted sub-transaction',
		'BEGIN; SAVEPOINT s; TRUNCATE a_secret; RELEASE s; SAVEPOINT t; ROLLBACK TO t; ROLLBACK;' ],
	[ 'a creation and a drop of one transaction',
		'BEGIN; CREATE TABLE a_gone (v text); DROP TABLE a_gone; COMMIT;' ])
{
	my ($name, $sql) = @$case;
	($rc, $o, $err) = as_user($node, 'alice', $sql);
	is($err, '', "$name runs");
	is(registered($node), $before, "$name leaves the key file as it was");
}
check_rows($node, 'after the aborts');

# new files of the same relation replace the old ones
as_user($node, 'alice', <<'SQL');
BEGIN;
TRUNCATE a_secret;
INSERT INTO a_secret SELECT i, 'ALICESECRET-' || lpad(i::text, 5, '0') FROM generate_series(1, 2000) i;
COMMIT;
SQL
is(registered($node), $before, 'after TRUNCATE the new files are registered and the old ones gone');
for my $case ([ 'VACUUM FULL', 'VACUUM FULL a_secret' ], [ 'CLUSTER', 'CLUSTER a_secret USING a_secret_v' ])
{
	my ($name, $sql) = @$case;
	($rc, $o, $err) = as_user($node, 'alice', $sql);
	is($err, '', "$name runs");
	$node->safe_psql('postgres', 'CHECKPOINT');
	my $now = registered($node);
	unlike($now, qr/gone/, "after $name every registered file exists");
	is(scalar(() = $now =~ /:$oid{alice}/g), 5, "after $name the five files of the table are registered");
	unlike(file_text($node, 'a_secret'), qr/ALICESECRET/, "after $name the new file holds no clear value");
	check_rows($node, "after $name");
}

# with encryptall off a new table of the user stays clear, but a rewrite
# of a table enciphered with the user's key makes new files (heap, TOAST
# table and its index, rebuilt indexes) enciphered with that key
as_user($node, 'alice', <<'SQL');
CREATE TABLE a_long (id int PRIMARY KEY, v text);
ALTER TABLE a_long ALTER COLUMN v SET STORAGE EXTERNAL;
INSERT INTO a_long SELECT i, repeat('ALICELONGSECRET', 300) FROM generate_series(1, 20) i;
CREATE TABLE a_ints (id int);
INSERT INTO a_ints SELECT generate_series(1, 20);
SQL
sub set_encryptall
{
	my ($value) = @_;
	$node->append_conf('postgresql.conf', "user_level_encrypt.encryptall = $value");
	$node->reload;
	$node->poll_query_until('postgres', 'SHOW user_level_encrypt.encryptall', $value)
	  or die "encryptall stays as it was";
}
set_encryptall('off');
my $keyed = registered($node);
as_user($node, 'alice', "CREATE TABLE a_clear (v text); INSERT INTO a_clear VALUES ('ALICECLEARVALUE')");
$node->safe_psql('postgres', 'CHECKPOINT');
is(registered($node), $keyed, 'with encryptall off a new table of the user is not registered');
like(file_text($node, 'a_clear'), qr/ALICECLEARVALUE/, 'with encryptall off a new table of the user is clear');
my $long_toast = $node->safe_psql('postgres', "SELECT reltoastrelid::regclass FROM pg_class WHERE relname = 'a_long'");
my $long_rows = "SELECT count(*), sum(length(v)), bool_and(v = repeat('ALICELONGSECRET', 300)) FROM a_long";
for my $case (
	[ 'VACUUM FULL', 'alice', 'VACUUM FULL a_secret; VACUUM FULL a_long' ],
	[ 'CLUSTER', 'alice', 'CLUSTER a_secret USING a_secret_v; CLUSTER a_long USING a_long_pkey' ],
	[ 'an ALTER TABLE rewrite', 'alice',
		'ALTER TABLE a_secret ADD COLUMN r float8 DEFAULT random(); ALTER TABLE a_long ADD COLUMN r float8 DEFAULT random()' ],
	[ 'an ALTER COLUMN TYPE rewrite', 'alice',
		'ALTER TABLE a_secret ALTER COLUMN r TYPE numeric; ALTER TABLE a_long ALTER COLUMN r TYPE numeric' ],
	[ 'a VACUUM FULL of the database by an administrator', 'postgres', 'VACUUM FULL' ])
{
	my ($name, $who, $sql) = @$case;
	($rc, $o, $err) = as_user($node, $who, $sql);
	is($err, '', "$name with encryptall off runs");
	$node->safe_psql('postgres', 'CHECKPOINT');
	my $now = registered($node);
	unlike($now, qr/gone/, "after $name with encryptall off every registered file exists");
	is(scalar(() = $now =~ /:$oid{alice}/g), 10,
		"after $name with encryptall off the files of the tables are registered");
	for my $rel ('a_secret', 'a_secret_v', 'a_secret_pkey', 'a_long', $long_toast)
	{
		unlike(file_text($node, $rel), qr/ALICE(LONG)?SECRET/, "after $name $rel holds no clear value");
	}
	check_rows($node, "after $name with encryptall off");
	($rc, $o, $err) = as_user($node, 'alice', $long_rows);
	is($o, '20|90000|t', "after $name with encryptall off the long values read back") or diag($err);
}
# a TOAST table added to an enciphered table later is enciphered too
($rc, $o, $err) = as_user($node, 'alice', <<'SQL');
ALTER TABLE a_ints ADD COLUMN t text;
ALTER TABLE a_ints ALTER COLUMN t SET STORAGE EXTERNAL;
UPDATE a_ints SET t = repeat('ALICELATESECRET', 300);
SQL
is($err, '', 'with encryptall off a TOAST table is added to an enciphered table');
$node->safe_psql('postgres', 'CHECKPOINT');
my $ints_toast = $node->safe_psql('postgres', "SELECT reltoastrelid::regclass FROM pg_class WHERE relname = 'a_ints'");
my %now = map { $_ => 1 } split /,/, registered($node);
(my $ints_toast_name = $ints_toast) =~ s/^pg_toast\.//;
ok($now{"$ints_toast_name:$oid{alice}"} && $now{"${ints_toast_name}_index:$oid{alice}"},
	'the added TOAST table and its index are registered with the owner');
unlike(file_text($node, $ints_toast), qr/ALICELATESECRET/, 'the added TOAST table holds no clear value');
($rc, $o, $err) = as_user($node, 'alice', "SELECT count(*) FROM a_ints WHERE t = repeat('ALICELATESECRET', 300)");
is($o, '20', 'the values of the added TOAST table read back') or diag($err);
# so is a new index of an enciphered table, also one that an ALTER COLUMN
# TYPE makes again
for my $case (
	[ 'a new index', 'CREATE INDEX a_secret_lower ON a_secret (lower(v))', 'a_secret_lower' ],
	[ 'an index made again by ALTER COLUMN TYPE',
		'CREATE INDEX a_long_v ON a_long (left(v, 40)); ALTER TABLE a_long ALTER COLUMN v TYPE varchar(5000)', 'a_long_v' ])
{
	my ($name, $sql, $index) = @$case;
	($rc, $o, $err) = as_user($node, 'alice', $sql);
	is($err, '', "with encryptall off $name of an enciphered table runs");
	$node->safe_psql('postgres', 'CHECKPOINT');
	my %reg = map { $_ => 1 } split /,/, registered($node);
	ok($reg{"$index:$oid{alice}"}, "$name is registered with the owner");
	unlike(file_text($node, $index), qr/ALICE(LONG)?SECRET/i, "$name holds no clear value");
}
check_rows($node, 'with the new indexes');
($rc, $o, $err) = as_user($node, 'alice', $long_rows);
is($o, '20|90000|t', 'the long values read back after the type change') or diag($err);
as_user($node, 'alice', 'DROP TABLE a_clear');
set_encryptall('on');
$before = registered($node);

# a crash before the commit: nothing of the transaction stays
my $bg = $node->background_psql('postgres', on_error_stop => 0);
$bg->query_safe($_) for ('SET ROLE alice', 'BEGIN', 'CREATE TABLE a_uncommitted (v text)',
	"INSERT INTO a_uncommitted VALUES ('x')");
$node->stop('immediate');
eval { $bg->quit };
$node->start;
is(registered($node), $before, 'a crash inside the transaction leaves the key file as it was');
check_rows($node, 'after the crash');

# a crash after the commit, before the key file was rewritten: recovery
# replays the records of the new user and the new table
my $wallet = $node->data_dir . '/.wallet';
VaultlineNode::wallet_open($node, $password);
$node->safe_psql('postgres', 'CHECKPOINT');
copy("$wallet/userkey.kr", "$wallet/userkey.kr.old") or die;
$node->safe_psql('postgres', "CREATE ROLE carol LOGIN; GRANT CREATE ON SCHEMA public TO carol;"
	  . "SELECT vaultline_wallet_user_key('carol', 'carol-key')");
$oid{carol} = $node->safe_psql('postgres', "SELECT 'carol'::regrole::oid");
as_user($node, 'carol', "CREATE TABLE c_secret (v text); INSERT INTO c_secret SELECT 'CAROLSECRET' FROM generate_series(1, 500)");
my $committed = registered($node);
$node->stop('immediate');
move("$wallet/userkey.kr.old", "$wallet/userkey.kr") or die;
$node->start;
is(registered($node), $committed, 'recovery brings back the committed table');
is(user_names($node), 'a_user_with_a_lo,alice,carol', 'recovery brings back the committed user');
($rc, $o, $err) = as_user($node, 'carol', 'SELECT count(*) FROM c_secret');
is($o, '500', 'the recovered table reads with the recovered key') or diag($err);
$node->safe_psql('postgres', 'CHECKPOINT');
unlike(file_text($node, 'c_secret'), qr/CAROLSECRET/, 'the recovered table is enciphered');
check_rows($node, 'after recovery');

# a streaming standby replays users and relation files
VaultlineNode::wallet_open($node, $password);
# the files of base/ hold enciphered pages: the backup cannot check them
$node->backup('b1');
my $standby = PostgreSQL::Test::Cluster->new('ule_standby');
$standby->init_from_backup($node, 'b1', has_streaming => 1);
$standby->start;
$node->safe_psql('postgres', "CREATE ROLE dave LOGIN; GRANT CREATE ON SCHEMA public TO dave;"
	  . "SELECT vaultline_wallet_user_key('dave')");
as_user($node, 'dave', "CREATE TABLE d_secret (v text); INSERT INTO d_secret VALUES ('DAVESECRET')");
as_user($node, 'carol', 'DROP TABLE c_secret');
$node->safe_psql('postgres', 'REVOKE CREATE ON SCHEMA public FROM carol; DROP ROLE carol');
$node->wait_for_catchup($standby);
is(user_names($standby), 'a_user_with_a_lo,alice,dave', 'the standby replays a new and a dropped user');
is(registered($standby), registered($node), 'the standby registers the same relation files');
is(user_names($node), 'a_user_with_a_lo,alice,dave', 'the dropped user is gone from the primary');
($rc, $o, $err) = as_user($standby, 'dave', 'SELECT v FROM d_secret');
is($o, 'DAVESECRET', 'the standby reads the table with the replayed key') or diag($err);
check_rows($standby, 'on the standby');
$standby->restart;
check_rows($standby, 'on the standby after its restart');
$standby->stop;

# a standby that keeps fewer users stops at the user it cannot take
$node->backup('b2');
my $small = PostgreSQL::Test::Cluster->new('ule_small');
$small->init_from_backup($node, 'b2', has_streaming => 1);
$small->append_conf('postgresql.conf', 'user_level_encrypt.maxusernum = 10');
$small->start;
my @more = map { "extra$_" } 1 .. 8;
$node->safe_psql('postgres',
	join('', map { "CREATE ROLE $_; SELECT vaultline_wallet_user_key('$_');" } @more));
$small->wait_for_log(qr/PANIC:  ULE enabled user reach the limit 10\. user extra8 enable ULE failed\./);
pass('the standby with a smaller limit stops at the user it cannot take, naming it');
$small->stop('immediate', fail_ok => 1);

my ($hdr, $u, $r) = key_file($node);
is($hdr->{size}, 24 + 44 * $hdr->{users} + 20 * $hdr->{relations}, 'the header gives the file size');
$node->stop;
done_testing();
