# The server stops at every point of the end of a transaction that changes
# users or relation files with keys of their own: before the changes are
# settled, after their records but before the commit record (also with an
# error there, so that the transaction aborts), after the commit record
# but before the key file is rewritten, and after the whole commit.  After
# the restart and its recovery the registry in shared memory and userkey.kr
# hold exactly what committed, also when a checkpoint completes between
# the commit record and the key file's rewrite after it.  A streaming
# standby replays the records of transactions that never commit and undoes
# them once their end is known.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use VaultlineNode;

my $password = 'Crash-pw-41';
my $node = PostgreSQL::Test::Cluster->new('crash');
$node->init(allows_streaming => 1);
VaultlineNode::init_wallet($node, $password);
$node->append_conf('postgresql.conf', <<'CONF');
shared_preload_libraries = 'vaultline'
user_level_encrypt.encryptall = on
log_min_messages = debug1
restart_after_crash = on
CONF
$node->start;
$node->safe_psql('postgres', 'CREATE EXTENSION vaultline');
VaultlineNode::wallet_open($node, $password);
$node->safe_psql('postgres', <<SQL);
CREATE FUNCTION vl_test_stop_at(text) RETURNS void AS '\$libdir/vaultline_test_shim' LANGUAGE C STRICT;
CREATE FUNCTION vl_test_ule_user(oid) RETURNS bool AS '\$libdir/vaultline_test_shim' LANGUAGE C STRICT;
CREATE FUNCTION vl_test_ule_relfile(oid, oid, oid) RETURNS bool
  AS '\$libdir/vaultline_test_shim' LANGUAGE C STRICT;
CREATE ROLE owner LOGIN;
GRANT CREATE ON SCHEMA public TO owner;
SELECT vaultline_wallet_user_key('owner');
SQL
my $db = $node->safe_psql('postgres', "SELECT oid FROM pg_database WHERE datname = 'postgres'");

# the users with a key that committed (oid => name)
my %keyed = (oid_of($node, 'owner') => 'owner');

sub oid_of
{
	my ($n, $role) = @_;
	return $n->safe_psql('postgres', "SELECT oid FROM pg_roles WHERE rolname = '$role'");
}

# userkey.kr as (user ids, "tablespace/database/file:owner" of each relation file)
sub key_file
{
	my ($n) = @_;
	my $path = $n->data_dir . '/.wallet/userkey.kr';
	open my $fh, '<:raw', $path or die "$path: $!";
	local $/;
	my $data = <$fh>;
	my ($users, $rels, $user_offset, $rel_offset) = (unpack('v v V5', $data))[ 2 .. 5 ];
	my @ids = map { unpack('V', substr($data, $user_offset + 44 * $_, 4)) } 0 .. $users - 1;
	my @files = map {
		my @f = unpack('V5', substr($data, $rel_offset + 20 * $_, 20));
		"$f[1]/$f[2]/$f[3]:$f[4]"
	} 0 .. $rels - 1;
	return (join(',', sort @ids), join(',', sort @files));
}

# what committed, by the catalog: every file of a permanent table, index or
# TOAST table of a user with a key
sub committed_files
{
	my ($n) = @_;
	my $owners = join(',', keys %keyed);
	return join(',', sort split /\n/, $n->safe_psql('postgres', <<SQL));
SELECT concat(CASE WHEN reltablespace = 0 THEN 1663 ELSE reltablespace END, '/', $db, '/',
              pg_relation_filenode(oid), ':', relowner)
FROM pg_class
WHERE relowner IN ($owners) AND relkind IN ('r', 'i', 't') AND relpersistence = 'p'
SQL
}

sub wait_for_restart
{
	my ($n, $offset) = @_;
	$n->wait_for_log(qr/all server processes terminated; reinitializing/, $offset);
	$n->poll_query_until('postgres', 'SELECT true') or die 'the server does not come back';
}

