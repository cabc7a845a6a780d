# Wallet passwords and user keys stay out of the server log, the activity
# view and the messages a client gets, whatever route they take: a WALLET
# statement with a syntax error near its password, one inside a DO block
# or a PL/pgSQL function, and vaultline_wallet_user_key called through
# PREPARE/EXECUTE or with bind parameters, with every statement, duration,
# parameter and error logged.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use VaultlineNode;

my $password = 'Log-pw-31';
my $node = PostgreSQL::Test::Cluster->new('secrets');
$node->init;
VaultlineNode::init_wallet($node, $password);
$node->append_conf('postgresql.conf', <<'CONF');
shared_preload_libraries = 'vaultline'
log_statement = 'all'
log_min_duration_statement = 0
log_duration = on
log_min_error_statement = debug5
log_min_messages = debug2
log_error_verbosity = verbose
log_parameter_max_length = -1
log_parameter_max_length_on_error = -1
CONF
$node->start;
$node->safe_psql('postgres', 'CREATE EXTENSION vaultline');
VaultlineNode::wallet_open($node, $password);

my @secrets;
my $watched = $node->background_psql('postgres', on_error_stop => 0);
my $pid = $watched->query_safe('SELECT pg_backend_pid()');

# what the activity view shows of the watched session
sub activity
{
	return $node->safe_psql('postgres', "SELECT query FROM pg_stat_activity WHERE pid = $pid");
}

# the lines of the ERROR report a client got (the server's text only: psql
# adds the statement's line of its own)
sub error_report
{
	my ($err) = @_;
	return join("\n", grep { !/^LINE \d+:|^\s*\^/ } split /\n/, $err);
}

# Sends lines to the watched session and waits until it ran them; returns
# what the activity view shows then, the last statement of the lines.
# Clears the session's error output before.
my $sent = 0;
sub send_watched
{
	my ($lines) = @_;
	$sent++;
	$watched->{stderr} = '';
	$watched->query_until(qr/sent-$sent/, "$lines\n\\echo sent-$sent\n");
	return activity();
}

# Runs sql in the watched session (sent as it is by \gexec, since psql
# would wait for the end of an unterminated string) and on its own, checks
# that the error report and the activity view show none of the secrets
# (matched without regard to case: unquoted words are folded), and that
# the report is the expected one.
sub check_route
{
	my ($name, $sql, $expected, @hidden) = @_;
	push @secrets, @hidden;
	my $shown = send_watched('SELECT $vl$' . $sql . '$vl$ \gexec');
	isnt($shown, '', "$name: the activity view shows the statement's text");
	my ($rc, $out, $err) = $node->psql('postgres', undef, extra_params => [ '-c', $sql ]);
	my $report = error_report($err);
	like($report, $expected, "$name: refused with the expected report");
	for my $secret (@hidden)
	{
		ok(index(lc $report, lc $secret) < 0, "$name: the client's report does not show \"$secret\"");
		ok(index(lc $shown, lc $secret) < 0, "$name: the activity view does not show \"$secret\"");
	}
}

