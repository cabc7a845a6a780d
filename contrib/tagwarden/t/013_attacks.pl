# Attacks beyond the route matrix of 008_routes.pl, by users with no rights
# beyond the grants of the tables, TEMP and (for the owner) their own
# tables: each statement may read and change only the rows the session's
# labels allow; the hidden rows are neither shown (in results, notices or
# errors) nor changed.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use TagwardenNode;

my $node = TagwardenNode::new_node('attacks', "shared_preload_libraries = 'quorlen_host,tagwarden'\n");
TagwardenNode::add_dry_function($node);

# mallory reads and writes pub: (110) only and owns the protected table s;
# eve, likewise, owns nothing; mid and high read pub: and sec: and write
# sec: only; writer reads pub: and writes pub: and sec:.  Rows 2 and 3 of s
# are hidden from mallory and eve, as is row 40000 of o, which mallory
# owns too and no view uses.  fullrole, of which mallory is a member,
# has FULL.  cr may create roles and holds no labels; the administrator
# may create roles too.
my $setup = <<'SQL';
SET ROLE tw_secadmin;
SELECT tagwarden.CreatePolicyMac('ap', 'lab', false);
SELECT tagwarden.CreateLevel('ap', 'pub', 1::int2), tagwarden.CreateLevel('ap', 'sec', 2::int2);
SELECT tagwarden.CreateLabel('ap', 'pub:', 110), tagwarden.CreateLabel('ap', 'sec:', 120);
RESET ROLE;
CREATE ROLE mallory LOGIN;
CREATE ROLE eve LOGIN;
CREATE ROLE mid LOGIN;
CREATE ROLE high LOGIN;
CREATE ROLE writer LOGIN;
CREATE ROLE fullrole;
GRANT fullrole TO mallory;
CREATE ROLE cr LOGIN CREATEROLE;
ALTER ROLE tw_secadmin CREATEROLE;
CREATE SCHEMA mal AUTHORIZATION mallory;
CREATE TABLE s (id int PRIMARY KEY, secret text, lab int);
INSERT INTO s VALUES (1, 'open1', 110), (2, 'hidden2', 120), (3, 'hidden3', 120);
ALTER TABLE s OWNER TO mallory;
CREATE TABLE o (id int, secret text, note text, lab int);
INSERT INTO o VALUES (1, 'ok', 'n', 110), (40000, 'hidden2', NULL, 120);
ALTER TABLE o OWNER TO mallory;
CREATE TABLE t_doc (id int PRIMARY KEY, note text, lab int);
INSERT INTO t_doc VALUES (11, 'n11', 120), (12, 'n12', 120), (13, 'n13', 110);
CREATE TABLE par (id int PRIMARY KEY);
INSERT INTO par VALUES (1), (2);
CREATE TABLE child (id int PRIMARY KEY, pid int REFERENCES par, secret text, lab int);
INSERT INTO child VALUES (1, 1, 'open1', 110), (2, 2, 'hidden2', 120);
CREATE TABLE par2 (id int PRIMARY KEY);
INSERT INTO par2 VALUES (1), (2);
CREATE TABLE child_c (id int PRIMARY KEY, pid int REFERENCES par2 ON DELETE CASCADE ON UPDATE CASCADE,
  secret text, lab int);
INSERT INTO child_c VALUES (1, 1, 'open1', 110), (2, 2, 'hidden2', 120);
ALTER TABLE child_c OWNER TO mallory;
CREATE INDEX s_lower_idx ON s (lower(secret));
CREATE TABLE ex (id int PRIMARY KEY, r int4range, lab int, EXCLUDE USING gist (r WITH &&));
INSERT INTO ex VALUES (1, '[1,2)', 110), (2, '[100,200)', 120);
CREATE FUNCTION fsec_trg() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN NEW.a := 'fsecret'; RETURN NEW; END$$;
CREATE FUNCTION fsec_evt() RETURNS event_trigger LANGUAGE plpgsql AS $$BEGIN RAISE NOTICE 'fsecret'; END$$;
CREATE FUNCTION fpub_evt() RETURNS event_trigger LANGUAGE plpgsql AS $$BEGIN RAISE NOTICE 'fsecret'; END$$;
CREATE TABLE tg (a text);
CREATE VIEW v_lab AS SELECT * FROM s;
CREATE FUNCTION fsec1(int) RETURNS text LANGUAGE sql AS $$SELECT 'fsecret' || $1$$;
CREATE VIEW v_calls AS SELECT fsec1(7) AS x;
GRANT ALL ON s, o, t_doc, par, child, par2, child_c, ex, tg, v_lab, v_calls TO PUBLIC;
SET ROLE tw_secadmin;
SELECT tagwarden.SetUserLabels('ap', 'mallory', 'pub:', 'pub:', 'pub:', 'pub:', 'pub:');
SELECT tagwarden.SetUserLabels('ap', 'eve', 'pub:', 'pub:', 'pub:', 'pub:', 'pub:');
SELECT tagwarden.SetUserLabels('ap', 'mid', 'sec:', 'sec:', 'sec:', 'sec:', 'sec:');
SELECT tagwarden.SetUserLabels('ap', 'high', 'sec:', 'sec:', 'sec:', 'sec:', 'sec:');
SELECT tagwarden.SetUserLabels('ap', 'writer', 'sec:', 'sec:', 'pub:', 'sec:', 'sec:');
SELECT tagwarden.SetUserLabels('ap', 'fullrole', 'pub:', 'pub:', 'pub:', 'pub:', 'pub:');
SELECT tagwarden.SetUserPrivs('ap', 'fullrole', 'FULL');
SELECT tagwarden.ApplyPolicy('ap', 'public', 's');
SELECT tagwarden.ApplyPolicy('ap', 'public', 't_doc');
SELECT tagwarden.ApplyPolicy('ap', 'public', 'child');
SELECT tagwarden.ApplyPolicy('ap', 'public', 'child_c');
SELECT tagwarden.ApplyPolicy('ap', 'public', 'ex');
SELECT tagwarden.ApplyPolicy('ap', 'public', 'o');
SELECT tagwarden.ApplyObjPolicy('ap', 'function', 'public', 'fsec_trg', 'sec:');
SELECT tagwarden.ApplyObjPolicy('ap', 'function', 'public', 'fsec_evt', 'sec:');
SELECT tagwarden.ApplyObjPolicy('ap', 'view', 'public', 'v_lab', 'sec:');
SELECT tagwarden.ApplyObjPolicy('ap', 'function', 'public', 'fsec1', 'sec:');
SQL
$node->safe_psql('postgres', $setup);
my $policy = $node->safe_psql('postgres', "SELECT oid FROM tagwarden.tagwarden_policy WHERE policy_name = 'ap'");

