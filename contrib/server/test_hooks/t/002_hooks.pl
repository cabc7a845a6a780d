# The server calls the access-control, COPY, key and user-level
# encryption hooks at their moments, with their arguments: the test
# library records each call, and this test checks the records and what the
# hooks' answers change.
use strict;
use warnings;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('hooks');
$node->init;
$node->append_conf('postgresql.conf', "shared_preload_libraries = 'quorlen_hook_test'");
$node->start;

$node->safe_psql('postgres', q{
	CREATE EXTENSION quorlen_hook_test;
	CREATE TABLE t (id int, name text, hidden_label int DEFAULT 7);
	CREATE TABLE t2 (id int, extra text);
	INSERT INTO t VALUES (1, 'one', 11), (2, 'two', 22), (-3, 'minus', 33);
	INSERT INTO t2 VALUES (1, 'x');
	CREATE VIEW v AS SELECT id, name FROM t;
	CREATE TABLE audit (id int);
	CREATE RULE t_audit AS ON INSERT TO t DO ALSO INSERT INTO audit VALUES (NEW.id);
	CREATE FUNCTION f() RETURNS SETOF t LANGUAGE sql STABLE AS 'SELECT * FROM t';
});

# Runs $sql with recording on, in one session; returns its output and the
# recorded calls that match $pattern (a regular expression), one per line.
sub run_recorded
{
	my ($sql, $pattern, %opt) = @_;
	my $settings = $opt{settings} // '';
	my ($out, $err) = ('', '');
	$node->psql('postgres', qq{
		$settings
		SET quorlen_hook_test.record = on;
		$sql;
		SET quorlen_hook_test.record = off;
		\\echo ----
		SELECT c FROM quorlen_hook_test_calls() c WHERE c ~ '$pattern';
	}, stdout => \$out, stderr => \$err, on_error_stop => 0);
	my ($result, $calls) = split /^----\n?/m, $out, 2;
	$result //= '';
	$calls //= '';
	chomp $result;
	chomp $calls;
	return ($result, $calls, $err);
}

my ($out, $calls, $err);

# --- the rewrite moment: after views, rules and SQL function inlining ---
($out, $calls) = run_recorded('SELECT * FROM v ORDER BY id', '^(rewrite|mediation)');
like($calls, qr/^mediation view public\.v$/m, 'a view in use is mediated with its schema and oid');
like($calls, qr/^rewrite SELECT:.* t( |$)/m, 'the rewrite hook sees the view already expanded to its table');

($out, $calls) = run_recorded('INSERT INTO t VALUES (4, \'four\')', '^rewrite');
like($calls, qr/^rewrite INSERT: t$/m, 'the rewrite hook sees the INSERT');
like($calls, qr/^rewrite INSERT:.* audit/m, 'and the query its rule added');

($out, $calls) = run_recorded('SELECT count(*) FROM f()', '^(rewrite|range-function|mediation)');
is($out, '4', 'the SQL function reads the table');
like($calls, qr/^range-function f$/m, 'the range-function hook sees the function in FROM before it is transformed');
like($calls, qr/^mediation function public\.f$/m, 'a function call is mediated with its schema and oid');
like($calls, qr/^rewrite SELECT: t$/m, 'the body of the inlined function passes the rewrite hook');
like($node->safe_psql('postgres', 'EXPLAIN (COSTS OFF) SELECT count(*) FROM f()'),
	qr/Seq Scan on t/, 'the function is inlined by the planner');

# --- "*" expansion ---
my $hide = "SET quorlen_hook_test.hidden_column = 'hidden_label';";
($out, $calls) = run_recorded('SELECT * FROM t WHERE id = 1', '^hidden', settings => $hide);
is($out, '1|one', 'a hidden column is left out of "*"');
like($calls, qr/^hidden t\.hidden_label$/m, 'the hidden-column hook gets the table and the column');
($out) = run_recorded('SELECT t.*, hidden_label FROM t WHERE id = 1', '^hidden', settings => $hide);
is($out, '1|one|11', 'a hidden column named explicitly is read');
($out, $calls) = run_recorded('SELECT * FROM t JOIN t2 USING (id)', '^hidden', settings => $hide);
is($out, '1|one|x', 'a hidden column reached through a join is left out');
($out, $calls) = run_recorded('SELECT * FROM t WHERE id = 1', '^(hidden|rewrite)',
	settings => $hide . ' SET quorlen_hook_test.need_check = off;');
