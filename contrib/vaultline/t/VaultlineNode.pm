# Clusters for the vaultline TAP tests: init_wallet makes a cluster's
# wallet with tools/vaultline_initwallet, the password given on its
# standard input, and dies with the tool's output when it fails.
#
# The wallet and master-key statements: the *_sql functions return the
# statement text (for tables of cases and sessions that run them among
# other statements), the others run it on a node: called for a list they
# return psql's (exit code, output, errors), otherwise they die when the
# statement fails and return its output.
#   WALLET OPEN PASSWORD 'password'
#   WALLET CLOSE PASSWORD 'password'
#   WALLET ALTER PASSWORD 'current password' TO 'new password'
#   MASTER KEY RENEW
# tablespace_keys($node, $like) gives "name=key,..." of the tablespaces
# whose names are LIKE $like, "-" for one without a key (the test shim's
# vl_test_tablespace_key must exist in the database postgres).
package VaultlineNode;

use strict;
use warnings;
use IPC::Run;

sub init_wallet
{
	my ($node, $password, @args) = @_;
	my $out = '';
	IPC::Run::run([ 'tools/vaultline_initwallet', '-D', $node->data_dir, @args ],
		'<', \"$password\n", '>', \$out, '2>', \$out)
	  or die "wallet set-up failed: $out";
	return;
}

# a string literal
sub literal
{
	my ($s) = @_;
	$s =~ s/'/''/g;
	return "'$s'";
}

sub wallet_open_sql  { return 'WALLET OPEN PASSWORD ' . literal($_[0]); }
sub wallet_close_sql { return 'WALLET CLOSE PASSWORD ' . literal($_[0]); }

sub wallet_alter_sql
{
	my ($current, $new) = @_;
	return 'WALLET ALTER PASSWORD ' . literal($current) . ' TO ' . literal($new);
}

sub master_key_sql { return 'MASTER KEY RENEW'; }

sub _run
{
	my ($node, $sql) = @_;
	my ($rc, $out, $err) = $node->psql('postgres', $sql);
	return ($rc, $out, $err) if wantarray;
	die "$sql failed: $err" if $rc != 0;
	return $out;
}

sub wallet_open  { my ($node, $password) = @_; return _run($node, wallet_open_sql($password)); }
sub wallet_close { my ($node, $password) = @_; return _run($node, wallet_close_sql($password)); }

sub wallet_alter
{
	my ($node, $current, $new) = @_;
	return _run($node, wallet_alter_sql($current, $new));
}

sub master_key { my ($node) = @_; return _run($node, master_key_sql()); }

sub tablespace_keys
{
	my ($node, $like) = @_;
	return $node->safe_psql('postgres',
		"SELECT string_agg(spcname || '=' || coalesce(vl_test_tablespace_key(oid), '-'), ',' ORDER BY spcname)"
		  . ' FROM pg_tablespace WHERE spcname LIKE ' . literal($like));
}

1;
