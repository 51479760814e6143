#!/usr/bin/perl
# Lists the keys of one tag of a compound index (.cdx) with their record numbers, in the order
# the index holds them, as read by Debian's XBase::Index (libdbd-xbase-perl): one line per
# entry, "<record number> <key bytes in hex>". Used by the tests as a second, independent
# reader of the files travo writes.
#
#   xbase_keys.pl FILE.cdx TAG
#
# Exit status 2 when XBase::Index is not installed, 1 when the file or tag cannot be read.
use strict;
use warnings;

my ($file, $tag) = @ARGV;
die "usage: $0 FILE.cdx TAG\n" unless defined $tag;
eval { require XBase::Index; 1 } or do { print STDERR "XBase::Index is not installed\n"; exit 2 };

# The key bytes as stored: the reader is told the keys are text so that it decodes nothing.
my $index = XBase::Index->new($file, 'tag' => $tag, 'type' => 'C');
if (not defined $index) {
  print STDERR "cannot read tag $tag of $file: ", (XBase::Index->errstr() // ''), "\n";
  exit 1;
}
$index->prepare_select;
while (my ($key, $recno) = $index->fetch) {
  printf "%d %s\n", $recno, unpack('H*', $key);
}
