#!/usr/bin/perl
# Lists every tag of a dBase MDX file as an independent reader sees it: one line per entry,
# "TAG<tab>RECNO<tab>HEXKEY", in the order XBase::Index walks the tag. Used by the C++ tests to
# check the files travo writes against a second implementation.
use strict;
use warnings;
use XBase::Index;

my $file = shift or die "usage: $0 file.mdx\n";
my $probe = XBase::Index->new($file) or die XBase::Index->errstr;
for my $tag (sort $probe->tags) {
	my $index = XBase::Index->new($file, 'tag' => $tag) or die XBase::Index->errstr;
	$index->prepare_select or die $index->errstr;
	while (my ($key, $recno) = $index->fetch) {
		print join("\t", $tag, $recno, uc unpack('H*', $key)), "\n";
	}
	die "$tag: " . $index->errstr if $index->errstr;
}
