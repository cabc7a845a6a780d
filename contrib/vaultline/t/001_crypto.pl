# vaultline's own SM3 and SM4 (standard vectors, OpenSSL as oracle,
# wrappers), the cipher library's entry points and the reader of the
# key-access password file, through the test programs built with the
# module.
use strict;
use warnings;
use PostgreSQL::Test::Utils;
use Test::More;

my $scratch = PostgreSQL::Test::Utils::tempdir;

# Runs a test program, passes its checks on and fails when it failed.
sub run_program
{
	my ($name, $env, @cmd) = @_;
	local %ENV = (%ENV, %$env);
	my $out = `@cmd 2>&1`;
	my $rc = $?;
	my @bad = grep { /^not ok/ } split /\n/, $out;
	note $out;
	ok($rc == 0 && !@bad && $out =~ /^1\.\.\d+$/m, $name)
	  or diag(join("\n", @bad) || $out);
}

run_program('SM3, HMAC-SM3, SM4 and the wrappers', {},
	'test/vaultline_crypto_test', $scratch);
run_program('the same with SM4 on its tables alone', {},
	'test/vaultline_crypto_test_tables', $scratch);
run_program('the cipher library: pages, values, start-up and devices', {},
	'test/vaultline_cipher_test', 'cipherlib/vaultline_cipher.so');

run_program('the key-access password file: each rule, line ends, long lines, damaged files', {},
	'test/vaultline_keypwd_test', $scratch);

# an OpenSSL without SM4 (only the base provider): start-up fails clearly
my $conf = "$scratch/no-sm4.cnf";
open my $fh, '>', $conf or die "cannot write $conf: $!";
print $fh <<'CNF';
openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
[provider_sect]
base = base_sect
[base_sect]
activate = 1
CNF
close $fh;
run_program('the cipher library refuses to start without SM4 in OpenSSL',
	{ OPENSSL_CONF => $conf },
	'test/vaultline_cipher_test', 'cipherlib/vaultline_cipher.so', '--no-sm4');

done_testing();