# ---- syntax errors near a password ----
my @syntax = (
	[ 'two literals after PASSWORD', "WALLET OPEN PASSWORD 'Sx-one-1' 'Sx-two-2'", 'Sx-one-1', 'Sx-two-2' ],
	[ 'an unquoted password', 'WALLET OPEN PASSWORD sxthree3', 'sxthree3' ],
	[ 'an unquoted current password', "WALLET ALTER PASSWORD sxfour4 TO 'Sx-five-5'", 'sxfour4', 'Sx-five-5' ],
	[ 'an unquoted new password after TO', "WALLET ALTER PASSWORD 'Sx-six-6' TO sxseven7", 'Sx-six-6', 'sxseven7' ],
	[ 'TO forgotten', "WALLET ALTER PASSWORD 'Sx-eight-8' 'Sx-nine-9'", 'Sx-eight-8', 'Sx-nine-9' ],
	[ 'an unterminated quoted string', "WALLET OPEN PASSWORD 'Sx-ten-10;", 'Sx-ten-10' ],
	[ 'an unterminated escape string', "WALLET OPEN PASSWORD E'Sx-eleven-11\\';", 'Sx-eleven-11' ],
	[ 'an unterminated dollar-quoted string', 'WALLET OPEN PASSWORD $$Sx-twelve-12;', 'Sx-twelve-12' ],
	[ 'an unterminated Unicode string', "WALLET OPEN PASSWORD U&'Sx-thirteen-13;", 'Sx-thirteen-13' ],
	[ 'PASSWORD forgotten', "WALLET CLOSE 'Sx-fourteen-14'", 'Sx-fourteen-14' ],
	[ 'a word after the password', "WALLET OPEN PASSWORD 'Sx-fifteen-15' sxsixteen16", 'Sx-fifteen-15', 'sxsixteen16' ],
	[ 'an operator after the password', "WALLET OPEN PASSWORD 'Sx-seventeen-17' || 'Sx-eighteen-18'",
		'Sx-seventeen-17', 'Sx-eighteen-18' ],
	[ 'a password in the place of the action', "WALLET sxnineteen19 PASSWORD 'Sx-twenty-20'",
		'sxnineteen19', 'Sx-twenty-20' ],
	[ 'a text of several statements', "SELECT 1; WALLET OPEN PASSWORD 'Sx-twentyone-21' 'Sx-twentytwo-22'",
		'Sx-twentyone-21', 'Sx-twentytwo-22' ],
	# identifiers longer than a name: the truncation NOTICE must not quote them
	[ 'a long password in double quotes', 'WALLET OPEN PASSWORD "Sx-twentythree-23' . ('x' x 60) . '"',
		'Sx-twentythree-23' ],
	[ 'a long unquoted password', 'WALLET OPEN PASSWORD sxtwentyfour24' . ('y' x 60), 'sxtwentyfour24' ],
	[ 'a long password as a Unicode identifier', 'WALLET OPEN PASSWORD U&"Sx-twentyfive-25' . ('z' x 60) . '"',
		'Sx-twentyfive-25' ],);
for my $case (@syntax)
{
	my ($name, $sql, @hidden) = @$case;
	check_route($name, $sql, qr/ERROR:  (syntax error|unterminated [a-z -]+)$/m, @hidden);
}
# a text that does not name the wallet keeps the usual report
my ($rc, $out, $err) = $node->psql('postgres', "SELECT 'a' 'b'");
like($err, qr/syntax error at or near "'b'"/, 'other texts still quote the text near a syntax error');

# ---- WALLET inside DO blocks and PL/pgSQL functions ----
$node->safe_psql('postgres', <<'SQL');
CREATE FUNCTION open_wallet_in_function() RETURNS void LANGUAGE plpgsql
  AS $$ BEGIN WALLET OPEN PASSWORD 'Fn-secret-31'; END $$;
SQL
push @secrets, 'Fn-secret-31';
my @nested = (
	[ 'EXECUTE in a DO block', q{DO $$ BEGIN EXECUTE 'WALLET OPEN PASSWORD ''Do-secret-41'''; END $$;},
		qr/WALLET MANAGE cannot be executed from a function/, 'Do-secret-41' ],
	[ 'a WALLET statement in a DO block', q{DO $$ BEGIN WALLET CLOSE PASSWORD 'Do-secret-42'; END $$;},
		qr/WALLET MANAGE cannot be executed from a function/, 'Do-secret-42' ],
	[ 'a syntax error in an EXECUTE string',
		q{DO $$ BEGIN EXECUTE 'WALLET OPEN PASSWORD ''Do-secret-43'' ''Do-secret-44'''; END $$;},
		qr/ERROR:  syntax error$/m, 'Do-secret-43', 'Do-secret-44' ],
	[ 'a syntax error in a statement of the block',
		q{DO $$ BEGIN WALLET OPEN PASSWORD 'Do-secret-45' 'Do-secret-48'; END $$;},
		qr/ERROR:  syntax error$/m, 'Do-secret-45', 'Do-secret-48' ],
	[ 'a PL/pgSQL syntax error', q{DO $$ BEGIN RAISE NOTICE 'wallet' 'Do-secret-49'; END $$;},
		qr/ERROR:  syntax error$/m, 'Do-secret-49' ],
	[ 'a PL/pgSQL function', 'SELECT open_wallet_in_function()',
		qr/WALLET MANAGE cannot be executed from a function/, 'Fn-secret-31' ],
	[ 'a statement made by format', q{DO $$ BEGIN EXECUTE format('WALLET OPEN PASSWORD %L', 'Do-secret-46'); END $$;},
		qr/WALLET MANAGE cannot be executed from a function/, 'Do-secret-46' ],);