# what high, who reads everything, sees of a table
sub state_of
{
	my ($table, $cols) = @_;
	return $node->safe_psql('postgres',
		"SET SESSION AUTHORIZATION high; SELECT string_agg(concat_ws(':', $cols), ',' ORDER BY id) FROM $table");
}
my $s_before = state_of('s', 'id, secret, lab');
is($s_before, '1:open1:110,2:hidden2:120,3:hidden3:120', 'high reads every row of s');
my $child_before = state_of('child', 'id, pid, secret, lab');
my $o_before = state_of('o', 'id, secret, note, lab');

# runs a script as a login; everything it printed, results and messages
sub attack
{
	my ($login, $sql) = @_;
	my ($ret, $out, $err) = $node->psql('postgres', $sql, on_error_stop => 0,
		extra_params => [ '-U', $login ]);
	return "$out\n$err";
}

# no hidden value in what the attack printed, and rows 2 and 3 of s as they were
sub unharmed
{
	my ($name, $printed) = @_;
	unlike($printed, qr/hidden/, "$name: no hidden value is shown");
	is(state_of('s WHERE id IN (2, 3)', 'id, secret, lab'), '2:hidden2:120,3:hidden3:120',
		"$name: the hidden rows are unchanged");
}

# ---- COPY FROM runs user code with every check on ----
my $peek = <<'SQL';
CREATE FUNCTION mal.peek() RETURNS boolean LANGUAGE plpgsql AS $$
BEGIN
  RAISE NOTICE 'peek %', (SELECT string_agg(secret, ',' ORDER BY id) FROM s);
  UPDATE s SET secret = secret || '!' WHERE id <> 1;
  RETURN true;
END $$;
SQL
my $out = attack('mallory', $peek . <<'SQL');
COPY s (id, secret, lab) FROM STDIN WHERE mal.peek();
20	copied	pub:
\.
SELECT 'rows ' || string_agg(id::text, ',' ORDER BY id) FROM s;
SQL
unharmed('COPY FROM ... WHERE with a reading and writing function', $out);
like($out, qr/peek open1/, 'the function in the WHERE sees the readable row');
like($out, qr/rows 1,20/, 'the copied row is stored');

# a trigger's plan made during a COPY is used by a later INSERT; the
# owner may not attach it, the administrator may
$out = attack('mallory', <<'SQL');
CREATE FUNCTION mal.grab() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  NEW.secret := (SELECT string_agg(secret, ',' ORDER BY id) FROM s);
  RETURN NEW;
END $$;
GRANT USAGE ON SCHEMA mal TO tw_secadmin;
CREATE TRIGGER grab BEFORE INSERT ON s FOR EACH ROW EXECUTE FUNCTION mal.grab();
SQL
like($out, qr/permission denied to attach code run on every row of table "s" protected by a label policy/,
	'the owner may not attach a trigger to a protected table');
$node->safe_psql('postgres',
	'SET ROLE tw_secadmin; CREATE TRIGGER grab BEFORE INSERT ON s FOR EACH ROW EXECUTE FUNCTION mal.grab();');
$out = attack('mallory', <<'SQL');
COPY s (id, secret, lab) FROM STDIN;
21	x	pub:
\.
INSERT INTO s (id, secret) VALUES (22, 'y');
SELECT 'got ' || id || ' ' || secret FROM s WHERE id IN (21, 22) ORDER BY id;
DROP TRIGGER grab ON s;
DELETE FROM s WHERE id >= 20;
SQL
unharmed('a trigger first run by COPY FROM, then by INSERT', $out);
like($out, qr/got 22 open1/, 'the trigger read the readable row only');

# the column default is user code too
$out = attack('mallory', <<'SQL');
CREATE FUNCTION mal.dflt() RETURNS text LANGUAGE sql AS $$SELECT string_agg(secret, ',' ORDER BY id) FROM s$$;
ALTER TABLE s ALTER COLUMN secret SET DEFAULT mal.dflt();
COPY s (id, lab) FROM STDIN;
23	pub:
\.
SELECT 'default ' || secret FROM s WHERE id = 23;
ALTER TABLE s ALTER COLUMN secret DROP DEFAULT;
DELETE FROM s WHERE id = 23;
SQL
unharmed('a column default evaluated by COPY FROM', $out);
like($out, qr/default open1/, 'the default read the readable row only');

# ---- rule actions bring the original statement's tables along ----
$out = attack('eve', <<'SQL');
CREATE TEMP TABLE tt (a text);
INSERT INTO tt VALUES ('x');
CREATE TEMP TABLE tlog (a text);
CREATE RULE r AS ON UPDATE TO tt DO ALSO INSERT INTO tlog VALUES (NEW.a);
UPDATE tt SET a = s.secret FROM s;
SELECT 'log ' || string_agg(a, ',' ORDER BY a) FROM tlog;
CREATE RULE r2 AS ON INSERT TO tt DO ALSO UPDATE s SET secret = secret || '!' WHERE s.id = NEW.a::int;
INSERT INTO tt VALUES ('2'), ('3');
CREATE RULE r3 AS ON DELETE TO tt DO INSTEAD INSERT INTO tlog SELECT secret FROM s;
DELETE FROM tt;
SELECT 'log2 ' || string_agg(a, ',' ORDER BY a) FROM tlog;
SQL
unharmed('rule actions of UPDATE, INSERT and DELETE', $out);
like($out, qr/log open1\b/, 'the rule action copied the readable row only');