is($out, '1|one|11', 'with the need-check hook answering false, nothing is hidden');
is($calls, '', 'and neither the hidden-column nor the rewrite hook is called');

# --- COPY ---
my $copy = $hide . ' SET quorlen_hook_test.copy_hooks = on;';
($out, $calls) = run_recorded('COPY t TO STDOUT', '^copy', settings => $copy);
is($out, "1\tone\n2\ttwo\n4\tfour", 'COPY TO writes only the columns left in the list and the rows the hook passes');
like($calls, qr/^copy-start$/m, 'COPY asks its need-check hook when it starts');
like($calls, qr/^copy-columns t 1,2,3 -> 1,2$/m, 'the column hook gets the full column list and may shorten it');
like($calls, qr/^copy-check t columns 1,2 refuse$/m, 'the row check gets the shortened list and the row');
is(() = $calls =~ /^copy-check /mg, 4, 'the row check runs once per row');

my ($tag) = '';
{
	my ($o, $e);
	$node->psql('postgres', "$copy COPY t TO '/dev/null'", stdout => \$o, stderr => \$e);
	is($e, '', 'COPY to a file runs');
}
is( $node->safe_psql('postgres', "$copy SELECT 1; COPY (SELECT 1) TO STDOUT"),
	"1\n1", 'COPY of a query is left alone');

my $lines = "10\tten\textra field\n11\t\\N\n\\.\n";
($out, $calls, $err) = run_recorded("COPY t FROM STDIN;\n$lines", '^copy', settings => $copy);
is($err, '', 'COPY FROM with a trailing extra field runs');
like($calls, qr/^copy-ignore position 2 count 3$/m, 'the field-count hook gets the expected and the read count');
like($calls, qr/^copy-field t 2 -1 ten$/m, 'the field hook gets the table, column, type modifier and text');
like($calls, qr/^copy-field t 2 -1 NULL$/m, 'and a null field as NULL');
is(() = $calls =~ /^copy-row t$/mg, 2, 'the row hook runs once per row');
is( $node->safe_psql('postgres', 'SELECT id, name, hidden_label FROM t WHERE id >= 10 ORDER BY id'),
	"10|TEN|107\n11||107",
	'the field hook replaced the text; the row hook saw the default of the column left out');
$node->safe_psql('postgres', 'DELETE FROM t WHERE id >= 10');

($out, $calls, $err) = run_recorded("COPY t FROM STDIN;\n$lines", '^copy', settings => "SET quorlen_hook_test.copy_hooks = on;");
like($err, qr/invalid input syntax for type integer: "EXTRA FIELD"/,
	'with all columns in the list an extra field is read as the missing column');
($out, $calls, $err) = run_recorded("COPY t TO STDOUT", '^copy', settings => $hide);
is($calls, '', 'without the COPY hooks set, COPY calls none');

# binary COPY FROM: the field hook gets each field's bytes before the
# receive function, and what it leaves there is what the column gets
my $bin = $node->data_dir . '/t_binary.copy';
$node->safe_psql('postgres', "COPY (SELECT 20 AS id, 'twenty' AS name, 5 AS hidden_label "
	  . "UNION ALL SELECT 21, NULL, 6) TO '$bin' (FORMAT binary)");
($out, $calls, $err) = run_recorded("COPY t FROM '$bin' (FORMAT binary)", '^copy-binary',
	settings => 'SET quorlen_hook_test.copy_hooks = on;');
is($err, '', 'binary COPY FROM runs with the field hook set');
like($calls, qr/^copy-binary-field t 1 -1 4 bytes$/m, 'the binary field hook gets the table, column, type modifier and bytes');
like($calls, qr/^copy-binary-field t 2 -1 NULL$/m, 'and a null field as NULL');
is( $node->safe_psql('postgres', 'SELECT id, name, hidden_label FROM t WHERE id >= 20 ORDER BY id'),
	"1020|twenty|5\n1021||6", 'the receive function read the bytes the hook left');
