# BEFORE ROW triggers that change the label of a row after its label was
# checked: the row passes exactly the checks of a statement that sets the
# trigger's label itself, for INSERT, COPY FROM, UPDATE and ON CONFLICT DO
# UPDATE, for users with and without the right to that label.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use TagwardenNode;

my $node = TagwardenNode::new_node('triggers', "shared_preload_libraries = 'quorlen_host,tagwarden'\n");
TagwardenNode::add_dry_function($node);

# docs has the trigger, twin the same policy and rows without it
$node->safe_psql('postgres', <<'SQL');
SET ROLE tw_secadmin;
SELECT tagwarden.CreatePolicyMac('tg', 'lab', false);
SELECT tagwarden.CreateLevel('tg', 'pub', 1::int2), tagwarden.CreateLevel('tg', 'sec', 2::int2);
SELECT tagwarden.CreateLabel('tg', 'pub:', 10), tagwarden.CreateLabel('tg', 'sec:', 20);
RESET ROLE;
CREATE TABLE docs (id int PRIMARY KEY, body text, lab int);
CREATE TABLE twin (id int PRIMARY KEY, body text, lab int);
INSERT INTO docs VALUES (1, 'old', 10);
INSERT INTO twin VALUES (1, 'old', 10);
GRANT ALL ON docs, twin TO PUBLIC;

-- "raise" relabels the row sec:, "clear" takes its label away
CREATE FUNCTION relabel() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.body = 'raise' THEN
    NEW.lab := 20;
  ELSIF NEW.body = 'clear' THEN
    NEW.lab := NULL;
  END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER relabel BEFORE INSERT OR UPDATE ON docs FOR EACH ROW EXECUTE FUNCTION relabel();

CREATE ROLE low;
CREATE ROLE up;
CREATE ROLE full;
GRANT pg_read_server_files TO low, up, full;
SET ROLE tw_secadmin;
SELECT tagwarden.SetUserLabels('tg', 'low', 'pub:', 'pub:', 'pub:', 'pub:', 'pub:');
SELECT tagwarden.SetUserLabels('tg', 'up', 'sec:', 'sec:', 'pub:', 'pub:', 'pub:'),
       tagwarden.SetUserPrivs('tg', 'up', 'READ,WRITEUP');
SELECT tagwarden.SetUserLabels('tg', 'full', 'pub:', 'pub:', 'pub:', 'pub:', 'pub:'),
       tagwarden.SetUserPrivs('tg', 'full', 'FULL');
SELECT tagwarden.ApplyPolicy('tg', 'public', 'docs'), tagwarden.ApplyPolicy('tg', 'public', 'twin');
SQL

sub input_file { return TagwardenNode::input_file($node, @_); }

sub try_as
{
	my ($u, @sqls) = @_;
	my $args = join(', ', map { "'" . s/'/''/gr . "'" } @sqls);
	return $node->safe_psql('postgres', "SET SESSION AUTHORIZATION $u;\nSELECT tw_dry($args)");
}

sub rows_of
{
	my ($table) = @_;
	return "SELECT string_agg(id || ':' || body || ':' || coalesce(lab::text, 'null'), ',' ORDER BY id) FROM $table";
}

# body the trigger sees, the label it leaves (SQL)
my %effect = (raise => '20', clear => 'NULL', keep => '10');
my @cases = (
	# name, statement on docs (BODY stands for the body), the same on twin with the label set itself
	[ 'INSERT', "INSERT INTO docs (id, body) VALUES (100, 'BODY')",
		"INSERT INTO twin (id, body, lab) VALUES (100, 'BODY', LAB)" ],
	[ 'INSERT with a label', "INSERT INTO docs VALUES (100, 'BODY', 10)",
		"INSERT INTO twin VALUES (100, 'BODY', LAB)" ],
	[ 'COPY FROM', sub { "COPY docs FROM '" . input_file("100\t$_[0]\tpub:\n") . "'" },
		"INSERT INTO twin VALUES (100, 'BODY', LAB)" ],
	[ 'COPY FROM with labels as text', sub { "COPY docs FROM '" . input_file("100\t$_[0]\tpub:\n") . "' (label)" },
		"INSERT INTO twin VALUES (100, 'BODY', LAB)" ],
	[ 'COPY FROM without the label column', sub { "COPY docs FROM '" . input_file("100\t$_[0]\n") . "' (nolabel)" },
		"INSERT INTO twin VALUES (100, 'BODY', LAB)" ],
	[ 'UPDATE', "UPDATE docs SET body = 'BODY' WHERE id = 1",
		"UPDATE twin SET body = 'BODY', lab = LAB WHERE id = 1" ],
	[ 'UPDATE of the label', "UPDATE docs SET body = 'BODY', lab = 10 WHERE id = 1",
		"UPDATE twin SET body = 'BODY', lab = LAB WHERE id = 1" ],
	[ 'ON CONFLICT DO UPDATE', "INSERT INTO docs VALUES (1, 'BODY', 10) ON CONFLICT (id) DO UPDATE SET body = excluded.body",
		"INSERT INTO twin VALUES (1, 'BODY', LAB) ON CONFLICT (id) DO UPDATE SET body = excluded.body, lab = LAB" ],
);

for my $u ('low', 'up', 'full')
{
	for my $c (@cases)
	{
		my ($name, $stmt, $equivalent) = @$c;
		for my $body (sort keys %effect)
		{
			my $sql = ref $stmt ? $stmt->($body) : $stmt =~ s/BODY/$body/r;
			my $want_sql = $equivalent =~ s/BODY/$body/r =~ s/LAB/$effect{$body}/gr;
			my $got = try_as($u, $sql, rows_of('docs'));
			my $want = try_as($u, $want_sql, rows_of('twin'));
			is($got, $want, "$u: $name whose trigger does '$body' passes the checks of setting that label");
		}
	}
}

# the table above is not vacuous: some trigger labels are refused, others pass
is(try_as('low', "INSERT INTO docs (id, body) VALUES (100, 'raise')"),
	'42601: label insert check failed due to invalid new label', 'low: a raised label is refused');
is(try_as('low', "UPDATE docs SET body = 'raise' WHERE id = 1"), '42601: label update check failed',
	'low: a label raised by UPDATE is refused');
is(try_as('up', "UPDATE docs SET body = 'raise' WHERE id = 1", rows_of('docs')), '1:raise:20',
	'up: a label raised by UPDATE is stored');
is(try_as('low', "UPDATE docs SET body = 'keep' WHERE id = 1", rows_of('docs')), '1:keep:10',
	'low: an UPDATE whose trigger keeps the stored label needs no label right');

done_testing();