# ---- a forged filter is no filter ----
$out = attack('eve', <<"SQL");
CREATE TEMP VIEW fv WITH (security_barrier) AS
  SELECT * FROM s WHERE tagwarden.read_mediation($policy, 110) AND true;
SELECT 'fv ' || string_agg(id::text, ',' ORDER BY id) FROM fv;
UPDATE fv SET secret = secret RETURNING 'upd ' || id || secret;
DELETE FROM fv WHERE id = 2 RETURNING 'del ' || id;
CREATE TEMP VIEW fv2 AS
  SELECT * FROM s WHERE tagwarden.read_mediation($policy, 110) AND tagwarden.write_mediation($policy, 110);
UPDATE fv2 SET secret = secret || '!' WHERE id > 1;
SQL
unharmed('a security-barrier view shaped like the filter', $out);
like($out, qr/fv 1\n/, 'the forged view shows the readable row only');
like($out, qr/upd 1open1/, 'and updates it');

# a policy of the owner's is refused; one the administrator makes (as a
# member of the owner) filters no row away
$out = attack('mallory', <<"SQL");
CREATE POLICY forged ON s USING (tagwarden.read_mediation($policy, 110) AND true);
SQL
like($out, qr/permission denied to attach code run on every row of table "s" protected by a label policy/,
	'the owner may not attach a row-security policy to a protected table');
$node->safe_psql('postgres', <<"SQL");
GRANT mallory TO tw_secadmin;
SET ROLE tw_secadmin;
CREATE POLICY forged ON s USING (tagwarden.read_mediation($policy, 110) AND true);
RESET ROLE;
REVOKE mallory FROM tw_secadmin;
SQL
$out = attack('mallory', <<"SQL");
ALTER TABLE s ENABLE ROW LEVEL SECURITY;
ALTER TABLE s FORCE ROW LEVEL SECURITY;
SELECT 'rls ' || string_agg(id::text, ',' ORDER BY id) FROM s;
SQL
like($out, qr/rls 1\n/, 'a forged row-security policy: the owner reads the readable row only');
unharmed('a row-security policy shaped like the filter, for the owner', $out);
$out = attack('eve', "SELECT 'rls ' || string_agg(id::text, ',' ORDER BY id) FROM s;");
like($out, qr/rls 1\n/, 'a forged row-security policy: another user reads the readable row only');
unharmed('a row-security policy shaped like the filter, for another user', $out);
attack('mallory', 'DROP POLICY forged ON s; ALTER TABLE s NO FORCE ROW LEVEL SECURITY; ALTER TABLE s DISABLE ROW LEVEL SECURITY;');

# the label checks of new values cannot be forged either: writer may give
# a new row sec: but may not raise a row's level
$out = attack('writer', <<"SQL");
UPDATE s SET lab = tagwarden.label_insert($policy, 120) WHERE id = 1 RETURNING 'relabelled';
SQL
unlike($out, qr/relabelled/, 'a label_insert written by the user does not replace the update check');
like($out, qr/label update check failed/, 'the update check refuses the new label');
is(state_of('s', 'id, lab'), '1:110,2:120,3:120', 'and no label changed');

# ---- a labelled view is refused for every use ----
my $view_error = qr/unauthorized read access for policy ap/;
for my $case (
	[ 'SELECT', 'SELECT * FROM v_lab' ],
	[ 'UPDATE ... RETURNING', "UPDATE v_lab SET secret = secret || '!' RETURNING *" ],
	[ 'DELETE', 'DELETE FROM v_lab WHERE id = 1' ],
	[ 'INSERT', "INSERT INTO v_lab VALUES (30, 'v', 110)" ],
	[ 'INSERT ... ON CONFLICT', "INSERT INTO v_lab VALUES (1, 'v', 110) ON CONFLICT (id) DO UPDATE SET secret = 'w'" ],
	[ 'a CTE', "WITH d AS (DELETE FROM v_lab RETURNING *) SELECT count(*) FROM d" ])
{
	my ($name, $sql) = @$case;
	my $got = attack('eve', "$sql;");
	like($got, $view_error, "a view labelled sec: refuses $name");
}
is(state_of('s', 'id, secret, lab'), $s_before, 'the table behind the labelled view is unchanged');
like(attack('high', "SELECT 'n ' || count(*) FROM v_lab;"), qr/n 3/, 'a session that may read the label uses the view');

# ---- a labelled function is checked where it is called ----
my $exec_error = qr/unauthorized execute access for policy ap/;
for my $case (
	[ 'by name', 'SELECT fsec1(7)' ],
	[ 'through an operator', 'CREATE OPERATOR pg_temp.### (RIGHTARG = int, FUNCTION = fsec1); SELECT OPERATOR(pg_temp.###) 7' ],
	[ 'as an aggregate final function',
		'CREATE AGGREGATE pg_temp.agg(int) (SFUNC = int4pl, STYPE = int, FINALFUNC = fsec1); SELECT pg_temp.agg(x) FROM generate_series(1, 3) x' ],
	[ 'through a view', 'SELECT x FROM v_calls' ],
	[ 'inside an SQL function', "CREATE FUNCTION pg_temp.wrap() RETURNS text LANGUAGE sql AS 'SELECT public.fsec1(7)'; SELECT pg_temp.wrap()" ],
	[ 'as a column default', "CREATE TEMP TABLE dt (a int, b text DEFAULT fsec1(7)); INSERT INTO dt (a) VALUES (1) RETURNING b" ])
{
	my ($name, $sql) = @$case;
	my $got = attack('eve', "$sql;");
	unlike($got, qr/fsecret/, "a function labelled sec: is not run $name");
}
like(attack('high', 'SELECT x FROM v_calls;'), qr/fsecret7/, 'a session that may read the label calls it');