# the registry and the key file of $n against what committed; $files: the
# heap files the transaction made, $user: the user it made or dropped
sub check_registry
{
	my ($n, $name, $committed, $files, $user, $user_stays) = @_;
	my ($ids, $rels) = key_file($n);
	is($ids, join(',', sort keys %keyed), "$name: the key file holds the users that committed");
	is($rels, committed_files($n), "$name: the key file holds the relation files that committed");
	my @registered = map {
		$n->safe_psql('postgres', "SELECT vl_test_ule_relfile(1663, $db, $_)") eq 't' ? 1 : 0
	} @$files;
	is_deeply(\@registered, [ map { $committed ? 1 : 0 } @$files ],
		"$name: the registry holds the new files exactly when they committed");
	is($n->safe_psql('postgres', "SELECT vl_test_ule_user($user)"), $user_stays ? 't' : 'f',
		"$name: the registry enables the user exactly when that committed")
	  if defined $user;
}

my @points = (
	[ 'settle', 'stopped before the changes are settled', 0 ],
	[ 'records', 'stopped after the records, before the commit record', 0 ],
	[ 'fail', 'failed after the records, before the commit record', 0 ],
	[ 'commit', 'stopped after the commit record, before the key file', 1 ],
	[ 'none', 'stopped after the commit', 1 ]);

# each case: set-up (committed), the transaction, and what it does to the users
my @cases = (
	{
		name => 'a new user',
		setup => sub { "CREATE ROLE nu_$_[0]" },
		xact => sub { "BEGIN; SELECT vaultline_wallet_user_key('nu_$_[0]'); COMMIT;" },
		user => sub { "nu_$_[0]" },
		adds => 1,
	},
	{
		name => 'a new table',
		xact => sub {
			"BEGIN; SET ROLE owner; CREATE TABLE t_new_$_[0] (v text); "
			  . "INSERT INTO t_new_$_[0] VALUES ('new'); CREATE INDEX ON t_new_$_[0] (v); "
			  . "SELECT 'file:' || pg_relation_filenode('t_new_$_[0]'); COMMIT;";
		},
	},
	{
		name => 'a dropped table',
		setup => sub { "SET ROLE owner; CREATE TABLE t_drop_$_[0] (v text); INSERT INTO t_drop_$_[0] VALUES ('kept')" },
		xact => sub { "BEGIN; SET ROLE owner; DROP TABLE t_drop_$_[0]; COMMIT;" },
		survivor => sub { "t_drop_$_[0]" },
	},
	{
		name => 'a dropped user with its table',
		setup => sub {
			"CREATE ROLE du_$_[0]; GRANT CREATE ON SCHEMA public TO du_$_[0]; "
			  . "SELECT vaultline_wallet_user_key('du_$_[0]'); "
			  . "SET ROLE du_$_[0]; CREATE TABLE t_du_$_[0] (v text); INSERT INTO t_du_$_[0] VALUES ('kept')";
		},
		xact => sub {
			"BEGIN; SET ROLE du_$_[0]; DROP TABLE t_du_$_[0]; RESET ROLE; "
			  . "REVOKE CREATE ON SCHEMA public FROM du_$_[0]; DROP ROLE du_$_[0]; COMMIT;";
		},
		user => sub { "du_$_[0]" },
		drops => 1,
		survivor => sub { "t_du_$_[0]" },
	},
	{
		name => 'a rolled-back table',
		xact => sub {
			"BEGIN; SET ROLE owner; CREATE TABLE t_rb_$_[0] (v text); "
			  . "SELECT 'file:' || pg_relation_filenode('t_rb_$_[0]'); ROLLBACK;";
		},
		aborts => 1,
	},
	{
		name => 'a table of a rolled-back sub-transaction beside a committed one',
		xact => sub {
			"BEGIN; SET ROLE owner; CREATE TABLE t_sa_$_[0] (v text); "
			  . "SELECT 'file:' || pg_relation_filenode('t_sa_$_[0]'); SAVEPOINT s; "
			  . "CREATE TABLE t_sb_$_[0] (v text); SELECT 'gone:' || pg_relation_filenode('t_sb_$_[0]'); "
			  . "ROLLBACK TO s; COMMIT;";
		},
	},
	{
		name => 'a drop of a rolled-back sub-transaction',
		setup => sub { "SET ROLE owner; CREATE TABLE t_sd_$_[0] (v text); INSERT INTO t_sd_$_[0] VALUES ('kept')" },
		xact => sub { "BEGIN; SET ROLE owner; SAVEPOINT s; DROP TABLE t_sd_$_[0]; ROLLBACK TO s; COMMIT;" },
		survivor => sub { "t_sd_$_[0]" },
		drops_nothing => 1,
	});

