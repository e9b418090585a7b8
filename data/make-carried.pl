#!/usr/bin/perl
# make-carried.pl SOURCE OUT: builds the carried data tree OUT (the ".config" folder that a new
# core home folder is filled from) from the text sources in SOURCE:
#   geoip.txt   -> geoip.dat (geo-IP list) and geoip.selvanedb (compact MMDB, one code a range),
#                  with the real IPv4 country ranges of Debian's geoip-database where it is
#                  installed
#   asn.txt     -> ASN.mmdb (ASN database in the common ASN layout)
#   geosite.txt -> GeoSite.dat (geo-site list)
#   ruleset/    -> ruleset/ (copied as they are)
# The lists are written in the protobuf wire form by the small encoder below; the MMDB files by
# Debian's MaxMind::DB::Writer (libmaxmind-db-writer-perl). Every file is written next to its
# target and renamed into place, so an interrupted build leaves no half file.
use strict;
use warnings;
use File::Copy qw(copy);
use File::Path qw(make_path);
use MaxMind::DB::Writer::Tree;
use Socket qw(inet_pton AF_INET AF_INET6);

my ($src, $out) = @ARGV;
die "usage: $0 SOURCE OUT\n" unless defined $src && defined $out;
make_path("$out/ruleset");

# Lines of a text source without comments and blank lines, split at white space.
sub rows {
  my ($file) = @_;
  open my $fh, '<', "$src/$file" or die "$src/$file: $!\n";
  my @rows;
  while (my $line = <$fh>) {
    $line =~ s/#.*//;
    $line =~ s/^\s+|\s+$//g;
    next if $line eq '';
    push @rows, [split /\s+/, $line];
  }
  return @rows;
}

sub put {
  my ($name, $bytes) = @_;
  my $tmp = "$out/$name.tmp";
  open my $fh, '>:raw', $tmp or die "$tmp: $!\n";
  print $fh $bytes;
  close $fh or die "$tmp: $!\n";
  rename $tmp, "$out/$name" or die "$out/$name: $!\n";
}

# The protobuf wire form: varints, and length-delimited fields (wire type 2).
sub varint {
  my ($v) = @_;
  my $s = '';
  while ($v >= 0x80) { $s .= chr(($v & 0x7f) | 0x80); $v >>= 7; }
  return $s . chr($v);
}
sub field_bytes { my ($n, $b) = @_; return varint(($n << 3) | 2) . varint(length $b) . $b; }
sub field_int   { my ($n, $v) = @_; return varint($n << 3) . varint($v); }

# Entries in the order their codes first appear.
sub grouped {
  my (@rows) = @_;
  my (%by, @order);
  for my $r (@rows) {
    my $code = $r->[0];
    push @order, $code unless exists $by{$code};
    push @{$by{$code}}, $r;
  }
  return map { [$_, $by{$_}] } @order;
}

sub network {
  my ($text) = @_;
  my ($ip, $prefix) = split m{/}, $text;
  my $packed = inet_pton($ip =~ /:/ ? AF_INET6 : AF_INET, $ip) or die "bad network $text\n";
  return ($packed, $prefix);
}

# geoip.dat: GeoIPList { repeated GeoIP entry = 1 }, GeoIP { country_code = 1;
# repeated CIDR cidr = 2 }, CIDR { bytes ip = 1; uint32 prefix = 2 }.
# The sample ranges first, then the build machine's real country ranges (see country_ranges).
my @geoip = rows('geoip.txt');
my @countries = country_ranges();
my @listed = map { [$_->[0], network($_->[1])] } @geoip;
for my $c (@countries) {
  push @listed, map { [$c->[2], @$_] } cidrs($c->[4], $c->[3]);
}
my $list = '';
for my $g (grouped(@listed)) {
  my ($code, $rows) = @$g;
  my $entry = field_bytes(1, uc $code);
  for my $r (@$rows) {
    my (undef, $ip, $prefix) = @$r;
    $entry .= field_bytes(2, field_bytes(1, $ip) . field_int(2, $prefix));
  }
  $list .= field_bytes(1, $entry);
}
put('geoip.dat', $list);

# GeoSite.dat: GeoSiteList { repeated GeoSite entry = 1 }, GeoSite { country_code = 1;
# repeated Domain domain = 2 }, Domain { type = 1 (0 keyword, 1 regexp, 2 domain, 3 full);
# value = 2; repeated Attribute attribute = 3 }, Attribute { key = 1; bool_value = 2 }.
my %kinds = (keyword => 0, regexp => 1, domain => 2, full => 3);
$list = '';
for my $g (grouped(rows('geosite.txt'))) {
  my ($code, $rows) = @$g;
  my $entry = field_bytes(1, uc $code);
  for my $r (@$rows) {
    my (undef, $kind, $value, @attrs) = @$r;
    die "unknown kind $kind\n" unless exists $kinds{$kind};
    my $d = field_int(1, $kinds{$kind}) . field_bytes(2, $value);
    for my $a (@attrs) {
      (my $key = $a) =~ s/^@//;
      $d .= field_bytes(3, field_bytes(1, $key) . field_int(2, 1));
    }
    $entry .= field_bytes(2, $d);
  }
  $list .= field_bytes(1, $entry);
}
put('GeoSite.dat', $list);

