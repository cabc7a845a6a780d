# The administrative functions with mandatory access control switched on:
# who may call them, their argument checks, and what they do to the
# catalog.  Each script's output is compared with t/expected.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use TagwardenNode;

my $node = TagwardenNode::new_node('admin');
$node->safe_psql('postgres', <<'SQL');
CREATE FUNCTION tw_test_check(text, text) RETURNS text
  AS '$libdir/tagwarden_test_shim', 'tw_test_check' LANGUAGE C;
CREATE FUNCTION tw_test_int2vector(int2[]) RETURNS text
  AS '$libdir/tagwarden_test_shim', 'tw_test_int2vector' LANGUAGE C STRICT;
CREATE FUNCTION tw_test_can_protect(regclass) RETURNS text
  AS '$libdir/tagwarden_test_shim', 'tw_test_can_protect' LANGUAGE C STRICT;
CREATE FUNCTION tw_test_catalog(text, oid, int, int2[] DEFAULT '{}') RETURNS int
  AS '$libdir/tagwarden_test_shim', 'tw_test_catalog' LANGUAGE C STRICT;
SQL

for my $script (qw(permissions arguments administration))
{
	TagwardenNode::check_script($node, $script);
}

$node->stop;
done_testing();
