# What the server writes beside encrypted data: temporary files of sorts,
# hashes and held cursors never land in an encrypted tablespace (not with
# temp_tablespaces naming it, not when it is a database's default), while
# temporary tables still go there enciphered; and ANALYZE computes the
# statistics of encrypted columns on their clear values, so that the
# planner's estimates hold and pg_statistic holds no ciphertext.
use strict;
use warnings;
use File::Find;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use VaultlineNode;

my $password = 'Temp-stats-pw-31';
my $node = PostgreSQL::Test::Cluster->new('tempstats');
$node->init(extra => ['--data-checksums']);
VaultlineNode::init_wallet($node, $password);
$node->append_conf('postgresql.conf', <<'CONF');
shared_preload_libraries = 'vaultline'
allow_in_place_tablespaces = on
user_level_encrypt.encryptall = on
work_mem = 64kB
temp_buffers = 100
log_temp_files = 0
autovacuum = off
CONF
$node->start;
$node->safe_psql('postgres', 'CREATE EXTENSION vaultline');
VaultlineNode::wallet_open($node, $password);

my $marker = 'TEMPMARKER';
my $fill = "SELECT i, '$marker-' || lpad(i::text, 6, '0') || repeat('x', 40) FROM generate_series(1, 20000) i";
$node->safe_psql('postgres', <<"SQL");
CREATE TABLESPACE enc LOCATION '' WITH (encryption = true);
CREATE TABLESPACE plain LOCATION '';
CREATE TABLE src (id int, v text) TABLESPACE enc;
INSERT INTO src $fill;
CREATE DATABASE encdb TABLESPACE enc;
SQL
$node->safe_psql('encdb', "CREATE TABLE src (id int, v text); INSERT INTO src $fill;");

my %oid = map { $_ => $node->safe_psql('postgres', "SELECT oid FROM pg_tablespace WHERE spcname = '$_'") }
  qw(enc plain);
my %dir = (
	enc   => $node->data_dir . "/pg_tblspc/$oid{enc}",
	plain => $node->data_dir . "/pg_tblspc/$oid{plain}",
	base  => $node->data_dir . '/base');

# the files below a folder that hold the marker, and those in a pgsql_tmp
sub scan
{
	my ($top) = @_;
	my (@holding, @temp);
	find(
		{
			no_chdir => 1,
			wanted   => sub {
				return unless -f $_;
				push @temp, $_ if m{/pgsql_tmp/};
				open my $fh, '<:raw', $_ or return;    # a temporary file may go meanwhile
				local $/;
				my $data = <$fh>;
				push @holding, $_ if defined $data && index($data, $marker) >= 0;
			}
		},
		$top);
	return (\@holding, \@temp);
}

# the paths of the temporary files the server logged since $offset
sub logged_temp_files
{
	my ($offset) = @_;
	my $log = slurp_file($node->logfile, $offset);
	return [ $log =~ /temporary file: path "([^"]+)"/g ];
}

$node->safe_psql('postgres', 'CHECKPOINT');
ok(!@{ (scan($dir{enc}))[0] }, 'the encrypted tablespace holds no clear marker after loading');

# ---- temporary files ----
my $parallel = 'SET max_parallel_workers_per_gather = 2; SET parallel_setup_cost = 0; SET parallel_tuple_cost = 0;'
  . ' SET min_parallel_table_scan_size = 0; SET enable_mergejoin = off; SET enable_nestloop = off;';
my $hash = 'SET enable_mergejoin = off; SET enable_nestloop = off; SET hash_mem_multiplier = 1;';
my $sort = 'SELECT v FROM src ORDER BY md5(v)';
my $join = 'SELECT a.v, b.id FROM src a JOIN src b ON a.v = b.v';
my @temp_cases = (
	{ name => 'a sort with temp_tablespaces naming the encrypted tablespace',
	  set => 'SET temp_tablespaces = enc;', query => $sort, lands => 'base' },
	{ name => 'a hash join with the encrypted tablespace among plain ones',
	  set => "SET temp_tablespaces = enc, plain, enc; $hash", query => $join, lands => 'plain' },
	{ name => 'a hash join that spills its batches',
	  set => "SET temp_tablespaces = enc; $hash", query => $join, lands => 'base' },
	{ name => 'a cursor held past its transaction in a database whose default tablespace is encrypted',
	  db => 'encdb', hold => 1, query => 'SELECT id, v FROM src', lands => 'base' },
	{ name => 'a sort in a database whose default tablespace is encrypted',
	  db => 'encdb', set => "SET temp_tablespaces = '';", query => $sort, lands => 'base' },
	{ name => 'a parallel hash join (files shared by the workers)',
	  set => "SET temp_tablespaces = enc; $parallel", query => $join, lands => 'base', parallel => 1 },
	{ name => 'a parallel hash join in a database whose default tablespace is encrypted',
	  db => 'encdb', set => $parallel, query => $join, lands => 'base', parallel => 1 },
);