for my $case (@nested)
{
	my ($name, $sql, $expected, @hidden) = @$case;
	check_route($name, $sql, $expected, @hidden);
}
like(send_watched(q{DO $$ BEGIN EXECUTE 'WALLET OPEN PASSWORD ''Do-secret-50'''; END $$;}),
	qr/^<statement hidden: it may carry a password> *;?$/,
	'the activity view shows a placeholder for a text passing a password');
push @secrets, 'Do-secret-50';
($rc, $out, $err) = $node->psql('postgres', q{DO $$ BEGIN EXECUTE 'WALLET OPEN PASSWORD ''Do-secret-47'''; END $$;});
like($err, qr/CONTEXT:  SQL statement "<statement hidden: it may carry a password>"/,
	'the context of the error shows a placeholder for the statement');
push @secrets, 'Do-secret-47';

# ---- user keys through PREPARE/EXECUTE and bind parameters ----
$node->safe_psql('postgres', join('', map { "CREATE ROLE $_;" } qw(pk1 pk2 pk3 pk4 pk5)));
$watched->{stderr} = '';
$watched->query_safe('PREPARE uk(regrole, text) AS SELECT vaultline_wallet_user_key($1, $2)');
my @calls = (
	[ 'EXECUTE', "EXECUTE uk('pk1', 'Key-secret-51')", qr/^$/, 'Key-secret-51' ],
	[ 'EXPLAIN ANALYZE EXECUTE', "EXPLAIN (ANALYZE, COSTS OFF) EXECUTE \"uk\"('pk2', 'Key-secret-52')", qr/^$/,
		'Key-secret-52' ],
	[ 'EXECUTE with a refused role', "EXECUTE uk('no_such_role', 'Key-secret-53')",
		qr/role "no_such_role" does not exist/, 'Key-secret-53' ],
	[ 'EXECUTE for a role with a key', "EXECUTE uk('pk1', 'Key-secret-54')", qr/exist already/, 'Key-secret-54' ],);
for my $case (@calls)
{
	my ($name, $sql, $expected, @hidden) = @$case;
	push @secrets, @hidden;
	my $shown = send_watched("$sql;");
	like($shown, qr/EXECUTE|password hidden/, "$name: the activity view shows the statement");
	$watched->query('SELECT 1');    # waits for the error output too
	my $report = error_report($watched->{stderr});
	like($report, $expected, "$name: the expected outcome");
	ok(index($report, $hidden[0]) < 0, "$name: the client's report does not show the key");
	ok(index($shown, $hidden[0]) < 0, "$name: the activity view does not show the key");
}

# bind parameters, through pgbench's extended protocol
my $script = $node->basedir . '/user_key.sql';
append_to_file($script, "SELECT vaultline_wallet_user_key(CAST(:role AS regrole), :key);\n");
for my $case ([ 'pk3', 'Key-secret-61', 0 ], [ 'pk3', 'Key-secret-62', 1 ], [ 'pk4', 'Key-secret-63', 0 ])
{
	my ($role, $key, $fails) = @$case;
	push @secrets, $key;
	my ($stdout, $stderr) = ('', '');
	IPC::Run::run(
		[
			'pgbench', '-n', '-t', '1', '-M', 'extended', '-D', "role=$role", '-D', "key=$key",
			'-f', $script, '-h', $node->host, '-p', $node->port, 'postgres'
		],
		'>', \$stdout, '2>', \$stderr);
	is($stderr =~ /exist already/ ? 1 : 0, $fails, "bind parameters ($role): the expected outcome");
	ok(index($stderr, $key) < 0, "bind parameters ($role): the client's report does not show the key");
}
# the same route logs the parameters of other statements
my $plain = $node->basedir . '/plain.sql';
append_to_file($plain, "SELECT :value::text;\n");
IPC::Run::run(
	[ 'pgbench', '-n', '-t', '1', '-M', 'extended', '-D', 'value=Plain-param-71', '-f', $plain,
		'-h', $node->host, '-p', $node->port, 'postgres' ],
	'>', \my $plain_out, '2>', \my $plain_err);

$watched->quit;
$node->stop;
my $log = slurp_file($node->logfile);
like($log, qr/ERROR:  42601: syntax error\n/, 'the log has the syntax errors');
like($log, qr/parameters: \$1 = 'Plain-param-71'/, 'and the parameters of other statements');
for my $secret (@secrets)
{
	ok(index(lc $log, lc $secret) < 0, "the server log never shows \"$secret\"");
}

done_testing();
