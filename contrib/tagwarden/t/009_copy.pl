# COPY of a protected table: exported rows and labels are exactly those of
# the equivalent SELECT, imported rows pass exactly the checks of the
# equivalent INSERT; hostile label texts are refused; and the DROP guards.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use TagwardenNode;

my $node = TagwardenNode::new_node('copy', "shared_preload_libraries = 'quorlen_host,tagwarden'\n");
TagwardenNode::add_try_function($node);
TagwardenNode::add_dry_function($node);
my $dir = $node->basedir;

my %users = (
	# user, max read, max write, min write, default and row label, privileges
	low => [ 'pub:', 'pub:', 'pub:', 'pub:', 'NULL' ],
	mid => [ 'sec:', 'sec:', 'sec:', 'sec:', 'NULL' ],
	full => [ 'pub:', 'pub:', 'pub:', 'pub:', "'FULL'" ],
);
my $setup = <<'SQL';
SET ROLE tw_secadmin;
SELECT tagwarden.CreatePolicyMac('cp', 'lab', false);
SELECT tagwarden.CreateLevel('cp', 'pub', 1::int2), tagwarden.CreateLevel('cp', 'sec', 2::int2),
       tagwarden.CreateLevel('cp', 'top', 3::int2), tagwarden.CreateLevel('cp', 'q', 4::int2);
SELECT tagwarden.CreateCompartment('cp', 'x', 1::int2);
-- a short label text with a long id
SELECT tagwarden.CreateLabel('cp', 'pub:', 10), tagwarden.CreateLabel('cp', 'sec:', 20),
       tagwarden.CreateLabel('cp', 'top:x', 30), tagwarden.CreateLabel('cp', 'q:', 12345678);
RESET ROLE;
CREATE TABLE docs (id int, body text, lab int);
INSERT INTO docs VALUES (1, 'b1', 10), (2, 'b2', 20), (3, 'b3', 30);
CREATE TABLE nulls (id int, lab int);
INSERT INTO nulls VALUES (1, NULL);
CREATE TABLE plain (id int, body text);
CREATE TABLE sink (id int, body text, lab text);
GRANT ALL ON docs, nulls, plain, sink TO PUBLIC;

-- the row count a statement reports
CREATE FUNCTION tw_count(sql text) RETURNS bigint LANGUAGE plpgsql AS $$
DECLARE n bigint;
BEGIN
  EXECUTE sql;
  GET DIAGNOSTICS n = ROW_COUNT;
  RETURN n;
END $$;
SQL
for my $u (sort keys %users)
{
	my ($max_read, $max_write, $min_write, $def, $privs) = @{ $users{$u} };
	$setup .= "CREATE ROLE $u;\nSET ROLE tw_secadmin;\n"
	  . "SELECT tagwarden.SetUserLabels('cp', '$u', '$max_read', '$max_write', '$min_write', '$def', '$def');\n"
	  . "SELECT tagwarden.SetUserPrivs('cp', '$u', $privs);\nRESET ROLE;\nGRANT pg_read_server_files, pg_write_server_files TO $u;\n";
}
$setup .= "SET ROLE tw_secadmin;\nSELECT tagwarden.ApplyPolicy('cp', 'public', 'docs'), "
  . "tagwarden.ApplyPolicy('cp', 'public', 'nulls');\n";
$node->safe_psql('postgres', $setup);

sub as_user
{
	my ($u, $sql) = @_;
	return $node->safe_psql('postgres', "SET SESSION AUTHORIZATION $u;\n$sql");
}

# the error of a statement that cannot run inside a function, as SQLSTATE: message
sub error_as
{
	my ($u, $sql) = @_;
	my ($ret, $out, $err) = $node->psql('postgres',
		"\\set VERBOSITY verbose\nSET SESSION AUTHORIZATION $u;\n$sql");
	return $err =~ /ERROR:  ([0-9A-Z]{5}: [^\n]*)/ ? $1 : "no error: $out";
}