my $run = 0;
for my $case (@cases)
{
	for my $point (@points)
	{
		my ($stop, $how, $after_commit) = @$point;
		$run++;
		my $name = "$case->{name}, $how";
		my $committed = $after_commit && !$case->{aborts};
		VaultlineNode::wallet_open($node, $password);
		$node->safe_psql('postgres', $case->{setup}->($run)) if $case->{setup};
		my $role = $case->{user} ? $case->{user}->($run) : undef;
		my $user = $role ? oid_of($node, $role) : undef;
		$keyed{$user} = $role if $case->{drops};
		my $offset = -s $node->logfile;

		my ($rc, $stdout, $stderr) = $node->psql('postgres',
			"SET client_min_messages = warning; SELECT vl_test_stop_at('$stop'); " . $case->{xact}->($run));
		my @new = $stdout =~ /^file:(\d+)$/mg;
		my @gone = $stdout =~ /^gone:(\d+)$/mg;
		if ($stop eq 'fail')
		{
			like($stderr, qr/the commit fails after the user-level records/, "$name: the commit fails")
			  unless $case->{aborts};
			# a commit that flushes the abort record too: recovery replays both
			$node->safe_psql('postgres', 'SELECT txid_current()');
			$node->stop('immediate');
			$node->start;
		}
		elsif ($stop eq 'none' || ($case->{aborts} && $stop eq 'records'))
		{
			# a rolled-back transaction writes no records to stop after
			is($rc, 0, "$name: the transaction ends") or diag($stderr);
			$node->stop('immediate');
			$node->start;
		}
		else
		{
			like($stderr, qr/server closed the connection unexpectedly|connection to server was lost/,
				"$name: the backend stops");
			wait_for_restart($node, $offset);
		}

		if ($committed && $case->{adds}) { $keyed{$user} = $role }
		if ($committed && $case->{drops}) { delete $keyed{$user} }
		check_registry($node, $name, $committed, \@new, $user,
			$case->{adds} ? $committed : $case->{drops} ? !$committed : 0);
		if (@gone)
		{
			is(join(',', map { $node->safe_psql('postgres', "SELECT vl_test_ule_relfile(1663, $db, $_)") } @gone),
				join(',', map { 'f' } @gone), "$name: the file of the rolled-back sub-transaction is not registered");
		}
		if ($case->{survivor})
		{
			my $table = $case->{survivor}->($run);
			my $stays = $case->{drops_nothing} || !$committed;
			my $reader = $case->{user} ? $role : 'owner';
			my ($r, $o, $e) = $stays
			  ? $node->psql('postgres', "SET ROLE $reader; SELECT v FROM $table")
			  : (0, $node->safe_psql('postgres', "SELECT count(*) FROM pg_class WHERE relname = '$table'"), '');
			is($o, $stays ? 'kept' : '0', $stays ? "$name: the table stays and reads with its key"
				: "$name: the table is gone") or diag($e);
		}
		# the records of a transaction that did not commit were replayed and undone
		ok($node->log_contains(qr/ULE change of transaction \d+ undone/, $offset),
			"$name: recovery undoes the replayed records")
		  if ($stop eq 'records' || $stop eq 'fail') && !$case->{aborts} && !$case->{drops_nothing};
	}
}

