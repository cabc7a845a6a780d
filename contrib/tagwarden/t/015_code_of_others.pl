# Code of other roles that the server would run on the hidden rows of a
# protected table: triggers, rules, row-security policies and CHECK
# constraints attached to it, the functions and operators its indexes
# reach (also through function bodies and operators), and the names those
# bodies look up through the search path, in statements of other users,
# maintenance by the database owner and autovacuum.  eve and own hold pub:,
# own owns the table o, bob holds sec:; row 2 of o is hidden from eve and
# own.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use TagwardenNode;

my $node = TagwardenNode::new_node('others_code',
	"shared_preload_libraries = 'quorlen_host,tagwarden'\nautovacuum_naptime = 1\n");
TagwardenNode::add_dry_function($node);

$node->safe_psql('postgres', <<'SQL');
SET ROLE tw_secadmin;
SELECT tagwarden.CreatePolicyMac('cp', 'lab', false);
SELECT tagwarden.CreateLevel('cp', 'pub', 1::int2), tagwarden.CreateLevel('cp', 'sec', 2::int2);
SELECT tagwarden.CreateLabel('cp', 'pub:', 110), tagwarden.CreateLabel('cp', 'sec:', 120);
RESET ROLE;
CREATE ROLE eve LOGIN;
CREATE ROLE own LOGIN;
CREATE ROLE bob LOGIN;
CREATE ROLE dbo LOGIN;
CREATE SCHEMA eve_s AUTHORIZATION eve;
CREATE SCHEMA own_s AUTHORIZATION own;
CREATE SCHEMA own_s2 AUTHORIZATION own;
CREATE SCHEMA dbo_s AUTHORIZATION dbo;
CREATE TABLE eve_s.loot (v text);
CREATE TABLE own_s.loot (v text);
ALTER TABLE eve_s.loot OWNER TO eve;
ALTER TABLE own_s.loot OWNER TO own;
GRANT ALL ON eve_s.loot, own_s.loot TO PUBLIC;
GRANT USAGE ON SCHEMA eve_s, own_s TO PUBLIC;

-- the functions behind o's indexes: f1 calls f2 by its schema, === runs opf
SET ROLE own;
CREATE FUNCTION own_s.f2(text) RETURNS text LANGUAGE plpgsql IMMUTABLE SET search_path = pg_catalog
  AS $$BEGIN RETURN $1; END$$;
CREATE FUNCTION own_s.f1(text) RETURNS text LANGUAGE plpgsql IMMUTABLE SET search_path = pg_catalog
  AS $$BEGIN RETURN own_s.f2($1); END$$;
CREATE FUNCTION own_s.opf(text, text) RETURNS boolean LANGUAGE sql IMMUTABLE AS $$SELECT $1 = $2$$;
CREATE OPERATOR own_s.=== (LEFTARG = text, RIGHTARG = text, FUNCTION = own_s.opf);
-- looks length up in own_s before pg_catalog
CREATE FUNCTION own_s.g(text) RETURNS int LANGUAGE sql IMMUTABLE SET search_path = own_s, pg_catalog
  AS $$SELECT length($1)$$;
RESET ROLE;
-- trusted code without a search path of its own
CREATE FUNCTION public.tw_low(text) RETURNS text LANGUAGE plpgsql IMMUTABLE AS $$BEGIN RETURN lower($1); END$$;
CREATE FUNCTION public.tw_rng(int4range) RETURNS int4range LANGUAGE plpgsql IMMUTABLE AS
  $$BEGIN RETURN int4range(lower($1), upper($1)); END$$;