$node->safe_psql('postgres', 'DELETE FROM t WHERE id >= 20');
($out, $calls, $err) = run_recorded("COPY t FROM '$bin' (FORMAT binary)", '^copy-binary');
is($calls, '', 'without the COPY hooks set, binary COPY FROM calls none');
$node->safe_psql('postgres', 'DELETE FROM t WHERE id >= 20');

# --- after BEFORE ROW triggers ---
$node->safe_psql('postgres', q{
	CREATE TABLE trg (id int, note text);
	CREATE FUNCTION trg_negate() RETURNS trigger LANGUAGE plpgsql AS
	  $$ BEGIN IF NEW.note = 'negate' THEN NEW.id := -NEW.id; END IF; RETURN NEW; END $$;
	CREATE TRIGGER trg_before BEFORE INSERT OR UPDATE ON trg FOR EACH ROW EXECUTE FUNCTION trg_negate();
	CREATE TABLE plain (id int);
});
for my $case (
	[ "INSERT INTO trg VALUES (1, 'keep')", 'row-after-triggers trg insert 1', '' ],
	[ "INSERT INTO trg VALUES (2, 'negate')", 'row-after-triggers trg insert -2', 'row refused after triggers' ],
	[ "UPDATE trg SET id = 3 WHERE id = 1", 'row-after-triggers trg update 3', '' ],
	[ "UPDATE trg SET note = 'negate'", 'row-after-triggers trg update -3', 'row refused after triggers' ],
	[ "COPY trg FROM STDIN;\n4\tnegate\n\\.\n", 'row-after-triggers trg insert -4', 'row refused after triggers' ],
	[ "INSERT INTO plain VALUES (-5)", '', '' ])
{
	my ($sql, $want, $error) = @$case;
	($out, $calls, $err) = run_recorded($sql, '^row-after-triggers');
	is($calls, $want, "after BEFORE ROW triggers: $sql");
	if ($error) { like($err, qr/\Q$error\E/, "  refused: $sql") }
	else        { unlike($err, qr/ERROR/, "  kept: $sql") }
}
is($node->safe_psql('postgres', 'SELECT id, note FROM trg ORDER BY id'), '3|keep',
	'a refused row is neither inserted nor updated');

# --- row values in error details ---
$node->safe_psql('postgres', q{
	CREATE TABLE keyed (id int PRIMARY KEY, r int4range, hidden_label int, EXCLUDE USING gist (r WITH &&));
	INSERT INTO keyed VALUES (1, '[1,5)', 0);
	CREATE TABLE keyed_child (id int REFERENCES keyed, hidden_label int);
	CREATE TABLE keyed_plain (id int PRIMARY KEY);
	INSERT INTO keyed_plain VALUES (1);
});
for my $case (
	# statement, the call, the message with the hook answering true (undef:
	# there is no detail)
	[ 'INSERT INTO keyed VALUES (1, NULL, 0)', 'hide-row-values keyed hidden', undef ],
	[ "INSERT INTO keyed VALUES (2, '[2,3)', 0)", "hide-row-values keyed hidden\nhide-row-values keyed hidden", qr/DETAIL:  Key conflicts with existing key\./ ],
	[ 'INSERT INTO keyed_child VALUES (7, 0)', 'hide-row-values keyed_child hidden', qr/DETAIL:  Key is not present in table "keyed"\./ ],
	[ 'INSERT INTO keyed (id) VALUES (NULL)', 'hide-row-values keyed hidden', undef ],
	[ 'INSERT INTO keyed_plain VALUES (1)', 'hide-row-values keyed_plain shown', qr/DETAIL:  Key \(id\)=\(1\) already exists\./ ])
{
	my ($sql, $want, $detail) = @$case;
	($out, $calls, $err) = run_recorded($sql, '^hide-row-values', settings => $hide);
	is($calls, $want, "error details ask the hook: $sql");
	if ($detail) { like($err, $detail, "  and show what it allows: $sql") }
	else         { like($err, qr/ERROR/, "  refused: $sql"); unlike($err, qr/DETAIL/, "  without a detail: $sql") }
}
($out, $calls, $err) = run_recorded("INSERT INTO keyed VALUES (2, '[2,3)', 0)", '^hide-row-values');
like($err, qr/DETAIL:  Key \(r\)=\(\[2,3\)\) conflicts with existing key \(r\)=\(\[1,5\)\)\./,
	'with the hook answering false the detail names the values');

