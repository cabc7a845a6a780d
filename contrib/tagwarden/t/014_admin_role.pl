# The security administrator is the role the extension recorded by oid when
# it was created.  While the configured role does not exist, a role with
# CREATEROLE cannot make it (nor rename a role to its name); a role made
# later under that name, even by a superuser, is not the administrator
# until a superuser records it.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('admin_role');
$node->init;
$node->append_conf('postgresql.conf', <<'CONF');
shared_preload_libraries = 'quorlen_host,tagwarden'
tagwarden.enable_mac = on
quorlen_host.security_admin_role = 'tw_secadmin'
CONF
$node->start;
# deployed before the administrator role exists
$node->safe_psql('postgres', <<'SQL');
CREATE EXTENSION tagwarden;
CREATE ROLE creator LOGIN CREATEROLE;
SQL

sub as_login
{
	my ($login, $sql) = @_;
	my ($ret, $out, $err) = $node->psql('postgres', $sql, extra_params => [ '-U', $login ]);
	return "$out\n$err";
}

my $admin_calls = <<'SQL';
SET ROLE tw_secadmin;
SELECT 'made' FROM (SELECT tagwarden.CreatePolicyMac('cp', 'cp_lab', false)) x;
SELECT tagwarden.CreateLevel('cp', 'top', 9::int2);
SELECT tagwarden.CreateLabel('cp', 'top:', 90);
SELECT tagwarden.SetUserLabels('cp', 'creator', 'top:', 'top:', 'top:', 'top:', 'top:');
SELECT tagwarden.SetUserPrivs('cp', 'creator', 'FULL');
SQL

my @routes = (
	[ 'CREATE ROLE', 'CREATE ROLE tw_secadmin; GRANT tw_secadmin TO creator;' ],
	[ 'CREATE USER', 'CREATE USER tw_secadmin IN ROLE creator;' ],
	[ 'RENAME of another role', 'CREATE ROLE stand_in; GRANT stand_in TO creator; ALTER ROLE stand_in RENAME TO tw_secadmin;' ],
);
for my $r (@routes)
{
	my ($name, $sql) = @$r;
	my $out = as_login('creator', "$sql\n$admin_calls");
	like($out, qr/only a superuser can create the security administrator role "tw_secadmin"/,
		"a role with CREATEROLE cannot make the missing administrator by $name");
	unlike($out, qr/made/, "$name: no administrator function ran");
	$node->safe_psql('postgres', 'DROP ROLE IF EXISTS stand_in');
}
is($node->safe_psql('postgres', "SELECT count(*) FROM pg_roles WHERE rolname = 'tw_secadmin'"), '0',
	'the administrator role was not made');

# a superuser makes the role after the deployment: it is not the recorded one
$node->safe_psql('postgres', 'CREATE ROLE tw_secadmin; GRANT tw_secadmin TO creator;');
my $out = as_login('creator', $admin_calls);
like($out, qr/permission denied/, 'a role made after the deployment is not the administrator');
unlike($out, qr/made/, 'and runs no administrator function');
$out = as_login('postgres', $admin_calls);
unlike($out, qr/made/, 'not even for a superuser acting as it');

# the superuser records it: from then on it is the administrator
$node->safe_psql('postgres', "INSERT INTO tagwarden.tagwarden_admin SELECT 'tw_secadmin'::regrole");
$node->safe_psql('postgres', 'REVOKE tw_secadmin FROM creator');
$out = as_login('postgres', $admin_calls);
like($out, qr/made/, 'the recorded role is the administrator');

# dropped and made anew, the role is not the recorded one again
$node->safe_psql('postgres', 'SET ROLE tw_secadmin; SELECT tagwarden.DropUserAccess(\'cp\', \'creator\');');
$node->safe_psql('postgres', 'DROP ROLE tw_secadmin');
like(as_login('creator', "CREATE ROLE tw_secadmin;"),
	qr/only a superuser can create the security administrator role/,
	'after the drop, a role with CREATEROLE cannot make it again');
$node->safe_psql('postgres', 'CREATE ROLE tw_secadmin');
$out = as_login('postgres', "SET ROLE tw_secadmin; SELECT 'made' FROM (SELECT tagwarden.CreatePolicyMac('cp2', 'cp2_lab', false)) x;");
like($out, qr/permission denied/, 'a role made anew under the name is not the administrator');
is($node->safe_psql('postgres', "SELECT count(*) FROM tagwarden.tagwarden_user WHERE user_oid = 'creator'::regrole"),
	'0', 'the role with CREATEROLE never got an authorization');

$node->stop;
done_testing();