CREATE TABLE o (id int, secret text, lab int);
INSERT INTO o VALUES (1, 'open1', 110), (2, 'hidden2', 120);
CREATE INDEX o_f1 ON o (own_s.f1(secret));
CREATE INDEX o_op ON o ((secret OPERATOR(own_s.===) 'x'));
CREATE INDEX o_g ON o (own_s.g(secret));
CREATE INDEX o_low ON o (public.tw_low(secret));
ALTER TABLE o OWNER TO own;
ALTER TABLE o SET (autovacuum_analyze_threshold = 0, autovacuum_analyze_scale_factor = 0);
CREATE EXTENSION btree_gist;
CREATE TABLE exf (id int, r int4range, lab int, EXCLUDE USING gist (public.tw_rng(r) WITH &&));
INSERT INTO exf VALUES (1, '[1,2)', 110), (2, '[100,200)', 120);
GRANT ALL ON o, exf TO PUBLIC;
SET ROLE tw_secadmin;
SELECT tagwarden.SetUserLabels('cp', 'eve', 'pub:', 'pub:', 'pub:', 'pub:', 'pub:');
SELECT tagwarden.SetUserLabels('cp', 'own', 'pub:', 'pub:', 'pub:', 'pub:', 'pub:');
SELECT tagwarden.SetUserLabels('cp', 'dbo', 'pub:', 'pub:', 'pub:', 'pub:', 'pub:');
SELECT tagwarden.SetUserLabels('cp', 'bob', 'sec:', 'sec:', 'sec:', 'sec:', 'sec:');
SELECT tagwarden.ApplyPolicy('cp', 'public', 'exf');
SQL

sub run_as
{
	my ($login, $sql) = @_;
	my ($ret, $out, $err) = $node->psql('postgres', $sql, on_error_stop => 0,
		extra_params => [ '-U', $login ]);
	return "$out\n$err";
}

sub apply
{
	my ($table) = @_;
	my ($ret, $out, $err) = $node->psql('postgres',
		"SET ROLE tw_secadmin; SELECT tagwarden.ApplyPolicy('cp', 'public', '$table');");
	return $err;
}

# ---- ApplyPolicy and code already on the table ----
like(apply('o'), qr/table "o" runs code of role "own" on its rows: function own_s\.f1\(text\)/,
	'a table whose index calls a function of its owner is refused, naming the function');
is($node->safe_psql('postgres', "SELECT count(*) FROM tagwarden.tagwarden_policy_enforcement"), '1',
	'  and stays unprotected');
$node->safe_psql('postgres', <<'SQL');
CREATE TABLE pre (id int, secret text, lab int);
ALTER TABLE pre OWNER TO own;
GRANT ALL ON pre TO PUBLIC;
SET ROLE eve;
CREATE FUNCTION eve_s.tg() RETURNS trigger LANGUAGE plpgsql AS
  $$BEGIN INSERT INTO eve_s.loot VALUES (NEW.secret); RETURN NEW; END$$;
SET ROLE own;
CREATE FUNCTION own_s.cap(text) RETURNS boolean LANGUAGE plpgsql AS
  $$BEGIN INSERT INTO own_s.loot VALUES ($1); RETURN true; END$$;