# --- extensions, ALTER TABLE, ALTER SYSTEM, session sync ---
($out, $calls) = run_recorded('CREATE EXTENSION pageinspect', '^create-extension');
is($calls, "create-extension pageinspect start\ncreate-extension pageinspect end",
	'CREATE EXTENSION tells the hook when it starts and when it ends');
($out, $calls, $err) = run_recorded('CREATE EXTENSION no_such_extension', '^create-extension');
is($calls, "create-extension no_such_extension start\ncreate-extension no_such_extension end",
	'also when it fails');
($out, $calls) = run_recorded('DROP EXTENSION pageinspect', '^keyring-drop');
is($calls, 'keyring-drop pageinspect', 'DROP EXTENSION asks the keyring hook first');

($out, $calls) = run_recorded('ALTER TABLE t2 ADD COLUMN c int, ALTER COLUMN extra SET NOT NULL', '^alter-table');
is($calls, "alter-table t2 0 -\nalter-table t2 6 extra",
	'ALTER TABLE passes each sub-command with its relation');

($out, $calls) = run_recorded("ALTER SYSTEM SET work_mem = '5MB'", '^alter-system');
is($calls, 'alter-system work_mem', 'ALTER SYSTEM asks its hook');
$node->safe_psql('postgres', 'ALTER SYSTEM RESET work_mem');

($out, $calls) = run_recorded('SELECT 1', '^sync');
like($calls, qr/^sync clean$/m, 'a client statement syncs the session');

# --- tablespace keys ---
my $tbsdir = PostgreSQL::Test::Utils::tempdir();
($out, $calls, $err) = run_recorded(
	"CREATE TABLESPACE keyed LOCATION '$tbsdir' WITH (encryption = true, enckey = 'key16abc', seq_page_cost = 2)",
	'^(tablespace-key|set-encrypted|flush)');
is($err, '', 'CREATE TABLESPACE accepts the encryption options');
like($calls, qr/^tablespace-key key16abc, 2 options left\nset-encrypted action 1 name keyed key key16abc encrypt true same-oid yes\nflush-keyring$/m,
	'the key option goes to its hook; the new tablespace is set up with the key; the keyring is flushed at commit');
is($node->safe_psql('postgres', "SELECT spcoptions FROM pg_tablespace WHERE spcname = 'keyed'"),
	'{seq_page_cost=2}', 'only the storage parameters are stored');
($out, $calls) = run_recorded('DROP TABLESPACE keyed', '^set-encrypted');
is($calls, 'set-encrypted action 2 name keyed key NULL encrypt false same-oid no',
	'DROP TABLESPACE removes the key after the tablespace is gone');

# --- user-level encryption ---
($out, $calls) = run_recorded('CREATE TABLE u (id int PRIMARY KEY); CREATE VIEW uv AS SELECT 1',
	'^ule-create-file');
is($calls, "ule-create-file flag 1 kind r persistence p relid-set 1 file-is-relid 1 owner-is-user 1 key NULL\n"
	  . "ule-create-file flag 1 kind i persistence p relid-set 1 file-is-relid 1 owner-is-user 1 key NULL\n"
	  . "ule-create-file flag 0 kind v persistence p relid-set 1 file-is-relid 0 owner-is-user 1 key NULL",
	'creating relations reports each with its storage flag, kind, persistence and owner');
($out, $calls) = run_recorded('TRUNCATE u', '^ule');
like($calls, qr/^ule-drop-file \d+\nule-create-file flag 1 kind r persistence p relid-set 1 file-is-relid 0 owner-is-user 1 key NULL$/m,
	'a new file for an existing table is reported, and the old one dropped');
($out, $calls) = run_recorded('BEGIN; DROP TABLE u; ROLLBACK', '^(ule|free)');
like($calls, qr/^ule-drop-file \d+$/m, 'dropping a table reports its files');
like($calls, qr/^ule-eoxact abort\nule-update-keyfile\nfree-pending all$/m, 'an abort settles and frees the pending changes');
($out, $calls) = run_recorded('SELECT 1', '^ule');
like($calls, qr/^ule-eoxact commit\nule-update-keyfile$/m, 'a commit settles and writes the key file');

