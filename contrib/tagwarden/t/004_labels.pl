# Labels: the script of their texts, errors and administration, then
# properties over random policies: dominance is a partial order, the two
# merges are the least upper and the greatest lower bound, printing then
# parsing gives the label back, and malformed texts are refused.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use TagwardenNode;

my $node = TagwardenNode::new_node('labels');
$node->safe_psql('postgres', <<'SQL');
CREATE FUNCTION tw_test_compare(int2[], int2[]) RETURNS int
  AS '$libdir/tagwarden_test_shim', 'tw_test_compare' LANGUAGE C STRICT;
CREATE FUNCTION tw_test_merge(int2[], int2[], int) RETURNS int2[]
  AS '$libdir/tagwarden_test_shim', 'tw_test_merge' LANGUAGE C STRICT;
CREATE FUNCTION tw_test_print(oid, int2[]) RETURNS text
  AS '$libdir/tagwarden_test_shim', 'tw_test_print' LANGUAGE C STRICT;
CREATE FUNCTION tw_test_parse(oid, text) RETURNS int2[]
  AS '$libdir/tagwarden_test_shim', 'tw_test_parse' LANGUAGE C STRICT;
CREATE FUNCTION tw_test_parse_level(oid, text) RETURNS int
  AS '$libdir/tagwarden_test_shim', 'tw_test_parse_level' LANGUAGE C STRICT;
CREATE FUNCTION tw_test_parse_comps(oid, text) RETURNS int2[]
  AS '$libdir/tagwarden_test_shim', 'tw_test_parse_comps' LANGUAGE C STRICT;
CREATE FUNCTION tw_test_privs(text) RETURNS int2
  AS '$libdir/tagwarden_test_shim', 'tw_test_privs' LANGUAGE C;
CREATE FUNCTION tw_test_privs_text(int2) RETURNS text
  AS '$libdir/tagwarden_test_shim', 'tw_test_privs_text' LANGUAGE C STRICT;
CREATE FUNCTION tw_try_parse(p oid, t text, OUT label int2[], OUT r text)
LANGUAGE plpgsql AS $$
BEGIN
  label := tw_test_parse(p, t);
EXCEPTION WHEN OTHERS THEN
  r := SQLERRM;
END $$;
SQL

TagwardenNode::add_try_function($node);
TagwardenNode::check_script($node, 'labels');

# ---- random policies ------------------------------------------------------
srand(20261215);
my @plain = qw(alpha bravo charlie delta echo foxtrot golf hotel india juliet l2 x_1);
my @special = ('Secret', 'TOP', 'top secret', 'a"b', '机密', '绝密', '秘密', '内部',
	'人事', '财务', 'Mixed人事', 'ü', '$x', '_u');