# Runs $sql (after "BEGIN;") in a backend held at $stop; a checkpoint
# completes meanwhile, then the server stops at once and starts again.
# Returns the file numbers the transaction printed as "file:N".
sub held_transaction
{
	my ($stop, $where, $name, $sql) = @_;
	my $offset = -s $node->logfile;
	my ($stdout, $stderr) = ('', '');
	# input from a file: a started process reads no scalar until it is pumped
	my $script = $PostgreSQL::Test::Utils::tmp_check . "/held_$run.sql";
	PostgreSQL::Test::Utils::append_to_file($script,
		"SET client_min_messages = warning; SELECT vl_test_stop_at('$stop'); BEGIN; $sql");
	my $held = IPC::Run::start([ 'psql', '-XAtq', '-d', $node->connstr('postgres'), '-f', $script ],
		'>', \$stdout, '2>', \$stderr);
	$node->wait_for_log(qr/stop point: held $where/, $offset);
	my $redo_before = $node->safe_psql('postgres', 'SELECT redo_lsn FROM pg_control_checkpoint()');
	$node->safe_psql('postgres', 'CHECKPOINT');
	my $redo_after = $node->safe_psql('postgres', 'SELECT redo_lsn FROM pg_control_checkpoint()');
	isnt($redo_after, $redo_before, "$name: a checkpoint completes while the transaction is held");
	$node->stop('immediate');
	$held->finish;
	$node->start;
	my @new = $stdout =~ /^file:(\d+)$/mg;
	is(scalar(@new), 1, "$name: the transaction made its table before the stop");
	return @new;
}

# a checkpoint completes while a committed transaction has not rewritten
# the key file after its commit record yet; then the server stops: redo
# starts after the records of the new user and its table, so the key file
# must already hold them
{
	$run++;
	my $role = "hu_$run";
	my $name = 'a checkpoint between the commit record and the key file, then a stop';
	VaultlineNode::wallet_open($node, $password);
	$node->safe_psql('postgres', "CREATE ROLE $role; GRANT CREATE ON SCHEMA public TO $role");
	my $user = oid_of($node, $role);
	my @new = held_transaction('hold', 'after the commit record', $name,
		"SELECT vaultline_wallet_user_key('$role'); SET ROLE $role; "
		  . "CREATE TABLE t_hold_$run (v text); INSERT INTO t_hold_$run SELECT 'held ' || g FROM generate_series(1, 3) g; "
		  . "SELECT 'file:' || pg_relation_filenode('t_hold_$run'); COMMIT;");
	$keyed{$user} = $role;
	check_registry($node, $name, 1, \@new, $user, 1);
	is($node->safe_psql('postgres', "SET ROLE $role; SELECT string_agg(v, ',' ORDER BY v) FROM t_hold_$run"),
		'held 1,held 2,held 3', "$name: the table reads back with the user's key");
}

# the same before the commit record: the transaction never commits, and the
# key file keeps its new file, a key of a file that holds nothing.  A later
# table that gets the same file number (its old file removed, the next
# object id set back to it) replaces the entry
{
	$run++;
	my $name = 'a checkpoint between the records and the commit record, then a stop';
	VaultlineNode::wallet_open($node, $password);
	my ($stale) = held_transaction('hold-records', 'after the user-level records', $name,
		"SET ROLE owner; CREATE TABLE t_stale_$run (v int); "
		  . "SELECT 'file:' || pg_relation_filenode('t_stale_$run'); COMMIT;");
	is($node->safe_psql('postgres', "SELECT count(*) FROM pg_class WHERE relname = 't_stale_$run'"),
		'0', "$name: the table did not commit");
	# the dead catalog row would keep the number taken
	$node->safe_psql('postgres', 'VACUUM pg_class');
	$node->stop;
	unlink($node->data_dir . "/base/$db/$stale") or die "the file of the table that did not commit: $!";
	command_ok([ 'pg_resetwal', '-o', $stale, $node->data_dir ], "$name: the next object id is set back");
	$node->start;
	VaultlineNode::wallet_open($node, $password);
	my ($rc, $o, $e) = $node->psql('postgres',
		"SET ROLE owner; CREATE TABLE t_reuse_$run (v int); INSERT INTO t_reuse_$run VALUES (7); "
		  . "SELECT pg_relation_filenode('t_reuse_$run'), (SELECT v FROM t_reuse_$run)");
	is($o, "$stale|7", "$name: a new table of the same file number is registered and reads back") or diag($e);
	check_registry($node, $name, 1, [$stale]);
}

