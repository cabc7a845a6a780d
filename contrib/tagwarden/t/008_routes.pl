# Every way to reach the rows of a protected table returns exactly the rows
# the session's labels allow, and none tells a hidden row's value or
# existence, also not through an error.  Writes check the labels of the
# rows they change and of the labels they set.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use TagwardenNode;

my $node = TagwardenNode::new_node('routes', "shared_preload_libraries = 'quorlen_host,tagwarden'\n");
TagwardenNode::add_try_function($node);

# users below, at and above each row's label, and with READ and FULL:
# row 1 is pub:, row 2 sec:, row 3 top:x, row 4 has no label.  A session
# reads up to the lower of its default and minimum write labels and writes
# between its minimum and maximum write labels, so mid and high read rows
# below their labels that they cannot change.
my %users = (
	# user, max read, max write, min write, default and row label, privileges
	low => [ 'pub:', 'pub:', 'pub:', 'pub:', 'NULL' ],
	mid => [ 'sec:', 'sec:', 'sec:', 'sec:', 'NULL' ],
	high => [ 'top:x', 'top:x', 'top:x', 'top:x', 'NULL' ],
	reader => [ 'pub:', 'pub:', 'pub:', 'pub:', "'READ'" ],
	full => [ 'pub:', 'pub:', 'pub:', 'pub:', "'FULL'" ],
);
# the rows each may read and, of those, change
my %reads = (low => '1', mid => '1,2', high => '1,2,3', reader => '1,2,3,4', full => '1,2,3,4');
my %writes = (low => '1', mid => '2', high => '3', reader => '1', full => '1,2,3,4');
# the labels each may give a new row (10 pub:, 20 sec:, 30 top:x)
my %inserts = (low => '10', mid => '20', high => '30', reader => '10', full => '10,20,30,NULL');
my %row_label = (low => 10, mid => 20, high => 30, reader => 10, full => 10);

my $setup = <<'SQL';
SET ROLE tw_secadmin;
SELECT tagwarden.CreatePolicyMac('rp', 'lab', false);
SELECT tagwarden.CreateLevel('rp', 'pub', 1::int2), tagwarden.CreateLevel('rp', 'sec', 2::int2),
       tagwarden.CreateLevel('rp', 'top', 3::int2);
SELECT tagwarden.CreateCompartment('rp', 'x', 1::int2);
SELECT tagwarden.CreateLabel('rp', 'pub:', 10), tagwarden.CreateLabel('rp', 'sec:', 20),
       tagwarden.CreateLabel('rp', 'top:x', 30);
RESET ROLE;
CREATE TABLE docs (id int PRIMARY KEY, body text, lab int);
INSERT INTO docs VALUES (1, 'b1', 10), (2, 'b2', 20), (3, 'b3', 30), (4, 'b4', NULL);
CREATE INDEX ON docs (lab);
CREATE TABLE sink (id int);
CREATE VIEW v_plain AS SELECT * FROM docs;
CREATE VIEW v_sb WITH (security_barrier) AS SELECT * FROM docs WHERE id > 0;
CREATE VIEW v_wco AS SELECT * FROM docs WHERE id > 0 WITH CHECK OPTION;
CREATE FUNCTION f_srf() RETURNS SETOF docs LANGUAGE sql STABLE AS 'SELECT * FROM docs';
CREATE FUNCTION f_sql() RETURNS text LANGUAGE sql STABLE
  AS $$SELECT coalesce(string_agg(id::text, ',' ORDER BY id), '') FROM docs$$;
CREATE FUNCTION f_plpgsql() RETURNS text LANGUAGE plpgsql AS $$
DECLARE r text;
BEGIN
  SELECT coalesce(string_agg(id::text, ',' ORDER BY id), '') INTO r FROM docs;
  RETURN r;
END $$;
CREATE FUNCTION f_definer() RETURNS text LANGUAGE plpgsql SECURITY DEFINER AS $$
DECLARE r text;
BEGIN
  SELECT coalesce(string_agg(id::text, ',' ORDER BY id), '') INTO r FROM docs;
  RETURN r;