sub try_as
{
	my ($u, @sqls) = @_;
	my $args = join(', ', map { "'" . s/'/''/gr . "'" } @sqls);
	return as_user($u, "SELECT tw_dry($args)");
}

my %reads = (low => '1', mid => '1,2', full => '1,2,3');

# ---- COPY TO: the rows and labels of the equivalent SELECT ----
my @exports = (
	# name, COPY options, the equivalent query
	[ 'label ids', '', 'SELECT id, body, lab FROM docs' ],
	[ 'label text', '(label)', 'SELECT id, body, tagwarden.label_to_char(lab) FROM docs' ],
	[ 'label text, option in capitals', '(LABEL)', 'SELECT id, body, tagwarden.label_to_char(lab) FROM docs' ],
	[ 'label text as CSV', '(format csv, label)', 'SELECT id, body, tagwarden.label_to_char(lab) FROM docs',
		'(format csv)' ],
	[ 'no label column', '(nolabel)', 'SELECT id, body FROM docs' ],
	[ 'column list with the label', '(id, lab) TO STDOUT (label)', 'SELECT id, tagwarden.label_to_char(lab) FROM docs' ],
);
for my $u (sort keys %users)
{
	for my $e (@exports)
	{
		my ($name, $opts, $query, $qopts) = @$e;
		my $copy = $opts =~ /^\(id/ ? "COPY docs $opts" : "COPY docs TO STDOUT $opts";
		my $got = as_user($u, $copy);
		my $want = as_user($u, "COPY ($query ORDER BY id) TO STDOUT " . ($qopts // ''));
		is($got, $want, "$u: COPY TO with $name gives the rows of the SELECT");
		is(join(',', map { (split /[\t,]/)[0] } split /\n/, $got), $reads{$u},
			"$u: COPY TO with $name gives exactly the readable rows");
	}
	is(as_user($u, "SELECT tw_count('COPY docs TO ''$dir/count.out''')"),
		scalar(split /,/, $reads{$u}), "$u: the COPY count is that of the rows written");

	# binary: the label text goes out through the text type's send function
	is(try_as($u, "COPY docs TO '$dir/$u.bin' (format binary, label)",
			"COPY sink FROM '$dir/$u.bin' (format binary)",
			"SELECT string_agg(id || ' ' || lab, ',' ORDER BY id) FROM sink"),
		as_user($u, "SELECT string_agg(id || ' ' || tagwarden.label_to_char(lab), ',' ORDER BY id) FROM docs"),
		"$u: binary COPY TO with labels as text");
}
is(error_as('full', 'COPY nulls TO STDOUT (label)'), '42601: label id can not be null',
	'COPY TO with labels as text refuses a row without a label');
is(as_user('full', 'COPY nulls TO STDOUT'), "1\t\\N", 'COPY TO with label ids writes a missing label as NULL');

# ---- options ----
my @options = (
	[ 'COPY docs TO STDOUT (label, nolabel)', '42601: conflicting or redundant options' ],
	[ 'COPY docs TO STDOUT (label, label)', '42601: conflicting or redundant options' ],
	[ 'COPY docs FROM STDIN (NoLabel, nolabel)', '42601: conflicting or redundant options' ],
	# not the module's COPY: the server's own option check sees them
	[ 'COPY plain TO STDOUT (label)', '42601: option "label" not recognized' ],
	[ 'COPY (SELECT 1) TO STDOUT (nolabel)', '42601: option "nolabel" not recognized' ],
);
for my $o (@options)
{
	is(error_as('full', $o->[0]), $o->[1], "options: $o->[0]");
}

# ---- COPY FROM: the checks and rows of the equivalent INSERT ----
my $new_rows = "SELECT coalesce(string_agg(id || ':' || coalesce(lab::text, 'null'), ',' ORDER BY id), 'none') "
  . "FROM docs WHERE id >= 100";
sub input_file { return TagwardenNode::input_file($node, @_); }
for my $u (sort keys %users)
{
	for my $label ('pub:', 'sec:', 'top:x', 'q:')
	{
		my $path = input_file("100\tnew\t$label\n");
		my $insert = "INSERT INTO docs VALUES (100, 'new', tagwarden.char_to_label('cp', '$label'))";
		is(try_as($u, "COPY docs FROM '$path'", $new_rows), try_as($u, $insert, $new_rows),
			"$u: COPY FROM of a row labelled $label does what the INSERT does");
		is(try_as($u, "COPY docs FROM '$path' (label)", $new_rows), try_as($u, $insert, $new_rows),
			"$u: and so with the label option");
	}
	my $default = try_as($u, "INSERT INTO docs (id, body) VALUES (100, 'new')", $new_rows);
	like($default, qr/^100:\d+$/, "$u: a row without a label gets the session's row label");
	for my $input ("100\tnew\n", "100\tnew\tsec:\n")
	{
		my $path = input_file($input);
		is(try_as($u, "COPY docs FROM '$path' (nolabel)", $new_rows), $default,
			"$u: COPY FROM without the label column gives the session's row label");
	}
}
is(try_as('full', "COPY docs FROM '" . input_file("100\tnew\tq:\n") . "'", $new_rows), '100:12345678',
	'a label id longer than its text is stored whole');

# hostile label texts: refused as char_to_label refuses them, nothing stored
my @hostile = ('10', 'nosuch:', "pub:'); DROP TABLE docs; --", 'pub:x,x,x', ':', 'x' x 5000, 'pub: ');
for my $text (@hostile)
{
	my $path = input_file("100\tnew\t$text\n");
	my $q = $text =~ s/'/''/gr;
	my $want = try_as('full', "SELECT tagwarden.char_to_label('cp', '$q')");
	like($want, qr/^[0-9A-Z]{5}: /, "char_to_label refuses " . substr($text, 0, 20));
	is(try_as('full', "COPY docs FROM '$path'", $new_rows), $want,
		'COPY FROM refuses ' . substr($text, 0, 20) . ' with the same error');
}
is(try_as('full', "COPY docs FROM '" . input_file("100\tnew\t\\N\n") . "'", $new_rows),
	'42601: label id can not be null', 'COPY FROM refuses a NULL label');

# ---- binary COPY FROM: the label column holds label text there too ----
my $b = 0;
sub binary_file
{
	my ($select) = @_;
	my $path = "$dir/in" . $b++ . '.bin';
	$node->safe_psql('postgres', "COPY ($select) TO '$path' (format binary)");
	return $path;
}
for my $u (sort keys %users)
{
	for my $label ('pub:', 'sec:', 'top:x', 'q:')
	{
		my $path = binary_file("SELECT 100, 'new'::text, '$label'::text");
		my $insert = "INSERT INTO docs VALUES (100, 'new', tagwarden.char_to_label('cp', '$label'))";
		is(try_as($u, "COPY docs FROM '$path' (format binary)", $new_rows), try_as($u, $insert, $new_rows),
			"$u: binary COPY FROM of a row labelled $label does what the INSERT does");
	}
	is(try_as($u, "COPY docs FROM '" . binary_file("SELECT 100, 'new'::text") . "' (format binary, nolabel)",
			$new_rows),
		try_as($u, "INSERT INTO docs (id, body) VALUES (100, 'new')", $new_rows),
		"$u: binary COPY FROM without the label column gives the session's row label");
}
is(try_as('full', "COPY docs TO '$dir/round.bin' (format binary, label)",
		"COPY docs FROM '$dir/round.bin' (format binary)",
		"SELECT string_agg(id || ':' || lab, ',' ORDER BY id) FROM docs"),
	'1:10,1:10,2:20,2:20,3:30,3:30', 'binary COPY TO with labels as text reads back with the same labels');
for my $text (@hostile)
{
	my $q = $text =~ s/'/''/gr;
	is(try_as('full', "COPY docs FROM '" . binary_file("SELECT 100, 'new'::text, '$q'::text") . "' (format binary)",
			$new_rows),
		try_as('full', "SELECT tagwarden.char_to_label('cp', '$q')"),
		'binary COPY FROM refuses ' . substr($text, 0, 20) . ' as char_to_label does');
}
my @binary_bad = (
	# the label field, the error
	[ 'NULL::text', '42601: label id can not be null' ],
	# a label id in the binary form of int4 is no label text
	[ '10', '22021: invalid byte sequence for encoding "UTF8": 0x00' ],
);
for my $bad (@binary_bad)
{
	is(try_as('full', "COPY docs FROM '" . binary_file("SELECT 100, 'new'::text, $bad->[0]") . "' (format binary)",
			$new_rows),
		$bad->[1], "binary COPY FROM refuses a label field $bad->[0]");
}
is(as_user('full', 'SELECT count(*) FROM docs'), '3', 'no COPY left a row behind');

# ---- DROP guards ----
$node->safe_psql('postgres', 'CREATE ROLE plainrole; CREATE ROLE nocreate;');
my @drops = (
	# user, statement, result
	[ 'postgres', 'DROP TABLE docs', '55006: current table cannot be dropped, because mac policy has applied' ],
	[ 'postgres', 'DROP TABLE plain, docs', '55006: current table cannot be dropped, because mac policy has applied' ],
	[ 'postgres', 'DROP TABLE IF EXISTS nosuch, plain', '(null)' ],
	[ 'postgres', 'DROP EXTENSION tagwarden', '55006: extension tagwarden cannot be dropped, because mac policy has applied' ],
	[ 'postgres', 'DROP ROLE low', '55006: current user cannot be dropped, because mac policy has applied' ],
	[ 'postgres', 'DROP ROLE plainrole, mid', '55006: current user cannot be dropped, because mac policy has applied' ],
	[ 'postgres', 'DROP ROLE CURRENT_USER', '22023: cannot use special role specifier in DROP ROLE' ],
	[ 'postgres', 'DROP ROLE nosuch', '42704: role "nosuch" does not exist' ],
	[ 'postgres', 'DROP ROLE IF EXISTS nosuch, plainrole', '(null)' ],
	[ 'nocreate', 'DROP ROLE plainrole', '42501: permission denied to drop role' ],
	# TRUNCATE takes no notice of labels: FULL privilege on the policy only
	[ 'full', 'TRUNCATE docs', '(null)' ],
	[ 'low', 'TRUNCATE docs', '42501: current table cannot be truncated, because mac policy has applied' ],
	[ 'mid', 'TRUNCATE plain, docs', '42501: current table cannot be truncated, because mac policy has applied' ],
	[ 'low', 'TRUNCATE plain', '(null)' ],
);
for my $d (@drops)
{
	my ($u, $sql, $want) = @$d;
	my $who = $u eq 'postgres' ? '' : "SET SESSION AUTHORIZATION $u;\n";
	is($node->safe_psql('postgres', "${who}SELECT tw_dry('$sql')"), $want, "$u: $sql");
}
is($node->safe_psql('postgres', "SELECT to_regclass('plain') IS NOT NULL AND to_regclass('docs') IS NOT NULL"),
	't', 'a refused DROP TABLE dropped nothing');
my ($ret, $out, $err) = $node->psql('postgres', 'DROP ROLE IF EXISTS nosuch');
like($err, qr/role "nosuch" does not exist, skipping/, 'DROP ROLE IF EXISTS of a missing role notices it');

done_testing();