sub mmdb {
  my ($name, $type, $root, $fill) = @_;
  my %types = (autonomous_system_number => 'uint32', autonomous_system_organization => 'utf8_string');
  my $t = MaxMind::DB::Writer::Tree->new(
    ip_version => 6, record_size => 24, database_type => $type, languages => ['en'],
    description => {en => 'sample data from special-use and documentation ranges'},
    map_key_type_callback => sub { $types{$_[0]} },
    remove_reserved_networks => 0, root_data_type => $root);
  $fill->($t);
  my $tmp = "$out/$name.tmp";
  open my $fh, '>:raw', $tmp or die "$tmp: $!\n";
  $t->write_tree($fh);
  close $fh or die "$tmp: $!\n";
  rename $tmp, "$out/$name" or die "$out/$name: $!\n";
}

# Real country ranges of public IPv4 addresses, where the build machine has Debian's
# geoip-database (its legacy country file) and Geo::IP (libgeo-ip-perl) to read it: every range
# of the file with its country code, lower case. Without them the database holds the sample
# ranges only.
sub country_ranges {
  my $file = $ENV{TORVANE_GEOIP_LEGACY} // '/usr/share/GeoIP/GeoIP.dat';
  return () unless -r $file && eval { require Geo::IP; 1 };
  my $gi = Geo::IP->open($file, Geo::IP::GEOIP_MEMORY_CACHE()) or return ();
  my @ranges;
  my $ip = 0;
  while ($ip <= 0xFFFFFFFF) {
    my $text = join '.', unpack 'C4', pack 'N', $ip;
    my ($from, $to) = $gi->range_by_ip($text);
    last unless defined $to;
    my $end = unpack 'N', inet_pton(AF_INET, $to);
    last if $end < $ip;
    my $code = $gi->country_code_by_addr($text);
    if (defined $code && $code =~ /^[A-Z]{2}$/) {
      # A range that goes on from the one before in the same country extends it.
      if (@ranges && $ranges[-1][2] eq lc $code && $ranges[-1][3] + 1 == $ip) {
        @{$ranges[-1]}[1, 3] = ($to, $end);
      } else {
        push @ranges, [$text, $to, lc $code, $end, $ip];
      }
    }
    $ip = $end + 1;
  }
  return @ranges;
}
# The IPv4 blocks (packed address, prefix) that cover the addresses from .. to exactly, each
# the largest that starts where the one before ended.
sub cidrs {
  my ($from, $to) = @_;
  my @out;
  while ($from <= $to) {
    my $prefix = 32;
    while ($prefix > 0) {
      my $block = 2**(33 - $prefix);
      last if $from % $block != 0 || $from + $block - 1 > $to;
      $prefix--;
    }
    push @out, [pack('N', $from), $prefix];
    $from += 2**(32 - $prefix);
  }
  return @out;
}
# geoip.selvanedb: the compact country database, one code text per range; the sample ranges go
# in last, over anything the real data says of them.
mmdb('geoip.selvanedb', 'Selvane-geoip0', 'utf8_string', sub {
  my ($t) = @_;
  $t->insert_range("::$_->[0]", "::$_->[1]", $_->[2]) for @countries;
  $t->insert_network($_->[1], $_->[0]) for @geoip;
});
print STDERR "make-carried: geoip.dat and geoip.selvanedb with " . scalar(@countries)
  . " country ranges of the build machine's geoip-database\n" if @countries;

# ASN.mmdb in the common ASN layout.
mmdb('ASN.mmdb', 'GeoLite2-ASN', 'map', sub {
  my ($t) = @_;
  for my $r (rows('asn.txt')) {
    my ($net, $number, @org) = @$r;
    $t->insert_network($net, {autonomous_system_number => $number + 0,
                              autonomous_system_organization => join(' ', @org)});
  }
});

opendir my $dh, "$src/ruleset" or die "$src/ruleset: $!\n";
for my $f (sort grep { /\.yaml$/ } readdir $dh) {
  copy("$src/ruleset/$f", "$out/ruleset/$f.tmp") or die "$f: $!\n";
  rename "$out/ruleset/$f.tmp", "$out/ruleset/$f" or die "$f: $!\n";
}
