# Session labels, access and update masks, and user authorizations, each
# a script whose output is compared with t/expected.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use TagwardenNode;

my $node = TagwardenNode::new_node('sessions');
$node->safe_psql('postgres', <<'SQL');
CREATE FUNCTION tw_test_masks(text, oid, int DEFAULT NULL, int DEFAULT NULL) RETURNS int
  AS '$libdir/tagwarden_test_shim', 'tw_test_masks' LANGUAGE C;
SQL

TagwardenNode::add_try_function($node);
for my $script (qw(masks authorizations))
{
	TagwardenNode::check_script($node, $script);
}

$node->stop;
done_testing();