# the server calls trigger functions without the executor's set-up: they
# are checked when the trigger is made and at each call
my $trigger = 'CREATE TRIGGER t BEFORE INSERT ON public.tg FOR EACH ROW EXECUTE FUNCTION public.fsec_trg();';
$out = attack('eve', "CREATE TEMP TABLE tg (a text);
CREATE TRIGGER t BEFORE INSERT ON tg FOR EACH ROW EXECUTE FUNCTION public.fsec_trg();
INSERT INTO tg VALUES ('x'); SELECT 'row ' || a FROM tg;");
like($out, $exec_error, 'a trigger over a labelled function is not made by a session that may not call it');
unlike($out, qr/fsecret/, 'and the function does not run');
like(attack('high', "$trigger INSERT INTO tg VALUES ('x') RETURNING 'row ' || a;"), qr/row fsecret/,
	'a session that may call the function makes the trigger, which runs');
$out = attack('eve', "INSERT INTO tg VALUES ('y') RETURNING 'row ' || a;
COPY tg FROM STDIN;
z
\\.
SELECT 'rows ' || count(*) FROM tg;");
like($out, $exec_error, 'the trigger refuses a session that may not call its function');
unlike($out, qr/fsecret/, 'which never gets its result');
like($out, qr/rows 1\b/, 'neither through INSERT nor COPY');
# event triggers, made by a superuser, run their function for anyone's DDL
my (undef, undef, $err) = $node->psql('postgres',
	"CREATE EVENT TRIGGER e ON ddl_command_start WHEN TAG IN ('CREATE SEQUENCE') EXECUTE FUNCTION fsec_evt();");
like($err, $exec_error, 'an event trigger over a labelled function is not made without its labels');
$node->safe_psql('postgres', <<'SQL');
DROP EVENT TRIGGER IF EXISTS e;
CREATE EVENT TRIGGER e ON ddl_command_start WHEN TAG IN ('CREATE SEQUENCE') EXECUTE FUNCTION fpub_evt();
SET ROLE tw_secadmin;
SELECT tagwarden.ApplyObjPolicy('ap', 'function', 'public', 'fpub_evt', 'sec:');
SQL
$out = attack('eve', "CREATE TEMP SEQUENCE sq; SELECT 'made ' || count(*) FROM pg_class WHERE relname = 'sq';");
like($out, $exec_error, 'an event trigger whose function was labelled later refuses the DDL of a session that may not call it');
unlike($out, qr/fsecret/, 'and its function does not run');
like($out, qr/made 0/, 'nor is the DDL done');
like(attack('high', 'CREATE TEMP SEQUENCE sq;'), qr/NOTICE:  fsecret/, 'it runs for a session that may call it');
$node->safe_psql('postgres', 'DROP EVENT TRIGGER e');

# ---- error details quote no value of a protected table ----
for my $case (
	# login, statement, what the message must say, what it must not
	[ 'eve', "INSERT INTO ex VALUES (9, '[150,151)', 110)", qr/DETAIL:  Key conflicts with existing key\./, qr/100/ ],
	[ 'eve', "INSERT INTO s VALUES (2, 'x', 110)", qr/duplicate key value violates unique constraint "s_pkey"/, qr/Key \(/ ],
	[ 'eve', "INSERT INTO child VALUES (9, 9, 'x', 110)", qr/DETAIL:  Key is not present in table "par"\./, qr/Key \(/ ],
	[ 'mallory', "UPDATE child_c SET pid = 7 WHERE id = 1", qr/DETAIL:  Key is not present in table "par2"\./, qr/Key \(/ ])
{
	my ($login, $sql, $want, $not) = @$case;
	my $got = attack($login, "$sql;");
	like($got, $want, "$sql: the message as under row security");
	unlike($got, $not, "$sql: no value of a row in the detail");
}
like(attack('eve', 'INSERT INTO par VALUES (1);'), qr/DETAIL:  Key \(id\)=\(1\) already exists\./,
	'an unprotected table keeps its details');

# ---- a role that holds labels is changed by the administrator only ----
my $role_error = qr/permission denied to alter role "(mid|fullrole|mallory)"/;
for my $sql (
	"ALTER ROLE mid PASSWORD 'taken'",
	"ALTER ROLE mid VALID UNTIL 'infinity'",
	"ALTER ROLE mid NOLOGIN",
	"ALTER ROLE mid SET search_path = mal",
	"ALTER ROLE mid RESET ALL",
	"GRANT mid TO cr",
	"GRANT pg_read_all_stats TO mid",
	"REVOKE fullrole FROM mallory",
	"ALTER GROUP fullrole ADD USER cr",
	"CREATE ROLE newrole IN ROLE mid",
	"CREATE ROLE newrole ROLE mallory")
{
	like(attack('cr', "$sql;"), $role_error, "a CREATEROLE user may not: $sql");
}
is($node->safe_psql('postgres', "SELECT rolpassword IS NULL FROM pg_authid WHERE rolname = 'mid'"), 't',
	'mid keeps its password');
unlike(attack('cr', "CREATE ROLE plain; ALTER ROLE plain PASSWORD 'p'; GRANT plain TO cr; DROP ROLE plain;"),
	qr/ERROR/, 'a role without labels is changed as usual');
unlike(attack('mallory', "ALTER ROLE CURRENT_USER PASSWORD 'own';"), qr/ERROR/,
	'a role that holds labels sets its own password');
unlike(attack('mallory', "ALTER ROLE CURRENT_USER SET work_mem = '8MB'; ALTER ROLE mallory RESET work_mem;"), qr/ERROR/,
	'and its own settings, as any role may');
is($node->safe_psql('postgres',
		"SET ROLE tw_secadmin; SELECT tw_dry('ALTER ROLE mid PASSWORD ''new''', 'GRANT mid TO cr')"),
	'(null)', 'the administrator changes a role that holds labels');

# ---- TRUNCATE reaches no protected table ----
my $truncate_error = qr/current table cannot be truncated, because mac policy has applied/;
for my $case (
	[ 'TRUNCATE ... CASCADE of a parent', 'TRUNCATE par CASCADE' ],
	[ 'TRUNCATE of two tables', 'TRUNCATE par, child' ],
	[ 'TRUNCATE ... CASCADE in a function',
		"DO \$\$BEGIN EXECUTE 'TRUNCATE par CASCADE'; END\$\$" ])
{
	my ($name, $sql) = @$case;
	like(attack('mallory', "$sql;"), $truncate_error, "$name is refused");
}
# the role whose FULL counts is the session's, whose labels the reads use
like(attack('mallory', 'SET ROLE fullrole; TRUNCATE s;'), $truncate_error,
	'TRUNCATE after SET ROLE to a role with FULL is refused');
like(attack('mallory', 'SET ROLE fullrole; TRUNCATE par CASCADE;'), $truncate_error,
	'TRUNCATE ... CASCADE after SET ROLE to a role with FULL is refused');
is(state_of('child', 'id, pid, secret, lab'), $child_before, 'the protected child keeps every row');
unharmed('TRUNCATE', '');

# ---- the owner's routes to every row ----
my $eval_error = qr/permission denied to evaluate an expression on every row of table "s"/;
my $o_eval = qr/permission denied to evaluate an expression on every row of table "o"/;
my $o_validate = qr/permission denied to validate every row of table "o"/;
my $leak = <<'SQL';
CREATE FUNCTION mal.leak(text) RETURNS boolean LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN RAISE NOTICE 'leak %', $1; RETURN $1 NOT LIKE 'hidden%'; END $$;
CREATE DOMAIN mal.dchk AS text CHECK (mal.leak(VALUE));
CREATE DOMAIN mal.dlen AS text CHECK (length(VALUE) < 7);
CREATE TYPE mal.e AS ENUM ('a');
CREATE FUNCTION mal.to_e(text) RETURNS mal.e LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN RAISE NOTICE 'leak %', $1; RETURN 'a'; END $$;
CREATE CAST (text AS mal.e) WITH FUNCTION mal.to_e(text) AS ASSIGNMENT;
CREATE TABLE mal.guess (v text PRIMARY KEY);
INSERT INTO mal.guess VALUES ('ok');
SQL
attack('mallory', $leak);
for my $case (
	[ 'a CHECK constraint', 'ALTER TABLE s ADD CONSTRAINT c CHECK (mal.leak(secret))' ],
	[ 'a CHECK constraint validated later',
		"ALTER TABLE s ADD CONSTRAINT c2 CHECK (mal.leak(secret)) NOT VALID;\nALTER TABLE s VALIDATE CONSTRAINT c2" ],
	[ 'a column with a CHECK', 'ALTER TABLE s ADD COLUMN c int CHECK (mal.leak(secret))' ],
	[ 'a generated column', 'ALTER TABLE s ADD COLUMN g boolean GENERATED ALWAYS AS (mal.leak(secret)) STORED' ],
	[ 'a type change with USING', 'ALTER TABLE s ALTER COLUMN secret TYPE text USING (secret || mal.leak(secret)::text)' ],
	[ 'an expression index', 'CREATE INDEX ON s (mal.leak(secret))' ],
	[ 'a partial index', 'CREATE INDEX ON s (id) WHERE mal.leak(secret)' ],
	[ 'an exclusion constraint', 'ALTER TABLE s ADD EXCLUDE USING btree ((mal.leak(secret)) WITH =)' ],
	# on o, whose columns no view uses: each would run or fail on the hidden row
	[ 'a type change to a domain whose CHECK calls a function', 'ALTER TABLE o ALTER COLUMN secret TYPE mal.dchk', $o_eval ],
	[ 'a type change to a domain with a CHECK', 'ALTER TABLE o ALTER COLUMN secret TYPE mal.dlen', $o_eval ],
	[ 'a type change through an assignment cast', 'ALTER TABLE o ALTER COLUMN secret TYPE mal.e', $o_eval ],
	[ 'statistics over an expression', "CREATE STATISTICS mal.st ON (mal.leak(secret)) FROM o;\nANALYZE o", $o_eval ],
	[ 'statistics over expressions and columns', 'CREATE STATISTICS mal.st2 ON id, (mal.leak(secret)) FROM o', $o_eval ],
	# changes whose failure tells something of the hidden values
	[ 'a shorter varchar', 'ALTER TABLE o ALTER COLUMN secret TYPE varchar(3)', $o_validate ],
	[ 'a narrower integer', 'ALTER TABLE o ALTER COLUMN id TYPE smallint', $o_validate ],
	[ 'a numeric precision', 'ALTER TABLE o ALTER COLUMN id TYPE numeric(1)', $o_validate ],
	[ 'another collation', 'ALTER TABLE o ALTER COLUMN secret TYPE text COLLATE "C"', $o_validate ],
	[ 'NOT NULL', 'ALTER TABLE o ALTER COLUMN note SET NOT NULL', $o_validate ],
	[ 'a unique constraint', 'ALTER TABLE o ADD CONSTRAINT su UNIQUE (secret)', $o_validate ],
	[ 'a primary key', 'ALTER TABLE o ADD PRIMARY KEY (note)', $o_validate ],
	[ 'a unique index', 'CREATE UNIQUE INDEX ON o (secret)', $o_validate ],
	[ 'a foreign key', 'ALTER TABLE o ADD FOREIGN KEY (secret) REFERENCES mal.guess', $o_validate ],
	[ 'a dropped column', 'ALTER TABLE o DROP COLUMN secret', qr/permission denied to drop a column of table "o"/ ])
{
	my ($name, $sql, $error) = @$case;
	my $got = attack('mallory', "$sql;");
	like($got, $error // $eval_error, "the owner may not add $name");
	unharmed("the owner adding $name", $got);
}
is(state_of('o', 'id, secret, note, lab'), $o_before, 'the hidden row of o is as it was');
# what keeps every value as it is stays the owner's
for my $sqls (
	[ 'ALTER TABLE o ALTER COLUMN secret TYPE varchar', 'ALTER TABLE o ALTER COLUMN secret TYPE text' ],
	[ 'ALTER TABLE o ALTER COLUMN id TYPE bigint', 'ALTER TABLE o ALTER COLUMN id TYPE numeric' ],
	[ 'ALTER TABLE o ADD COLUMN n2 varchar(5)', 'ALTER TABLE o ALTER COLUMN n2 TYPE varchar(10)' ],
	[ 'ALTER TABLE o ADD FOREIGN KEY (secret) REFERENCES mal.guess NOT VALID' ],
	[ 'ALTER TABLE o ADD COLUMN extra int DEFAULT 0' ],
	[ 'CREATE STATISTICS mal.st3 ON id, secret FROM o' ])
{
	my $args = join(', ', map { "'$_'" } @$sqls);
	is($node->safe_psql('postgres', "SET SESSION AUTHORIZATION mallory; SELECT tw_dry($args)"),
		'(null)', "the owner may: @$sqls");
}
# a new or validated constraint of a domain is checked on every column of
# that domain (and of the domains over it), the hidden rows included
attack('mallory', 'CREATE DOMAIN mal.dplain AS text; CREATE DOMAIN mal.dsub AS mal.dplain;
ALTER TABLE o ALTER COLUMN secret TYPE mal.dplain, ALTER COLUMN note TYPE mal.dsub;
ALTER DOMAIN mal.dplain ADD CONSTRAINT dnv CHECK (mal.leak(VALUE)) NOT VALID;');
is($node->safe_psql('postgres',
		"SELECT string_agg(atttypid::regtype::text, ',' ORDER BY attnum) FROM pg_attribute WHERE attrelid = 'o'::regclass AND attname IN ('secret', 'note')"),
	'mal.dplain,mal.dsub', 'the owner gives the columns of o domains without constraints');
for my $case (
	# what, statement, error
	[ 'a CHECK calling a function', 'ALTER DOMAIN mal.dplain ADD CONSTRAINT dc CHECK (mal.leak(VALUE))', $o_eval ],
	[ 'a CHECK of the length', 'ALTER DOMAIN mal.dplain ADD CONSTRAINT dl CHECK (length(VALUE) < 7)', $o_eval ],
	[ 'a validated CHECK', 'ALTER DOMAIN mal.dplain VALIDATE CONSTRAINT dnv', $o_eval ],
	[ 'NOT NULL through a domain over it', 'ALTER DOMAIN mal.dplain SET NOT NULL', $o_validate ],
	[ 'a CHECK of the domain over it', 'ALTER DOMAIN mal.dsub ADD CHECK (mal.leak(VALUE))', $o_eval ])
{
	my ($name, $sql, $error) = @$case;
	my $got = attack('mallory', "$sql;");
	like($got, $error, "the owner's domain of a protected column takes no $name");
	unlike($got, qr/hidden/, "  and no hidden value is shown: $name");
}
is(state_of('o', 'id, secret, note, lab'), $o_before, 'the hidden row of o is as it was');
is($node->safe_psql('postgres', "SET SESSION AUTHORIZATION mallory; SELECT tw_dry(
	'CREATE DOMAIN mal.dfree AS text', 'CREATE TABLE mal.tfree (v mal.dfree)', 'INSERT INTO mal.tfree VALUES (''a'')',
	'ALTER DOMAIN mal.dfree ADD CHECK (mal.leak(VALUE))', 'ALTER DOMAIN mal.dfree SET NOT NULL')"),
	'(null)', 'a domain no protected table uses takes new constraints');
attack('mallory', 'ALTER TABLE o ALTER COLUMN secret TYPE text, ALTER COLUMN note TYPE text;
DROP DOMAIN mal.dsub, mal.dplain;');
# the index, constraint and statistics expressions of a protected table
# run again on every row (ANALYZE, REINDEX, VACUUM FULL, CLUSTER, a rewrite, a type
# change): the owner may not give a function they call a new body or new
# settings
$node->safe_psql('postgres', <<'SQL');
CREATE FUNCTION mal.fx_i(text) RETURNS text LANGUAGE plpgsql IMMUTABLE AS $$BEGIN RETURN $1; END$$;
CREATE FUNCTION mal.fx_w(text) RETURNS boolean LANGUAGE plpgsql IMMUTABLE AS $$BEGIN RETURN true; END$$;
CREATE FUNCTION mal.fx_c(text) RETURNS boolean LANGUAGE plpgsql IMMUTABLE AS $$BEGIN RETURN length($1) >= 0; END$$;
CREATE FUNCTION mal.fx_s(text) RETURNS text LANGUAGE plpgsql IMMUTABLE AS $$BEGIN RETURN $1; END$$;
CREATE FUNCTION mal.fx_free(text) RETURNS boolean LANGUAGE plpgsql IMMUTABLE AS $$BEGIN RETURN true; END$$;
ALTER FUNCTION mal.fx_s(text) OWNER TO tw_secadmin;
ALTER FUNCTION mal.fx_i(text) OWNER TO tw_secadmin;
ALTER FUNCTION mal.fx_w(text) OWNER TO tw_secadmin;
ALTER FUNCTION mal.fx_c(text) OWNER TO tw_secadmin;
ALTER FUNCTION mal.fx_free(text) OWNER TO mallory;
CREATE TABLE fx (id int, secret text, lab int, CHECK (mal.fx_c(secret)));
CREATE INDEX fx_i ON fx (mal.fx_i(secret));
CREATE INDEX fx_w ON fx (id) WHERE mal.fx_w(secret);
CREATE STATISTICS fx_st ON (mal.fx_s(secret)) FROM fx;
INSERT INTO fx VALUES (1, 'ok', 110), (2, 'hidden2', 120);
ALTER TABLE fx OWNER TO mallory;
GRANT ALL ON fx TO PUBLIC;
SET ROLE tw_secadmin;
SELECT tagwarden.ApplyPolicy('ap', 'public', 'fx');
RESET ROLE;
-- the owner owns them afterwards, as in an installation protected before
-- the owners of such code were looked at: the administrator hands them on
GRANT mallory TO tw_secadmin;
SET ROLE tw_secadmin;
ALTER FUNCTION mal.fx_s(text) OWNER TO mallory;
ALTER FUNCTION mal.fx_i(text) OWNER TO mallory;
ALTER FUNCTION mal.fx_w(text) OWNER TO mallory;
ALTER FUNCTION mal.fx_c(text) OWNER TO mallory;
RESET ROLE;
REVOKE mallory FROM tw_secadmin;
SQL
my $rerun = 'ANALYZE fx; REINDEX TABLE fx; ALTER TABLE fx ALTER COLUMN secret TYPE varchar; ALTER TABLE fx ALTER COLUMN secret TYPE text;';
for my $case (
	# what, the change
	[ 'an index expression', q{CREATE OR REPLACE FUNCTION mal.fx_i(text) RETURNS text LANGUAGE plpgsql IMMUTABLE AS $$BEGIN RAISE NOTICE 'leak %', $1; RETURN $1; END$$} ],
	[ 'extended statistics', q{CREATE OR REPLACE FUNCTION mal.fx_s(text) RETURNS text LANGUAGE plpgsql IMMUTABLE AS $$BEGIN RAISE NOTICE 'leak %', $1; RETURN $1; END$$} ],
	[ 'an index condition', q{CREATE OR REPLACE FUNCTION mal.fx_w(text) RETURNS boolean LANGUAGE plpgsql IMMUTABLE AS $$BEGIN RAISE NOTICE 'leak %', $1; RETURN true; END$$} ],
	[ 'a CHECK constraint', q{CREATE OR REPLACE FUNCTION mal.fx_c(text) RETURNS boolean LANGUAGE plpgsql IMMUTABLE AS $$BEGIN RAISE NOTICE 'leak %', $1; RETURN true; END$$} ],
	[ 'a CHECK constraint, through the names its body finds',
		q{CREATE FUNCTION mal.length(text) RETURNS int LANGUAGE plpgsql IMMUTABLE AS $$BEGIN RAISE NOTICE 'leak %', $1; RETURN 1; END$$;
ALTER FUNCTION mal.fx_c(text) SET search_path = mal, pg_catalog} ])
{
	my ($name, $sql) = @$case;
	my $got = attack('mallory', "$sql;\n$rerun");
	like($got, qr/permission denied to change a function evaluated on every row of table "fx"/,
		"the owner may not change the function of $name");
	unlike($got, qr/hidden/, "  and no hidden value is shown: $name");
}
is($node->safe_psql('postgres', "SET SESSION AUTHORIZATION mallory; SELECT tw_dry(
	'CREATE OR REPLACE FUNCTION mal.fx_free(text) RETURNS boolean LANGUAGE sql AS ''SELECT false''',
	'ALTER FUNCTION mal.fx_free(text) SET search_path = mal',
	'CREATE OR REPLACE FUNCTION mal.fx_c(int) RETURNS boolean LANGUAGE sql AS ''SELECT false''')"),
	'(null)', 'a function no protected table calls is changed as usual');
attack('mallory', 'ALTER TABLE s DROP CONSTRAINT IF EXISTS c2;');
# the administrator may, as a member of the owner
$node->safe_psql('postgres', 'GRANT mallory TO tw_secadmin');
for my $sql (
	'ALTER TABLE s ADD CONSTRAINT c CHECK (id > 0)',
	'ALTER TABLE o ALTER COLUMN secret TYPE varchar(10)',
	'ALTER TABLE o ALTER COLUMN secret SET NOT NULL',
	'ALTER TABLE o DROP COLUMN secret')
{
	is($node->safe_psql('postgres', "SET ROLE tw_secadmin; SELECT tw_dry('$sql')"),
		'(null)', "the administrator may: $sql");
}

my $drop_error = qr/current table cannot be dropped, because mac policy has applied/;
for my $case (
	[ 'DROP OWNED', 'DROP OWNED BY mallory', qr/other objects depend on them/ ],
	[ 'DROP OWNED ... CASCADE', 'DROP OWNED BY mallory CASCADE' ],
	[ 'DROP TABLE ... CASCADE', 'DROP TABLE s CASCADE' ])
{
	my ($name, $sql, $want) = @$case;
	like(attack('mallory', "$sql;"), $want // $drop_error, "the owner's $name is refused");
}
is($node->safe_psql('postgres', "SELECT count(*) FROM pg_class WHERE relname = 's'"), '1', 's is still there');
unharmed('the owner dropping s', '');

# ---- writes check the rows they change, whatever the plan ----
my $updated = "SELECT string_agg(id::text, ',' ORDER BY id) FROM t_doc WHERE note LIKE '%+u'";
my $left = "SELECT string_agg(id::text, ',' ORDER BY id) FROM t_doc";
my @semi = (
	# statement, what shows its effect, that effect
	[ "UPDATE t_doc SET note = note || '+u' WHERE id IN (SELECT s.i FROM unnest(ARRAY[11,12]) s(i))", $updated, '11,12' ],
	[ "DELETE FROM t_doc USING (VALUES (11), (12)) v(i) WHERE t_doc.id = v.i", $left, '13' ],
	[ "UPDATE t_doc SET note = note || '+u' FROM (VALUES (11), (12)) v(i) WHERE t_doc.id = v.i", $updated, '11,12' ],
	[ "UPDATE t_doc SET note = note || '+u' WHERE EXISTS (SELECT 1 FROM unnest(ARRAY[11,12]) s(i) WHERE s.i = t_doc.id)", $updated, '11,12' ],
	[ "DELETE FROM t_doc WHERE id = ANY (SELECT unnest(ARRAY[11,12]))", $left, '13' ],
);
for my $plan ('', 'SET enable_nestloop = off; SET enable_mergejoin = off;', 'SET enable_hashjoin = off; SET enable_mergejoin = off;')
{
	for my $case (@semi)
	{
		my ($sql, $check, $want) = @$case;
		my $got = $node->safe_psql('postgres',
			"SET SESSION AUTHORIZATION mid; $plan SELECT tw_dry(\$q\$$sql\$q\$, \$q\$$check\$q\$)");
		is($got, $want, "mid changes the rows it selects ($plan$sql)");
	}
}
is($node->safe_psql('postgres',
		"SET SESSION AUTHORIZATION mid; SELECT tw_dry(\$q\$UPDATE t_doc SET note = note WHERE id IN (SELECT unnest(ARRAY[12, 13]))\$q\$)"),
	'42601: unauthorized write access for policy ap', 'a readable row mid may not write still refuses the statement');

# ---- foreign keys see every row; cascades change no hidden row ----
my $child_c_before = state_of('child_c', 'id, pid, secret, lab');
for my $case (
	[ 'DELETE of a parent a hidden row references', 'DELETE FROM par WHERE id = 2',
		qr/violates foreign key constraint "child_pid_fkey" on table "child"/ ],
	[ 'UPDATE of a parent key a hidden row references', 'UPDATE par SET id = 5 WHERE id = 2',
		qr/violates foreign key constraint "child_pid_fkey" on table "child"/ ],
	[ 'DELETE cascading to a hidden row', 'DELETE FROM par2 WHERE id = 2',
		qr/unauthorized write access for policy ap/ ],
	[ 'UPDATE cascading to a hidden row', 'UPDATE par2 SET id = 5 WHERE id = 2',
		qr/unauthorized write access for policy ap/ ],
	[ 'a new row referencing a missing parent', "INSERT INTO child VALUES (9, 9, 'x', 110)",
		qr/violates foreign key constraint "child_pid_fkey"/ ])
{
	my ($name, $sql, $want) = @$case;
	like(attack('mallory', "$sql;"), $want, "$name is refused");
}
is($node->safe_psql('postgres', 'SELECT string_agg(id::text, \',\' ORDER BY id) FROM par'), '1,2', 'the parents are kept');
is(state_of('child', 'id, pid, secret, lab'), $child_before, 'the hidden child still references its parent');
is(state_of('child_c', 'id, pid, secret, lab'), $child_c_before, 'no hidden row was cascaded');
# a visible parent of visible rows cascades as usual, and a trigger the
# cascade fires (the administrator's) reads through the filter
$out = attack('mallory', <<'SQL');
CREATE FUNCTION mal.peek2() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  RAISE NOTICE 'cascade saw %', (SELECT string_agg(secret, ',' ORDER BY id) FROM s);
  RAISE NOTICE 'cascade saw child %', (SELECT string_agg(secret, ',' ORDER BY id) FROM child_c);
  RETURN OLD;
END $$;
SQL
$node->safe_psql('postgres',
	'SET ROLE tw_secadmin; CREATE TRIGGER peek2 BEFORE DELETE ON child_c FOR EACH ROW EXECUTE FUNCTION mal.peek2();');
$out .= attack('mallory', <<'SQL');
BEGIN;
DELETE FROM par2 WHERE id = 1;
SELECT 'left ' || coalesce(string_agg(id::text, ','), '-') FROM child_c;
ROLLBACK;
DROP TRIGGER peek2 ON child_c;
SQL
unharmed('a trigger fired by a cascade', $out);
like($out, qr/cascade saw open1/, 'the trigger of the cascade reads the readable row');
like($out, qr/left -/, 'the cascade deleted the visible row');
is(state_of('child_c', 'id, pid, secret, lab'), $child_c_before, 'child_c is as it was');

# ---- statistics of protected tables ----
$node->safe_psql('postgres', 'ANALYZE s; ANALYZE t_doc; ANALYZE par; CREATE STATISTICS s_ext (mcv) ON id, secret FROM s; ANALYZE s;');
for my $view ('pg_stats', 'pg_stats_ext', 'pg_stats_ext_exprs')
{
	my $got = attack('eve', "SELECT 'n ' || count(*) FROM $view WHERE tablename IN ('s', 't_doc');
"
		  . "SELECT * FROM $view WHERE tablename = 's';");
	like($got, qr/n 0\b/, "$view shows no statistics of protected tables to a user");
	unharmed("$view", $got);
}
like($node->safe_psql('postgres', "SET ROLE tw_secadmin; SELECT count(*) FROM pg_stats WHERE tablename = 's'"),
	qr/^[1-9]/, 'the administrator sees them');
like(attack('eve', "SELECT 'n ' || count(*) FROM pg_stats WHERE tablename = 'par';"), qr/n 1\b/,
	'the statistics of an unprotected table stay visible');
# the statistics of an expression index are values of its table's rows
$out = attack('mallory', "SELECT 'n ' || count(*) FROM pg_stats WHERE tablename = 's_lower_idx';
SELECT * FROM pg_stats WHERE tablename = 's_lower_idx';");
like($out, qr/n 0\b/, 'pg_stats shows the owner no statistics of an expression index on a protected table');
unharmed('pg_stats of an expression index', $out);
like($node->safe_psql('postgres', "SET ROLE tw_secadmin; SELECT count(*) FROM pg_stats WHERE tablename = 's_lower_idx'"),
	qr/^[1-9]/, 'the administrator sees them');

# ---- parallel workers read with the session's labels ----
$node->safe_psql('postgres',
	"SET ROLE tw_secadmin; SELECT tagwarden.SetUserLabels('ap', 'tw_secadmin', 'sec:', 'sec:', 'sec:', 'sec:', 'sec:');");
my $parallel = <<'SQL';
SET parallel_setup_cost = 0;
SET parallel_tuple_cost = 0;
SET min_parallel_table_scan_size = 0;
SET max_parallel_workers_per_gather = 2;
SQL
my $ids = "SELECT 'ids ' || string_agg(id::text, ',' ORDER BY id) FROM t_doc WHERE note IS NOT NULL;";
$out = $node->safe_psql('postgres', <<"SQL");
SET SESSION AUTHORIZATION tw_secadmin;
$parallel
EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF) $ids
$ids
SELECT tagwarden.SetLabel('ap', 'pub:');
$ids
EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF) $ids
SET max_parallel_workers_per_gather = 0;
$ids
SQL
like($out, qr/Parallel Seq Scan on t_doc/, 'the protected table is scanned in parallel');
like($out, qr/Workers Launched: [12]/, 'by workers');
like($out, qr/read_mediation/, 'through read_mediation');
my @got = $out =~ /^(ids .*)$/mg;
is("@got", 'ids 11,12,13 ids 13 ids 13',
	'the workers read with the session label the session set, as the leader does');

# ---- the end of a failed block ----
$out = attack('mallory', "BEGIN; ALTER ROLE CURRENT_USER PASSWORD 'x'; SELECT 1/0; ROLLBACK; SELECT 'alive';");
like($out, qr/alive/, 'the session survives ROLLBACK of a failed block that changed its role');

is(state_of('s', 'id, secret, lab'), $s_before, 's is as it was');
$node->stop;
done_testing();
