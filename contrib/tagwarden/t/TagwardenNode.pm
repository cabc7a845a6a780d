# Clusters for the tagwarden TAP tests: the host layer preloaded, mandatory
# access control switched on in the configuration file, and the role
# tw_secadmin named as the security administrator.  check_script runs a
# SQL script of t/sql through psql the way pg_regress does and compares its
# output with t/expected.
package TagwardenNode;

use strict;
use warnings;
use File::Basename qw(dirname);
use File::Spec;
use IPC::Run;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $here = dirname(File::Spec->rel2abs(__FILE__));

sub new_node
{
	my ($name, $conf) = @_;
	my $node = PostgreSQL::Test::Cluster->new($name);
	$node->init;
	$node->append_conf('postgresql.conf', <<'CONF' . ($conf // ''));
shared_preload_libraries = 'quorlen_host'
tagwarden.enable_mac = on
quorlen_host.security_admin_role = 'tw_secadmin'
CONF
	$node->start;
	$node->safe_psql('postgres', <<'SQL');
CREATE ROLE tw_secadmin;
CREATE EXTENSION tagwarden;
SQL
	return $node;
}

# tw_try(sql): the statement's result as text, or its SQLSTATE and message
sub add_try_function
{
	my ($node) = @_;
	$node->safe_psql('postgres', <<'SQL');
CREATE FUNCTION tw_try(sql text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  result text;
BEGIN
  EXECUTE sql INTO result;
  RETURN coalesce(result, '(null)');
EXCEPTION WHEN OTHERS THEN
  RETURN SQLSTATE || ': ' || SQLERRM;
END $$;
SQL
}

# tw_dry(sql, ...): runs the statements and undoes them; the first value of
# the last one when it is a SELECT, else '(null)', or the SQLSTATE and
# message of the first error
sub add_dry_function
{
	my ($node) = @_;
	$node->safe_psql('postgres', <<'SQL');
CREATE FUNCTION tw_dry(VARIADIC sqls text[]) RETURNS text LANGUAGE plpgsql AS $$
DECLARE r text; s text;
BEGIN
  BEGIN
    FOREACH s IN ARRAY sqls LOOP
      IF s ~* '^\s*select' THEN
        EXECUTE s INTO r;
      ELSE
        EXECUTE s;
        r := NULL;
      END IF;
    END LOOP;
    RAISE EXCEPTION USING ERRCODE = 'TW000', MESSAGE = coalesce(r, '(null)');
  EXCEPTION
    WHEN SQLSTATE 'TW000' THEN RETURN SQLERRM;
    WHEN OTHERS THEN RETURN SQLSTATE || ': ' || SQLERRM;
  END;
END $$;
SQL
}

# input_file(node, content): writes a new file in the node's folder for
# COPY FROM and returns its path
my $input_files = 0;
sub input_file
{
	my ($node, $content) = @_;
	my $path = $node->basedir . '/in' . $input_files++ . '.txt';
	open(my $fh, '>', $path) or die "cannot write $path: $!";
	print $fh $content;
	close $fh;
	return $path;
}

# waits until another session's statement containing $fragment waits for a lock
sub wait_for_lock_wait
{
	my ($node, $fragment) = @_;
	$node->poll_query_until('postgres', <<"SQL") or die 'the second session never waited';
SELECT count(*) > 0 FROM pg_stat_activity
WHERE query LIKE '%$fragment%' AND wait_event_type = 'Lock'
  AND pid <> pg_backend_pid()
SQL
}

# Two administrators at once: the first runs $first in an open
# transaction, the second runs $second, which must wait for the first's
# lock (a statement containing $fragment); then the first ends with $end.
# Returns what the second printed on stderr.
sub race
{
	my ($node, $first, $end, $second, $fragment) = @_;
	my $s1 = $node->background_psql('postgres', on_error_stop => 0);
	$s1->query_safe('SET ROLE tw_secadmin');
	$s1->query_safe('BEGIN');
	$s1->query_safe("SELECT tagwarden.$first");

	my $s2 = $node->background_psql('postgres', on_error_stop => 0);
	$s2->query_safe('SET ROLE tw_secadmin');
	$s2->query_until(qr/started/, "\\echo started\nSELECT tagwarden.$second;\n\\echo done\n");
	wait_for_lock_wait($node, $fragment);

	$s1->query_safe($end);
	$s2->query_until(qr/done/, '');
	my $stderr = $s2->{stderr};
	$s1->quit;
	$s2->quit;
	return $stderr;
}

sub check_script
{
	my ($node, $name) = @_;
	my $sql = "$here/sql/$name.sql";
	my $expected = "$here/expected/$name.out";
	my $out = '';
	IPC::Run::run([ 'psql', '-X', '-a', '-q', '-d', $node->connstr('postgres') ],
		'<', $sql, '>', \$out, '2>&1');
	my $results = "$PostgreSQL::Test::Utils::tmp_check/$name.out";
	open(my $fh, '>', $results) or die "cannot write $results: $!";
	print $fh $out;
	close $fh;
	my $want = -f $expected ? PostgreSQL::Test::Utils::slurp_file($expected) : '';
	my $same = $out eq $want;
	ok($same, "$name: output matches t/expected/$name.out");
	if (!$same)
	{
		my ($diff, $err) = ('', '');
		IPC::Run::run([ 'diff', '-u', $expected, $results ], '>', \$diff, '2>', \$err);
		diag($diff || $err);
	}
	return $same;
}

1;