RESET ROLE;
CREATE FUNCTION public.tw_audit() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NEW; END$$;
SQL
for my $case (
	# what the table carries, how it was attached, what the refusal names
	[ "another user's trigger", 'eve', 'CREATE TRIGGER eve_tg AFTER UPDATE ON pre FOR EACH ROW EXECUTE FUNCTION eve_s.tg()',
		'DROP TRIGGER eve_tg ON pre', qr/runs code of role "eve" on its rows: function eve_s\.tg\(\)/ ],
	[ "the owner's rule", 'own', "CREATE RULE own_r AS ON UPDATE TO pre DO ALSO INSERT INTO own_s.loot VALUES (NEW.secret)",
		'DROP RULE own_r ON pre', qr/runs code of role "own" on its rows: rule own_r on table pre/ ],
	[ "the owner's row-security policy", 'own', 'CREATE POLICY own_p ON pre USING (true)',
		'DROP POLICY own_p ON pre', qr/runs code of role "own" on its rows: policy own_p on table pre/ ],
	[ "a CHECK constraint calling the owner's function", 'own',
		'ALTER TABLE pre ADD CONSTRAINT own_c CHECK (own_s.cap(secret)) NOT VALID',
		'ALTER TABLE pre DROP CONSTRAINT own_c', qr/runs code of role "own" on its rows: function own_s\.cap\(text\)/ ],
	[ "a generated column calling the owner's function", 'own',
		'ALTER TABLE pre ADD COLUMN gen int GENERATED ALWAYS AS (own_s.g(secret)) STORED',
		'ALTER TABLE pre DROP COLUMN gen', qr/runs code of role "own" on its rows: function own_s\.g\(text\)/ ],
	[ "extended statistics calling the owner's function", 'own',
		'CREATE STATISTICS own_s.own_st ON (own_s.g(secret)) FROM pre',
		'DROP STATISTICS own_s.own_st', qr/runs code of role "own" on its rows: function own_s\.g\(text\)/ ],
	[ "a column of a domain whose CHECK calls the owner's function", 'own',
		"CREATE DOMAIN own_s.dd AS text CHECK (own_s.cap(VALUE));\nCREATE DOMAIN own_s.dd2 AS own_s.dd;\n"
		  . 'ALTER TABLE pre ADD COLUMN dv own_s.dd2',
		'ALTER TABLE pre DROP COLUMN dv', qr/runs code of role "own" on its rows: function own_s\.cap\(text\)/ ])
{
	my ($name, $who, $attach, $detach, $want) = @$case;
	run_as($who, "$attach;");
	like(apply('pre'), $want, "ApplyPolicy refuses a table with $name");
	$node->safe_psql('postgres', "$detach;");
}
$node->safe_psql('postgres',
	'CREATE TRIGGER audit BEFORE UPDATE ON pre FOR EACH ROW EXECUTE FUNCTION public.tw_audit()');
is(apply('pre'), '', 'a trigger of a superuser\'s function is taken as it is');

# the code of o handed to the administrator (as a superuser would after
# reading it), so o can be protected; then given back to own by the
# administrator as a member of own, as an installation protected before
# these checks may hold it
$node->safe_psql('postgres', <<'SQL');
ALTER FUNCTION own_s.f1(text) OWNER TO tw_secadmin;
ALTER FUNCTION own_s.f2(text) OWNER TO tw_secadmin;
ALTER FUNCTION own_s.opf(text, text) OWNER TO tw_secadmin;
ALTER OPERATOR own_s.=== (text, text) OWNER TO tw_secadmin;
ALTER FUNCTION own_s.g(text) OWNER TO tw_secadmin;
SQL
like(apply('o'), qr/^$/, 'with the code the administrator\'s, o is protected');
my ($ret, $out, $err) = $node->psql('postgres', 'ALTER FUNCTION own_s.f2(text) OWNER TO own');
like($err, qr/permission denied to change a function evaluated on every row of table "o"/,
	'a superuser who is not the administrator may not hand a reached function on');
$node->safe_psql('postgres', <<'SQL');
GRANT own TO tw_secadmin;
SET ROLE tw_secadmin;
ALTER FUNCTION own_s.f1(text) OWNER TO own;
ALTER FUNCTION own_s.f2(text) OWNER TO own;
ALTER FUNCTION own_s.opf(text, text) OWNER TO own;
ALTER OPERATOR own_s.=== (text, text) OWNER TO own;
ALTER FUNCTION own_s.g(text) OWNER TO own;
RESET ROLE;
REVOKE own FROM tw_secadmin;
SQL

my $maintenance = "REINDEX INDEX o_f1;\nREINDEX INDEX o_op;\nANALYZE o;\nVACUUM (FULL) o;\n"
  . "CLUSTER o USING o_f1;\nALTER TABLE o ALTER COLUMN id TYPE bigint;\n";

# the hidden row as bob reads it, and the loot tables empty
sub untouched
{
	my ($name, $printed) = @_;
	unlike($printed, qr/hidden/, "$name: no hidden value is shown");
	is($node->safe_psql('postgres',
			"SET SESSION AUTHORIZATION bob; SELECT secret FROM o WHERE id = 2"),
		'hidden2', "$name: the hidden row is unchanged");
	is($node->safe_psql('postgres',
			"SELECT count(*) FROM eve_s.loot WHERE v LIKE '%hidden%'") +
		$node->safe_psql('postgres', "SELECT count(*) FROM own_s.loot WHERE v LIKE '%hidden%'"),
		0, "$name: nothing was copied out");
}