# a standby replays records of transactions that never commit
VaultlineNode::wallet_open($node, $password);
$node->backup('b1', backup_options => ['--no-verify-checksums']);
my $standby = PostgreSQL::Test::Cluster->new('crash_standby');
$standby->init_from_backup($node, 'b1', has_streaming => 1);
$standby->start;
my %on_standby;
for my $point (@points[ 1 .. 3 ])
{
	my ($stop, $how, $committed) = @$point;
	$run++;
	my $name = "on a standby, a new table $how";
	my $offset = -s $node->logfile;
	my $standby_offset = -s $standby->logfile;
	VaultlineNode::wallet_open($node, $password);
	my ($rc, $stdout, $stderr) = $node->psql('postgres',
		"SET client_min_messages = warning; SELECT vl_test_stop_at('$stop'); BEGIN; SET ROLE owner; "
		  . "CREATE TABLE t_st_$run (v text); INSERT INTO t_st_$run VALUES ('replayed'); "
		  . "SELECT 'file:' || pg_relation_filenode('t_st_$run'); COMMIT;");
	my @new = $stdout =~ /^file:(\d+)$/mg;
	wait_for_restart($node, $offset) unless $stop eq 'fail';
	# up to the abort record, which no commit flushed
	$node->wait_for_catchup($standby, 'replay', $node->lsn('insert'));
	check_registry($standby, $name, $committed, \@new);
	my ($ids, $rels) = key_file($standby);
	is_deeply([ $ids, $rels ], [ key_file($node) ], "$name: the standby's key file is the primary's");
	ok($standby->log_contains(qr/ULE change of transaction \d+ undone/, $standby_offset),
		"$name: the standby undoes the replayed records once the transaction is known to be over")
	  unless $committed;
	if ($committed)
	{
		my ($r, $o, $e) = $standby->psql('postgres', "SET ROLE owner; SELECT v FROM t_st_$run");
		is($o, 'replayed', "$name: the standby reads the committed table") or diag($e);
	}
	$on_standby{$_} = $committed for @new;
}
$standby->restart;
my @files = sort keys %on_standby;
is(join(',', map { $standby->safe_psql('postgres', "SELECT vl_test_ule_relfile(1663, $db, $_)") } @files),
	join(',', map { $on_standby{$_} ? 't' : 'f' } @files),
	'after its restart the standby registers exactly the committed files');
is_deeply([ key_file($standby) ], [ key_file($node) ], "after its restart the standby's key file is the primary's");

# a standby stopped while its key file holds a replayed creation whose end
# it does not know yet: after its restart it replays the creation again and
# undoes it at the abort record (WAL reaches the standby only once flushed)
$run++;
$node->append_conf('postgresql.conf', 'wal_writer_delay = 10s');
$node->reload;
my $standby_offset = -s $standby->logfile;
my ($rc, $stdout, $stderr) = $node->psql('postgres',
	"SET client_min_messages = warning; SELECT vl_test_stop_at('fail'); BEGIN; SET ROLE owner; "
	  . "CREATE TABLE t_st_$run (v text); SELECT 'file:' || pg_relation_filenode('t_st_$run'); COMMIT;");
my ($pending) = $stdout =~ /^file:(\d+)$/m;
my $held = 0;
for (1 .. 100)
{
	last if $held = (key_file($standby))[1] =~ m{/$pending:};
	select(undef, undef, undef, 0.1);
}
ok($held, 'the standby keeps a replayed creation in its key file while its end is unknown');
$standby->stop('immediate');
$standby->start;
$node->safe_psql('postgres', 'SELECT txid_current()');
$node->wait_for_catchup($standby, 'replay', $node->lsn('insert'));
ok($standby->log_contains(qr{ULE relation file  1663/$db/$pending exist already}, $standby_offset),
	'after its restart the standby meets the creation in its key file again');
check_registry($standby, 'a creation replayed again after a standby restart', 0, [$pending]);
is_deeply([ key_file($standby) ], [ key_file($node) ],
	"after the abort record the standby's key file is the primary's again");
$standby->stop;
$node->stop;
done_testing();