for my $case (@temp_cases)
{
	my $name = $case->{name};
	my $db = $case->{db} // 'postgres';
	my $set = $case->{set} // '';
	my $offset = -s $node->logfile;
	if ($case->{parallel})
	{
		# a cursor never runs in parallel: the files are judged by the log
		like($node->safe_psql($db, "$set EXPLAIN (COSTS OFF) $case->{query}"), qr/Parallel Hash Join/,
			"$name: the plan is parallel");
		is($node->safe_psql($db, "$set SELECT count(*) FROM ($case->{query}) j"), '20000', "$name: the answer");
	}
	else
	{
		my $session = $node->background_psql($db);
		$session->query_safe($set) if $set;
		if ($case->{hold})
		{
			$session->query_safe("BEGIN; DECLARE c CURSOR WITH HOLD FOR $case->{query}; COMMIT");
		}
		else
		{
			$session->query_safe("BEGIN; DECLARE c CURSOR FOR $case->{query}");
			like($session->query_safe('FETCH 1 FROM c'), qr/$marker/, "$name: the first row");
		}
		# the files are open now
		my ($enc_holding, $enc_temp) = scan($dir{enc});
		is_deeply([ @$enc_holding, @$enc_temp ], [], "$name: while it runs, no temporary file in the encrypted tablespace");
		my ($holding) = scan($dir{ $case->{lands} });
		ok(scalar(grep { m{/pgsql_tmp/} } @$holding), "$name: its temporary files are where they may be");
		$session->query_safe($case->{hold} ? 'CLOSE c' : 'COMMIT');
		$session->quit;
	}
	my $paths = logged_temp_files($offset);
	ok(@$paths, "$name: temporary files were written");
	is_deeply([ grep { m{^pg_tblspc/$oid{enc}/} } @$paths ], [], "$name: none of them in the encrypted tablespace");
	my $where = $case->{lands} eq 'base' ? qr{^base/pgsql_tmp/} : qr{^pg_tblspc/$oid{plain}/};
	is_deeply([ grep { $_ !~ $where } @$paths ], [], "$name: all of them in the $case->{lands} tablespace");
}
ok(!@{ (scan($dir{enc}))[0] }, 'afterwards the encrypted tablespace holds no clear marker');

# a temporary table still goes to the encrypted tablespace, enciphered
{
	my $session = $node->background_psql('postgres');
	$session->query_safe('SET temp_tablespaces = enc');
	$session->query_safe("CREATE TEMP TABLE tt (id int, v text)");
	$session->query_safe("INSERT INTO tt $fill; INSERT INTO tt $fill");
	like($session->query_safe("SELECT pg_relation_filepath('tt')"), qr{^pg_tblspc/$oid{enc}/},
		'a temporary table goes to the encrypted tablespace named in temp_tablespaces');
	my ($holding) = scan($dir{enc});
	my @files = glob("$dir{enc}/*/*/t*");
	ok(@files && (grep { -s $_ > 0 } @files), 'its pages reached the disk');
	is_deeply($holding, [], 'and hold no clear marker');
	is($session->query_safe("SELECT count(*), count(DISTINCT v) FROM tt WHERE v LIKE '$marker-%'"), '40000|20000',
		'and read back');
	$session->quit;
}

# ---- statistics of encrypted columns ----
$node->safe_psql('postgres', <<'SQL');
CREATE FUNCTION vl_test_add_column_key(oid, int, text) RETURNS void
  AS '$libdir/vaultline_test_shim' LANGUAGE C STRICT;
CREATE TABLE people (id int, city text, note text);
SELECT vl_test_add_column_key('people'::regclass, 2, 'city-key-1');
SELECT vl_test_add_column_key('people'::regclass, 3, 'note-key-2');
INSERT INTO people SELECT i, CASE WHEN i <= 2000 THEN 'Frequentville' ELSE 'Town-' || i END,
  CASE WHEN i % 2 = 0 THEN 'even' ELSE 'odd' END FROM generate_series(1, 3000) i;