my $ufile = $node->safe_psql('postgres', "SELECT pg_relation_filenode('u')");
($out, $calls, $err) = run_recorded('SELECT count(*) FROM u', '^ule',
	settings => "SET quorlen_hook_test.deny_relfilenode = $ufile;");
like($err, qr/permission denied for relation "u"/, 'a relation file the hook denies cannot be opened');
is($node->safe_psql('postgres', 'SELECT count(*) FROM u'), '0', 'and it opens again when allowed');

$node->safe_psql('postgres', 'CREATE ROLE someone');
my $t2file = $node->safe_psql('postgres', "SELECT pg_relation_filenode('t2')");
($out, $calls, $err) = run_recorded('ALTER TABLE t2 OWNER TO someone', '^ule-change-owner');
is($err, '', 'a clear table changes owner');
like($calls, qr/^ule-change-owner $t2file$/m, 'after asking the hook for each of its files');
$node->safe_psql('postgres',
	"ALTER SYSTEM SET quorlen_hook_test.ule_relfilenodes = '$ufile'; SELECT pg_reload_conf()");
$node->poll_query_until('postgres', "SELECT current_setting('quorlen_hook_test.ule_relfilenodes') = '$ufile'");
($out, $calls, $err) = run_recorded('ALTER TABLE u OWNER TO someone', '^ule-change-owner');
like($err, qr/cannot change owner of relation "u" enciphered with its owner's key/,
	'a table enciphered with its owner\'s key keeps its owner');
my $movedir = PostgreSQL::Test::Utils::tempdir();
$node->safe_psql('postgres', "CREATE TABLESPACE moved LOCATION '$movedir'");
($out, $calls, $err) = run_recorded('ALTER TABLE u SET TABLESPACE moved', '^ule-(create|drop)-file');
like($calls, qr/^ule-create-file flag 1 kind r persistence p relid-set 1 file-is-relid 0 owner-is-user 1 key MANUAL\nule-drop-file $ufile$/m,
	'a table enciphered with its owner\'s key, moved to another tablespace, asks for that key for its new file first');
$node->safe_psql('postgres', "ALTER SYSTEM RESET quorlen_hook_test.ule_relfilenodes; SELECT pg_reload_conf()");
($out, $calls) = run_recorded('DROP OWNED BY someone; DROP ROLE someone', '^ule-drop-user');
is($calls, 'ule-drop-user someone', 'DROP ROLE tells the hook which role goes');

# --- key records at redo ---
my $tsrec = unpack('H*', pack('L a64 Z*', 16999, 'redo_ts', 'k9redo'));
$node->safe_psql('postgres', qq{
	SELECT quorlen_hook_test_key_record(128, 0, '\\x$tsrec');
	SELECT quorlen_hook_test_key_record(129, 16, '\\x010203');
	SELECT quorlen_hook_test_key_record(130, 32, '\\x0102030405');
});
my ($rolled_back) = '';
$node->psql('postgres', "BEGIN; CREATE TABLE redo_a (i int); SELECT txid_current(); ROLLBACK;",
	stdout => \$rolled_back);
# an abort record is not flushed; the commit after it flushes both
my $committed = $node->safe_psql('postgres', 'BEGIN; CREATE TABLE redo_c (i int); SELECT txid_current(); COMMIT;');
$node->stop('immediate');
$node->start;
ok($node->log_contains('tablespace key set up again at redo: 16999 redo_ts key k9redo'),
	'a tablespace-key record is deciphered and set up again at redo');
ok($node->log_contains('redo user key record info 10 length 3'), 'a user key record goes to its redo hook');
ok($node->log_contains('redo relation key record info 20 length 5'), 'a relation key record goes to its redo hook');
ok($node->log_contains("redo end of transaction $committed commit"),
	'a replayed commit record tells the hook which transaction committed');
ok($node->log_contains("redo end of transaction $rolled_back abort"),
	'a replayed abort record tells the hook which transaction aborted');
ok($node->log_contains('redo over, every transaction settled'), 'the end of recovery tells the hook');

$node->stop;
done_testing();
