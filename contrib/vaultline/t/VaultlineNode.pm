# Clusters for the vaultline TAP tests: init_wallet makes a cluster's
# wallet with tools/vaultline_initwallet, the password given on its
# standard input, and dies with the tool's output when it fails.
#
# The wallet and master-key statements: the *_sql functions return the
# statement text (for tables of cases), the others run it on a node with
# safe_psql and return its output.
#   WALLET OPEN PASSWORD 'password'
#   WALLET CLOSE PASSWORD 'password'
#   WALLET ALTER PASSWORD 'current password' TO 'new password'
#   MASTER KEY RENEW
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

sub wallet_open  { my ($node, $password) = @_; return $node->safe_psql('postgres', wallet_open_sql($password)); }
sub wallet_close { my ($node, $password) = @_; return $node->safe_psql('postgres', wallet_close_sql($password)); }

sub wallet_alter
{
	my ($node, $current, $new) = @_;
	return $node->safe_psql('postgres', wallet_alter_sql($current, $new));
}

sub master_key { my ($node) = @_; return $node->safe_psql('postgres', master_key_sql()); }

1;