END $$;
-- leaks every argument it sees, and is cheap enough to run first
CREATE FUNCTION leak(text) RETURNS boolean LANGUAGE plpgsql COST 0.0001 AS $$
BEGIN
  RAISE NOTICE 'saw %', $1;
  RETURN true;
END $$;
-- runs a statement and undoes it: its first value, or its error
CREATE FUNCTION tw_dry(sql text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE r text;
BEGIN
  BEGIN
    EXECUTE sql INTO r;
    RAISE EXCEPTION USING ERRCODE = 'TW000', MESSAGE = coalesce(r, '(null)');
  EXCEPTION
    WHEN SQLSTATE 'TW000' THEN RETURN SQLERRM;
    WHEN OTHERS THEN RETURN SQLSTATE || ': ' || SQLERRM;
  END;
END $$;
GRANT ALL ON docs, sink, v_plain, v_sb, v_wco TO PUBLIC;
SQL
for my $u (sort keys %users)
{
	my ($max_read, $max_write, $min_write, $def, $privs) = @{ $users{$u} };
	$setup .= "CREATE ROLE $u;\nSET ROLE tw_secadmin;\n"
	  . "SELECT tagwarden.SetUserLabels('rp', '$u', '$max_read', '$max_write', '$min_write', '$def', '$def');\n"
	  . "SELECT tagwarden.SetUserPrivs('rp', '$u', $privs);\nRESET ROLE;\n";
}
$setup .= "SET ROLE tw_secadmin;\nSELECT tagwarden.ApplyPolicy('rp', 'public', 'docs');\n";
$node->safe_psql('postgres', $setup);

sub as_user
{
	my ($u, $sql) = @_;
	return $node->safe_psql('postgres', "SET SESSION AUTHORIZATION $u;\n$sql");
}

sub ids { my ($from) = @_; "SELECT coalesce(string_agg(id::text, ',' ORDER BY id), '') FROM $from" }

sub members { my ($list) = @_; map { $_ => 1 } split /,/, $list }

# ---- reads: each route prints the ids it reached ----
my @read_routes = (
	[ 'SELECT', ids('docs') ],
	[ 'sub-query in WHERE', ids('generate_series(1, 4) id WHERE EXISTS (SELECT 1 FROM docs d WHERE d.id = id.id)') ],
	[ 'scalar sub-query', 'SELECT (' . ids('docs') . ')' ],
	[ 'LATERAL', ids('generate_series(1, 4) g, LATERAL (SELECT id FROM docs d WHERE d.id = g) x') ],
	[ 'self join', ids('docs d JOIN docs e USING (id)') ],
	[ 'CTE', 'WITH c AS MATERIALIZED (SELECT * FROM docs) ' . ids('c') ],
	[ 'UNION', ids('(SELECT id FROM docs UNION SELECT id FROM docs WHERE lab IS NULL) u') ],
	[ 'plain view', ids('v_plain') ],
	[ 'security barrier view', ids('v_sb') ],
	[ 'view with check option', ids('v_wco') ],
	[ 'inlined SQL function', ids('f_srf()') ],
	[ 'SQL function', 'SELECT f_sql()' ],
	[ 'PL/pgSQL', 'SELECT f_plpgsql()' ],
	[ 'SECURITY DEFINER', 'SELECT f_definer()' ],
	[ 'FOR UPDATE', 'SELECT coalesce(string_agg(id::text, \',\'), \'\') FROM '
		  . '(SELECT id FROM docs ORDER BY id FOR UPDATE) x' ],
	[ 'cursor', "BEGIN;\nDECLARE c CURSOR FOR " . ids('docs') . ";\nFETCH ALL c;\nCOMMIT;" ],
	[ 'prepared, custom and generic plans',
		"PREPARE p(int) AS " . ids('docs WHERE id > $1') . ";\nEXECUTE p(0);\n"
		  . "SET plan_cache_mode = force_generic_plan;\nEXECUTE p(0);\nEXECUTE p(0);" ],
	[ 'INSERT ... SELECT', 'WITH i AS (INSERT INTO sink SELECT id FROM docs RETURNING id) ' . ids('i') ],
	[ 'MERGE source', "BEGIN;\nMERGE INTO sink s USING docs d ON s.id = d.id * 100 "
		  . "WHEN NOT MATCHED THEN INSERT VALUES (d.id * 100);\n"
		  . "SELECT coalesce(string_agg((id / 100)::text, ',' ORDER BY id), '') FROM sink WHERE id >= 100;\n"
		  . "ROLLBACK;" ],
	[ 'aggregate over all rows', "SELECT string_agg(x::text, ',') FROM "
		  . "(SELECT generate_series(1, count(*)::int) x FROM docs) c" ],
);
for my $u (sort keys %users)
{
	for my $route (@read_routes)
	{
		my ($name, $sql) = @$route;
		my $want = $reads{$u};
		$want = join("\n", ($want) x 3) if $name =~ /^prepared/;
		$want = join(',', 1 .. scalar(split /,/, $want)) if $name =~ /^aggregate/;
		is(as_user($u, $sql), $want, "$u reads through $name");
	}
}

# ---- no route shows a hidden row's value ----
my @leaks = (
	[ 'table', 'SELECT count(*) FROM docs WHERE leak(body)' ],
	[ 'plain view', 'SELECT count(*) FROM v_plain WHERE leak(body)' ],
	[ 'security barrier view', 'SELECT count(*) FROM v_sb WHERE leak(body)' ],
	[ 'join', 'SELECT count(*) FROM docs d JOIN generate_series(1, 4) g ON g = d.id WHERE leak(d.body)' ],
	[ 'UPDATE', 'BEGIN; UPDATE docs SET body = body WHERE leak(body) AND id = 1; ROLLBACK;' ],
	[ 'DELETE', 'BEGIN; DELETE FROM docs WHERE leak(body) AND id = 99; ROLLBACK;' ],
);
for my $u (sort keys %users)
{
	my %readable = members($reads{$u});
	for my $leak (@leaks)
	{
		my ($name, $sql) = @$leak;
		my ($ret, $out, $err) = $node->psql('postgres', "SET SESSION AUTHORIZATION $u;\n$sql");
		my @saw = sort map { /saw b(\d)/ ? $1 : () } split /\n/, $err;
		my @bad = grep { !$readable{$_} } @saw;
		is("@bad", '', "$u: a leaky function in WHERE over $name sees no hidden row");
		is("@saw", join(' ', sort keys %readable), "$u: and sees every readable row of the table")
		  if $name eq 'table';
	}
	# an error a condition raises for a hidden row would tell that it exists
	my $div = as_user($u, "SELECT tw_try('SELECT count(*) FROM docs WHERE 10 / (id - 3) <> 0')");
	my $n = scalar(split /,/, $reads{$u});
	is($div, $readable{3} ? '22012: division by zero' : $n,
		"$u: a failing condition fails only on a readable row");
}

# ---- writes, row by row: a hidden row is as absent as row 99 ----
my $write_error = '42601: unauthorized write access for policy rp';
my @write_routes = (
	# name, statement for row N (R: the session's row label), whether a
	# hidden row raises (ON CONFLICT)
	[ 'UPDATE', 'UPDATE docs SET body = body WHERE id = N RETURNING id' ],
	[ 'UPDATE of the label to itself', 'UPDATE docs SET lab = lab WHERE id = N RETURNING id' ],
	[ 'DELETE', 'DELETE FROM docs WHERE id = N RETURNING id' ],
	[ 'data-modifying CTE', 'WITH u AS (UPDATE docs SET body = body WHERE id = N RETURNING id) SELECT id FROM u' ],
	[ 'UPDATE through a view with check option', 'UPDATE v_wco SET body = body WHERE id = N RETURNING id' ],
	[ 'DELETE through a security barrier view', 'DELETE FROM v_sb WHERE id = N RETURNING id' ],
	[ 'UPDATE ... FROM', 'UPDATE docs SET body = d2.body FROM docs d2 WHERE docs.id = N AND d2.id = N RETURNING docs.id' ],
	[ 'ON CONFLICT DO UPDATE',
		"INSERT INTO docs VALUES (N, 'x', R) ON CONFLICT (id) DO UPDATE SET body = excluded.body RETURNING id",
		1 ],
);
for my $u (sort keys %users)
{
	my %readable = members($reads{$u});
	my %writable = members($writes{$u});
	my $sql = '';
	my @want;
	for my $route (@write_routes)
	{
		my ($name, $statement, $conflict) = @$route;
		for my $n (1, 2, 3, 4, 99)
		{
			my $s = $statement =~ s/\bN\b/$n/gr =~ s/\bR\b/$row_label{$u}/gr;
			$sql .= "SELECT tw_dry(\$q\$$s\$q\$);\n";
			my $want = $writable{$n} ? $n : $readable{$n} ? $write_error : '(null)';
			# the unique key finds a hidden row; it is never changed
			$want = $n if $conflict && $n == 99;
			$want = $write_error if $conflict && $n != 99 && !$readable{$n};
			push @want, [ "$u: $name of row $n", $want ];
		}
	}
	my @got = split /\n/, as_user($u, $sql);
	is($got[$_], $want[$_][1], $want[$_][0]) for 0 .. $#want;
}

# ---- whole-table writes: every readable row must be writable ----
for my $u (sort keys %users)
{
	my $ok = $reads{$u} eq $writes{$u};
	my @cases = (
		[ 'UPDATE of every label to itself',
			'WITH u AS (UPDATE docs SET lab = lab RETURNING id) ' . ids('u') ],
		[ 'DELETE of every row', 'WITH u AS (DELETE FROM docs RETURNING id) ' . ids('u') ],
	);
	for my $case (@cases)
	{
		my ($name, $s) = @$case;
		is(as_user($u, "SELECT tw_dry(\$q\$$s\$q\$)"), $ok ? $writes{$u} : $write_error, "$u: $name");
	}
	is(as_user($u, "SELECT tw_try('SELECT count(*) FROM docs')"), scalar(split /,/, $reads{$u}),
		"$u: the table is unchanged");
}

# ---- labels of new and changed rows ----
my $insert_error = '42601: label insert check failed due to invalid new label';
my $update_error = '42601: label update check failed';
for my $u (sort keys %users)
{
	my %allowed = members($inserts{$u});
	my $sql = '';
	my @want;
	for my $label (10, 20, 30, 'NULL')
	{
		my $ok = $allowed{$label};
		my $shown = $label eq 'NULL' ? '(null)' : $label;
		for my $route (
			[ 'INSERT', "INSERT INTO docs VALUES (100, 'n', L) RETURNING lab" ],
			[ 'INSERT ... SELECT', "INSERT INTO docs SELECT 100, 'n', L RETURNING lab" ],
			[ 'INSERT through a view', "INSERT INTO v_wco VALUES (100, 'n', L) RETURNING lab" ],
			[ 'INSERT in a CTE', "WITH i AS (INSERT INTO docs VALUES (100, 'n', L) RETURNING lab) SELECT lab FROM i" ],
			[ 'ON CONFLICT DO UPDATE, new row', "INSERT INTO docs VALUES (100, 'n', L) ON CONFLICT (id) DO UPDATE SET body = 'u' RETURNING lab" ])
		{
			my ($name, $statement) = @$route;
			my $s = $statement =~ s/\bL\b/$label/gr;
			$sql .= "SELECT tw_dry(\$q\$$s\$q\$);\n";
			push @want, [ "$u: $name with label $label", $ok ? $shown : $insert_error ];
		}
		# row 1 is pub: (10): it must be writable, and only FULL changes
		# a row's level
		my %writable = members($writes{$u});
		my $change = !$writable{1} ? $write_error
		  : ($label eq '10' || $u eq 'full') ? $shown : $update_error;
		for my $route (
			[ 'UPDATE of the label', 'UPDATE docs SET lab = L WHERE id = 1 RETURNING lab' ],
			[ 'ON CONFLICT DO UPDATE of the label', "INSERT INTO docs VALUES (1, 'n', $row_label{$u}) ON CONFLICT (id) DO UPDATE SET lab = L RETURNING lab" ])
		{
			my ($name, $statement) = @$route;
			my $s = $statement =~ s/\bL\b/$label/gr;
			$sql .= "SELECT tw_dry(\$q\$$s\$q\$);\n";
			push @want, [ "$u: $name of row 1 to $label", $change ];
		}
	}
	$sql .= "SELECT tw_dry(\$q\$INSERT INTO docs (id, body) VALUES (100, 'n') RETURNING lab\$q\$);\n";
	push @want, [ "$u: a new row gets the session's row label", $row_label{$u} ];
	$sql .= "SELECT tw_dry(\$q\$MERGE INTO docs d USING (SELECT 100 AS id) s ON d.id = s.id "
	  . "WHEN NOT MATCHED THEN INSERT (id) VALUES (s.id)\$q\$);\n";
	push @want, [ "$u: MERGE into a protected table is refused",
		'0A000: MERGE is not supported on table "docs" protected by a label policy' ];
	my @got = split /\n/, as_user($u, $sql);
	is($got[$_], $want[$_][1], $want[$_][0]) for 0 .. $#want;
}

# ---- what the rewriter adds ----
my @plans = (
	# user, whether read_mediation appears, whether the id bounds appear
	[ 'low', 1, 1 ], [ 'reader', 1, 0 ], [ 'full', 1, 0 ],
);
for my $case (@plans)
{
	my ($u, $mediation, $bounds) = @$case;
	my $plan = as_user($u, 'EXPLAIN (COSTS OFF) SELECT id FROM docs WHERE id = 1');
	is($plan =~ /read_mediation/ ? 1 : 0, $mediation, "$u: the plan reads through read_mediation");
	is($plan =~ /policy_read_max_label_id/ ? 1 : 0, $bounds, "$u: the plan bounds the label ids");
}

# ---- plans cached across a change of the policy ----
my $low = $node->background_psql('postgres', on_error_stop => 0);
$low->query_safe('SET SESSION AUTHORIZATION low');
$low->query_safe('SET plan_cache_mode = force_generic_plan');
$low->query_safe('PREPARE g AS ' . ids('docs'));
my @steps = (
	[ 'before', undef, '1' ],
	[ 'disabled', "DisablePolicy('rp')", '1,2,3,4' ],
	[ 'enabled again', "EnablePolicy('rp')", '1' ],
	[ 'removed', "RemovePolicy('rp', 'public', 'docs', false)", '1,2,3,4' ],
	[ 'applied again', "ApplyPolicy('rp', 'public', 'docs')", '1' ],
);
for my $step (@steps)
{
	my ($name, $call, $want) = @$step;
	$node->safe_psql('postgres', "SET ROLE tw_secadmin; SELECT tagwarden.$call;") if $call;
	is($low->query_safe('EXECUTE g'), $want, "a generic plan $name");
	is($low->query_safe('SELECT f_plpgsql()'), $want, "a PL/pgSQL plan $name");
}
$low->quit;

# ---- a protected table without its label column is refused ----
$node->safe_psql('postgres', <<'SQL');
CREATE TABLE lost (id int);
ALTER TABLE lost OWNER TO tw_secadmin;
SET ROLE tw_secadmin;
SELECT tagwarden.ApplyPolicy('rp', 'public', 'lost');
-- only the administrator may drop the label column
ALTER TABLE lost DROP COLUMN lab;
SQL
for my $u ('low', 'full')
{
	is(as_user($u, "SELECT tw_try('SELECT count(*) FROM lost')"),
		'42703: policy column "lab" of relation "lost" doesnot exist', "$u: a table without its label column");
}

$node->stop;
done_testing();
