# Clusters for the vaultline TAP tests: init_wallet makes a cluster's
# wallet with tools/vaultline_initwallet, the password given on its
# standard input, and dies with the tool's output when it fails.  The
# wallet and master key operations go through the functions below, so that
# the tests name them in one place: each runs the operation on $node and
# returns psql's (exit code, output, errors).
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

sub _run
{
	my ($node, $sql) = @_;
	my ($rc, $out, $err) = $node->psql('postgres', $sql);
	return ($rc, $out, $err);
}

sub wallet_open { my ($node, $pw) = @_; return _run($node, "SELECT vaultline_wallet_open('$pw')"); }
sub wallet_close { my ($node, $pw) = @_; return _run($node, "SELECT vaultline_wallet_close('$pw')"); }

sub wallet_alter
{
	my ($node, $old, $new) = @_;
	return _run($node, "SELECT vaultline_wallet_alter('$old', '$new')");
}

sub master_key { my ($node) = @_; return _run($node, 'SELECT vaultline_master_key()'); }

# the SQL of the operations, for a session that runs them among other statements
sub master_key_sql { return 'SELECT vaultline_master_key()'; }
sub wallet_open_sql { my ($pw) = @_; return "SELECT vaultline_wallet_open('$pw')"; }

1;
