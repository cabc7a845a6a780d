# Clusters for the vaultline TAP tests: init_wallet makes a cluster's
# wallet with tools/vaultline_initwallet, the password given on its
# standard input, and dies with the tool's output when it fails.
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

1;