sub random_names
{
	my ($count) = @_;
	my %seen;
	my @names;
	while (@names < $count)
	{
		my $pool = rand() < 0.5 ? \@plain : \@special;
		my $name = $pool->[ int(rand(@$pool)) ];
		$name .= int(rand(100)) if rand() < 0.3;
		next if $seen{$name}++;
		push @names, $name;
	}
	return @names;
}
sub quoted { my ($name) = @_; $name =~ s/"/""/g; return qq("$name"); }
sub literal { my ($text) = @_; $text =~ s/'/''/g; return "'$text'"; }

my @labels;    # [policy name, level id, compartment ids...]
my $admin = "SET ROLE tw_secadmin;\n";
for my $p (1 .. 3)
{
	my $policy = "rand$p";
	$admin .= "SELECT tagwarden.CreatePolicyMac('$policy', 'rand_col$p', false);\n";
	my @levels = random_names(2 + int(rand(5)));
	my @comps = random_names(int(rand(7)));
	my (%level_id, %comp_id, @level_ids, @comp_ids);
	for my $name (@levels)
	{
		my $id;
		do { $id = 1 + int(rand(9999)) } while $level_id{$id}++;
		push @level_ids, $id;
		$admin .= "SELECT tagwarden.CreateLevel('$policy', "
		  . literal(quoted($name)) . ", ${id}::int2);\n";
	}
	for my $name (@comps)
	{
		my $id;
		do { $id = 1 + int(rand(9999)) } while $comp_id{$id}++;
		push @comp_ids, $id;
		$admin .= "SELECT tagwarden.CreateCompartment('$policy', "
		  . literal(quoted($name)) . ", ${id}::int2);\n";
	}
	for (1 .. 30)
	{
		my @set = sort { $a <=> $b } grep { rand() < 0.4 } @comp_ids;
		push @labels, [ $policy, $level_ids[ int(rand(@level_ids)) ], @set ];
	}
}
$node->safe_psql('postgres', $admin);

my $values = join(",\n", map {
		my ($policy, @label) = @$_;
		"('$policy', '{" . join(',', @label) . "}'::int2[])"
	} @labels);
$node->safe_psql('postgres', <<"SQL");
CREATE TABLE rand_labels AS
SELECT row_number() OVER () AS n, p.oid AS policy, v.label
FROM (VALUES $values) v(policy_name, label)
JOIN tagwarden.tagwarden_policy p ON p.policy_name = v.policy_name;
CREATE VIEW rand_pairs AS
SELECT a.policy, a.label AS a, b.label AS b, tw_test_compare(a.label, b.label) AS ab,
       tw_test_compare(b.label, a.label) AS ba
FROM rand_labels a JOIN rand_labels b ON a.policy = b.policy;
SQL

sub zero_rows
{
	my ($what, $sql) = @_;
	is($node->safe_psql('postgres', "SELECT count(*) FROM ($sql) x"), '0', $what);
}

# dominance: a >= b exactly when a's level is not lower and b's
# compartments are among a's; the compare results of both orders agree
zero_rows('compare agrees with level order and compartment inclusion', <<'SQL');
SELECT * FROM rand_pairs
WHERE (ab IN (1, 2)) <> (a[1] >= b[1] AND b[2:] <@ a[2:])
   OR (ab = 1) <> (a = b)
SQL
zero_rows('compare is consistent both ways (1/1, 2/3, 3/2, 0/0)', <<'SQL');
SELECT * FROM rand_pairs
WHERE (ab, ba) NOT IN ((1, 1), (2, 3), (3, 2), (0, 0))
SQL
zero_rows('dominance is transitive', <<'SQL');
SELECT * FROM rand_pairs x JOIN rand_pairs y ON x.policy = y.policy AND x.b = y.a
WHERE x.ab IN (1, 2) AND y.ab IN (1, 2) AND tw_test_compare(x.a, y.b) NOT IN (1, 2)
SQL

# merges: option 5 (higher level, union) is the least upper bound and
# option 10 (lower level, intersection) the greatest lower bound of two
# labels, over every third label c of the policy
$node->safe_psql('postgres', <<'SQL');
CREATE TABLE rand_merges AS
SELECT policy, a, b, tw_test_merge(a, b, 5) AS up, tw_test_merge(a, b, 10) AS down
FROM rand_pairs;
SQL
zero_rows('merge 5 dominates both and merge 10 is dominated by both', <<'SQL');
SELECT * FROM rand_merges
WHERE tw_test_compare(up, a) NOT IN (1, 2) OR tw_test_compare(up, b) NOT IN (1, 2)
   OR tw_test_compare(a, down) NOT IN (1, 2) OR tw_test_compare(b, down) NOT IN (1, 2)
SQL
zero_rows('merge 5 is the least of the upper bounds, merge 10 the greatest lower', <<'SQL');
SELECT * FROM rand_merges m JOIN rand_labels c ON c.policy = m.policy
WHERE (tw_test_compare(c.label, m.a) IN (1, 2) AND tw_test_compare(c.label, m.b) IN (1, 2)
       AND tw_test_compare(c.label, m.up) NOT IN (1, 2))
   OR (tw_test_compare(m.a, c.label) IN (1, 2) AND tw_test_compare(m.b, c.label) IN (1, 2)
       AND tw_test_compare(m.down, c.label) NOT IN (1, 2))
SQL
zero_rows('merging a label with itself gives the label', <<'SQL');
SELECT * FROM rand_labels WHERE tw_test_merge(label, label, 10) <> label
   OR tw_test_merge(label, label, 5) <> label
SQL

# texts: parse of print is the identity; a text of plain names reads the
# same in upper case
zero_rows('parsing the printed text gives the label back', <<'SQL');
SELECT * FROM rand_labels WHERE tw_test_parse(policy, tw_test_print(policy, label)) <> label
SQL
my $upper = $node->safe_psql('postgres', <<'SQL');
SELECT count(*) FILTER (WHERE tw_test_parse(policy, upper(t)) <> label) || '/' || count(*)
FROM (SELECT policy, label, tw_test_print(policy, label) AS t FROM rand_labels) x
WHERE t ~ '^[a-z0-9_:,]+$'
SQL
like($upper, qr{^0/[1-9]}, "plain names read in upper case give the same label ($upper)");

# malformed texts, made from printed labels, each with its error
my @printed = split /\n/, $node->safe_psql('postgres',
	"SELECT policy || ' ' || tw_test_print(policy, label) FROM rand_labels ORDER BY n");
my @malformed;
for my $line (@printed)
{
	my ($policy, $text) = split / /, $line, 2;
	my $with_comps = $text !~ /:$/;
	my ($level_only) = $text =~ /^([^:]*):/;
	push @malformed,
	  [ $policy, " $text", qr/invalid name syntax/ ],
	  [ $policy, $with_comps ? "$text " : "$level_only ",
		qr/label format is invalid near or at the (level|compartment) name/ ],
	  [ $policy, "$level_only;", qr/label format is invalid near or at the level name/ ],
	  [ $policy, "nosuchlevel:", qr/level "nosuchlevel" does not exist in policy "rand\d"/ ],
	  [ $policy, $with_comps ? "$text,nosuchcomp" : "${text}nosuchcomp",
		qr/compartment "nosuchcomp" does not exist in policy "rand\d"/ ],
	  [ $policy, "$text,,", qr/invalid name syntax/ ],
	  [ $policy, "\"$text",
		qr/invalid name syntax|zero-length delimited identifier|does not exist|label format is invalid/ ];
	if ($with_comps)
	{
		my ($first) = $text =~ /:((?:"(?:[^"]|"")*"|[^,"]+))/;
		push @malformed, [ $policy, "$text,$first", qr/compartment ".*" already exists in label/ ];
		(my $spaced = $text) =~ s/:/: /;
		push @malformed, [ $policy, $spaced, qr/invalid name syntax/ ];
	}
}
my $try_values = join(",\n",
	map { "($_, $malformed[$_][0], " . literal($malformed[$_][1]) . ")" } 0 .. $#malformed);
my @results = split /\n/, $node->safe_psql('postgres', <<"SQL");
SELECT CASE WHEN x.r IS NULL THEN 'accepted ' || x.label::text ELSE x.r END
FROM (SELECT n, t.label, t.r
      FROM (VALUES $try_values) v(n, policy, txt)
      CROSS JOIN LATERAL (SELECT * FROM tw_try_parse(v.policy::oid, v.txt)) t) x
ORDER BY x.n
SQL
my $bad = 0;
for my $i (0 .. $#malformed)
{
	next if defined $results[$i] && $results[$i] =~ $malformed[$i][2];
	$bad++;
	diag("\"$malformed[$i][1]\": " . ($results[$i] // 'no result'));
}
is($bad, 0, scalar(@malformed) . ' malformed texts refused with their errors');

$node->stop;
done_testing();