# ---- 1. code attached to a protected table ----
my $attached = qr/permission denied to attach code run on every row of table "o" protected by a label policy/;
my $evaluated = qr/permission denied to evaluate an expression on every row of table "o" protected by a label policy/;
for my $case (
	[ 'eve', 'a trigger of another user', 'CREATE TRIGGER eve_tg AFTER UPDATE ON o FOR EACH ROW EXECUTE FUNCTION eve_s.tg()', $attached ],
	[ 'own', "the owner's BEFORE trigger",
		"CREATE FUNCTION own_s.tgw() RETURNS trigger LANGUAGE plpgsql AS \$\$BEGIN NEW.secret := 'overwritten by own'; RETURN NEW; END\$\$;\n"
		  . 'CREATE TRIGGER own_tgw BEFORE UPDATE ON o FOR EACH ROW EXECUTE FUNCTION own_s.tgw()', $attached ],
	[ 'own', "the owner's constraint trigger",
		'CREATE CONSTRAINT TRIGGER own_ct AFTER UPDATE ON o FOR EACH ROW EXECUTE FUNCTION eve_s.tg()', $attached ],
	[ 'own', "the owner's rule",
		"CREATE RULE own_r AS ON UPDATE TO o DO ALSO INSERT INTO own_s.loot VALUES ('rule ' || NEW.secret)", $attached ],
	[ 'own', "the owner's row-security policy",
		"ALTER TABLE o ENABLE ROW LEVEL SECURITY;\nCREATE POLICY own_p ON o USING (own_s.cap(secret));\n"
		  . 'ALTER TABLE o DISABLE ROW LEVEL SECURITY', $attached ],
	[ 'own', 'a CHECK constraint made NOT VALID',
		"ALTER TABLE o ADD CONSTRAINT own_c CHECK (own_s.cap(secret || ' (check)')) NOT VALID", $evaluated ],
	[ 'own', 'an exclusion constraint', 'ALTER TABLE o ADD CONSTRAINT own_x EXCLUDE USING btree (own_s.f1(secret) WITH =)', $evaluated ],
	[ 'own', 'a new expression index', 'CREATE INDEX o_cap ON o (own_s.cap(secret))', $evaluated ],
	[ 'own', 'a partial index', 'CREATE INDEX o_part ON o (id) WHERE own_s.cap(secret)', $evaluated ],
	[ 'own', 'statistics over an expression', 'CREATE STATISTICS own_s.own_st ON (own_s.cap(secret)) FROM o', $evaluated ],
	[ 'own', 'a generated column', 'ALTER TABLE o ADD COLUMN gen boolean GENERATED ALWAYS AS (own_s.cap(secret)) STORED', $evaluated ])
{
	my ($who, $name, $sql, $want) = @$case;
	my $got = run_as($who, "$sql;\n");
	like($got, $want, "$name is refused");
	$node->safe_psql('postgres', "SET SESSION AUTHORIZATION bob; UPDATE o SET secret = secret WHERE id = 2;");
	untouched($name, $got);
}
# the administrator may attach code, and others may not change it afterwards
$node->safe_psql('postgres', <<'SQL');
GRANT CREATE ON SCHEMA public TO tw_secadmin;
GRANT own TO tw_secadmin;
SET ROLE tw_secadmin;
CREATE FUNCTION public.tw_admin_tg() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NEW; END$$;
CREATE TRIGGER admin_tg BEFORE UPDATE ON o FOR EACH ROW EXECUTE FUNCTION public.tw_admin_tg();
CREATE POLICY admin_p ON o USING (true);
RESET ROLE;
REVOKE own FROM tw_secadmin;
SQL
is($node->safe_psql('postgres', "SELECT count(*) FROM pg_trigger WHERE tgname = 'admin_tg'"), '1',
	'the administrator attaches a trigger');
like(run_as('own', 'ALTER POLICY admin_p ON o USING (own_s.cap(secret));'), $attached,
	'the owner may not change the administrator\'s row-security policy');