-- a value wider than ANALYZE looks into, stored out of line
INSERT INTO people VALUES (0, repeat('Wide', 2000), 'wide');
CREATE INDEX people_lower_city ON people (lower(city));
CREATE TABLE trips (id int, city text) PARTITION BY RANGE (id);
CREATE TABLE trips_1 PARTITION OF trips FOR VALUES FROM (1) TO (1501);
CREATE TABLE trips_2 PARTITION OF trips FOR VALUES FROM (1501) TO (3001);
SELECT vl_test_add_column_key('trips_1'::regclass, 2, 'trip-key-1');
SELECT vl_test_add_column_key('trips_2'::regclass, 2, 'trip-key-2');
INSERT INTO trips SELECT i, CASE WHEN i % 3 <> 0 THEN 'Frequentville' ELSE 'Town-' || i END
  FROM generate_series(1, 3000) i;
CREATE ROLE alice LOGIN;
GRANT CREATE ON SCHEMA public TO alice;
SELECT vaultline_wallet_user_key('alice', 'alice-key-0123456789');
SET ROLE alice;
CREATE TABLE alice_cities (id int, city text);
INSERT INTO alice_cities SELECT i, CASE WHEN i <= 2000 THEN 'Frequentville' ELSE 'Town-' || i END
  FROM generate_series(1, 3000) i;
ANALYZE alice_cities;
RESET ROLE;
ANALYZE trips;
SQL
# the index expression is computed on the sample: on clear values
my ($arc, $aout, $aerr) = $node->psql('postgres', 'ANALYZE people');
is($aerr, '', 'ANALYZE of a table with an index over an expression of an encrypted column');

# the planner's row estimate of a query
sub estimate
{
	my ($sql, $role) = @_;
	my $set = $role ? "SET ROLE $role; " : '';
	my $plan = $node->safe_psql('postgres', "${set}EXPLAIN $sql");
	$plan =~ /rows=(\d+)/ or die "no estimate in $plan";
	return $1;
}

# name, query, role; the estimate is held against the true count
my @estimates = (
	[ 'a frequent value of an encrypted column', q{SELECT * FROM people WHERE city = 'Frequentville'} ],
	[ 'a rare value of an encrypted column', q{SELECT * FROM people WHERE city = 'Town-2500'} ],
	[ 'a range over an encrypted column', q{SELECT * FROM people WHERE city >= 'Town-2' AND city < 'Town-3'} ],
	[ 'a second encrypted column', q{SELECT * FROM people WHERE note = 'even'} ],
	[ 'an expression index over an encrypted column', q{SELECT * FROM people WHERE lower(city) = 'frequentville'} ],
	[ 'the partitions of a partitioned table', q{SELECT * FROM trips WHERE city = 'Frequentville'} ],
	[ 'a table of a user with a key', q{SELECT * FROM alice_cities WHERE city = 'Frequentville'}, 'alice' ],
);
for my $case (@estimates)
{
	my ($name, $sql, $role) = @$case;
	my $set = $role ? "SET ROLE $role; " : '';
	my $true = $node->safe_psql('postgres', "${set}SELECT count(*) FROM ($sql) q");
	my $rows = estimate($sql, $role);
	ok($rows >= $true * 0.8 && $rows <= $true * 1.25 + 2, "$name: the estimate $rows is near $true");
}

# every value that pg_statistic keeps of an encrypted column is a clear one
my $kept = <<'SQL';
SELECT s.tablename || '.' || s.attname || ' ' || x.kind || ': ' || v
FROM pg_stats s,
  LATERAL (SELECT 'mcv', unnest(most_common_vals::text::text[])
           UNION ALL SELECT 'histogram', unnest(histogram_bounds::text::text[])) x(kind, v)
WHERE (s.tablename, s.attname) IN (('people', 'city'), ('people', 'note'), ('trips', 'city'),
                                   ('trips_1', 'city'), ('trips_2', 'city'))
  AND v NOT IN (SELECT city FROM people UNION ALL SELECT note FROM people UNION ALL SELECT city FROM trips)
SQL
is($node->safe_psql('postgres', $kept), '', 'pg_statistic keeps only clear values of encrypted columns');
is( $node->safe_psql('postgres',
		"SELECT most_common_vals::text FROM pg_stats WHERE tablename = 'people' AND attname = 'city'"),
	'{Frequentville}', 'the common value is kept in the clear');
is( $node->safe_psql('postgres',
		"SELECT inherited, most_common_vals::text FROM pg_stats WHERE tablename = 'trips' AND attname = 'city'"),
	't|{Frequentville}', 'so it is for a partitioned table over its partitions');
is( $node->safe_psql('postgres',
		"SELECT count(*) FROM pg_stats WHERE tablename = 'people_lower_city' AND 'frequentville' = ANY (most_common_vals::text::text[])"),
	'1', 'the statistics of an expression index see the clear values');

$node->stop;
done_testing();