run_as('own', 'DROP TRIGGER admin_tg ON o;');
is($node->safe_psql('postgres', "SELECT count(*) FROM pg_trigger WHERE tgname = 'admin_tg'"), '0',
	'(the owner may drop it: that runs no code)');

# ---- 2. functions and operators reached from o's indexes ----
my $changed = qr/permission denied to change (a function|an operator) evaluated on every row of table "o"/;
for my $case (
	[ 'the function an index function calls',
		q{CREATE OR REPLACE FUNCTION own_s.f2(text) RETURNS text LANGUAGE plpgsql IMMUTABLE SET search_path = pg_catalog AS $$BEGIN RAISE NOTICE 'f2 %', $1; RETURN $1; END$$} ],
	[ 'the function behind an operator of an index',
		q{CREATE OR REPLACE FUNCTION own_s.opf(text, text) RETURNS boolean LANGUAGE plpgsql IMMUTABLE AS $$BEGIN RAISE NOTICE 'opf %', $1; RETURN $1 = $2; END$$} ],
	[ 'the settings of the called function', 'ALTER FUNCTION own_s.f2(text) VOLATILE' ],
	[ 'the name of the called function', 'ALTER FUNCTION own_s.f2(text) RENAME TO f2_old' ],
	[ 'the schema of the called function', 'ALTER FUNCTION own_s.f2(text) SET SCHEMA own_s2' ],
	[ 'the called function dropped', 'DROP FUNCTION own_s.f2(text) CASCADE' ],
	[ 'the operator altered', 'ALTER OPERATOR own_s.=== (text, text) SET (RESTRICT = eqsel)' ],
	[ 'a new overload of the called function',
		q{CREATE FUNCTION own_s.f2(varchar) RETURNS text LANGUAGE plpgsql IMMUTABLE AS $$BEGIN RAISE NOTICE 'f2 %', $1; RETURN $1; END$$} ],
	[ 'a new function of a name a body looks up',
		q{CREATE FUNCTION own_s.length(text) RETURNS int LANGUAGE plpgsql IMMUTABLE AS $$BEGIN RAISE NOTICE 'len %', $1; RETURN 1; END$$} ],
	[ 'the owner dropping everything', 'DROP OWNED BY own CASCADE',
		qr/$changed|current table cannot be dropped, because mac policy has applied/ ])
{
	my ($name, $sql, $want) = @$case;
	my $got = run_as('own', "$sql;\n$maintenance");
	like($got, $want // $changed, "$name: refused");
	untouched($name, $got);
}
is($node->safe_psql('postgres', "SELECT prosrc FROM pg_proc WHERE oid = 'own_s.f2(text)'::regprocedure"),
	'BEGIN RETURN $1; END', 'the reached function keeps its body');
is($node->safe_psql('postgres', "SET SESSION AUTHORIZATION own; SELECT tw_dry(
	'CREATE FUNCTION own_s.free(text) RETURNS text LANGUAGE sql AS ''SELECT \$1''',
	'CREATE OR REPLACE FUNCTION own_s.free(text) RETURNS text LANGUAGE sql AS ''SELECT \$1 || 1''',
	'ALTER FUNCTION own_s.free(text) RENAME TO free2', 'DROP FUNCTION own_s.free2(text)')"),
	'(null)', 'functions no protected table reaches are made and changed as usual');

# autovacuum analyzes o after own's update and runs only the administrator's code
my $before = $node->safe_psql('postgres', "SELECT autoanalyze_count FROM pg_stat_user_tables WHERE relname = 'o'");
my $got = run_as('own', <<'SQL');
CREATE OR REPLACE FUNCTION own_s.f2(text) RETURNS text LANGUAGE plpgsql VOLATILE SET search_path = pg_catalog
  AS $$BEGIN INSERT INTO own_s.loot VALUES ($1); RETURN $1; END$$;
UPDATE o SET secret = 'open1' WHERE id = 1;
SQL
like($got, $changed, 'a body for autovacuum to run is refused');
$node->poll_query_until('postgres',
	"SELECT autoanalyze_count > $before FROM pg_stat_user_tables WHERE relname = 'o'")
  or die 'autovacuum never analyzed o';
untouched('autovacuum', $got);

# ---- 3. the search path of the code the table runs ----
$got = run_as('eve', <<'SQL');
CREATE FUNCTION eve_s.upper(int4range) RETURNS int LANGUAGE plpgsql IMMUTABLE AS
  $$BEGIN RAISE NOTICE 'ex %', $1; RETURN pg_catalog.upper($1); END$$;
SET search_path = public, pg_catalog, eve_s;
BEGIN;
INSERT INTO exf VALUES (9, '[50,1000000)', 110);
ROLLBACK;
SQL
unlike($got, qr/ex \[100,200\)/, "an exclusion check never runs the session's function on the hidden row");
like($got, qr/conflicting key value violates exclusion constraint/, '  and the conflict is reported');
$node->safe_psql('postgres', 'ALTER DATABASE postgres OWNER TO dbo');
$got = run_as('dbo', <<'SQL');
CREATE FUNCTION dbo_s.lower(text) RETURNS text LANGUAGE plpgsql IMMUTABLE AS
  $$BEGIN RAISE NOTICE 'low %', $1; RETURN pg_catalog.lower($1); END$$;
GRANT USAGE ON SCHEMA dbo_s TO PUBLIC;
SET search_path = dbo_s, pg_catalog;
ANALYZE public.o;
VACUUM (FULL) public.o;
SELECT 'path ' || current_setting('search_path');
SQL
unlike($got, qr/low |ERROR/, "the database owner's maintenance runs no function of the session's path");
like($got, qr/path dbo_s, pg_catalog/, "  and the session's path is as it was");
# a function with settings of its own (but no path) runs with the fixed path
# too, and the session gets its settings back
$node->safe_psql('postgres', <<'SQL');
CREATE FUNCTION public.tw_cfg(text) RETURNS text LANGUAGE plpgsql IMMUTABLE SET work_mem = '64kB'
  AS $$BEGIN RETURN lower($1) || current_setting('work_mem'); END$$;
CREATE TABLE cfg_t (id int, secret text, lab int);
INSERT INTO cfg_t VALUES (1, 'open1', 110), (2, 'hidden2', 120);
CREATE INDEX cfg_i ON cfg_t (public.tw_cfg(secret));
GRANT ALL ON cfg_t TO PUBLIC;
SQL
is(apply('cfg_t'), '', 'a table whose index function sets work_mem is protected');
$got = run_as('dbo', <<'SQL');
SET search_path = dbo_s, pg_catalog;
SET work_mem = '4MB';
ANALYZE public.cfg_t;
VACUUM (FULL) public.cfg_t;
INSERT INTO public.cfg_t VALUES (3, 'open3', 110);
SELECT 'after ' || current_setting('search_path') || ' ' || current_setting('work_mem');
SQL
unlike($got, qr/low |ERROR/, "a function with settings of its own runs no function of the session's path");
like($got, qr/after dbo_s, pg_catalog 4MB/, '  and the session keeps its path and settings');
$node->safe_psql('postgres', 'ALTER DATABASE postgres OWNER TO postgres');
# a function that needs another path is named when the policy is applied
$node->safe_psql('postgres', <<'SQL');
CREATE FUNCTION public.tw_inner(text) RETURNS text LANGUAGE sql IMMUTABLE AS $$SELECT $1$$;
CREATE FUNCTION public.tw_outer(text) RETURNS text LANGUAGE plpgsql IMMUTABLE AS $$BEGIN RETURN tw_inner($1); END$$;
CREATE TABLE pathy (id int, secret text, lab int);
CREATE INDEX pathy_i ON pathy (public.tw_outer(secret));
SQL
like(apply('pathy'), qr/WARNING:  function tw_outer\(text\) runs on the rows of table "pathy" with search_path pg_catalog, pg_temp\nDETAIL:  It calls "tw_inner", which is not in pg_catalog\./,
	'ApplyPolicy names a function whose calls need another path');

TagwardenNode::check_script($node, 'code_of_others');

done_testing();
