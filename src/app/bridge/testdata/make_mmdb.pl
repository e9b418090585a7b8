#!/usr/bin/perl
# make_mmdb.pl DIR: writes one small database per record layout of the shell's MMDB tests into
# DIR (asn.mmdb, city.mmdb, country.mmdb, domain.mmdb, conn.mmdb, anon.mmdb, enterprise.mmdb).
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my $dir = shift or die "usage: make_mmdb.pl DIR\n";

my %names = (en => 'Testland', de => 'Testlandia');
my %country = (geoname_id => 123, iso_code => 'TL', names => \%names, is_in_european_union => 1);
my %continent = (geoname_id => 6255148, code => 'EU', names => {en => 'Europe'});
my %location = (time_zone => 'Europe/Berlin', latitude => 52.5, longitude => 13.25, metro_code => 7,
                accuracy_radius => 100);

my %layouts = (
  'asn' => ['GeoLite2-ASN', {autonomous_system_number => 64500, autonomous_system_organization => 'Example Net'}],
  'city' => ['GeoLite2-City', {
    city => {geoname_id => 2950159, names => {en => 'Berlin'}},
    postal => {code => '10115'},
    continent => \%continent,
    subdivisions => [{geoname_id => 2950157, iso_code => 'BE', names => {en => 'Land Berlin'}}],
    country => \%country,
    registered_country => \%country,
    location => \%location,
    traits => {is_anycast => 1},
  }],
  'country' => ['GeoLite2-Country', {continent => \%continent, country => \%country}],
  'domain' => ['GeoIP2-Domain', {domain => 'example.com'}],
  'conn' => ['GeoIP2-Connection-Type', {connection_type => 'Cable/DSL'}],
  'anon' => ['GeoIP2-Anonymous-IP', {is_anonymous => 1, is_anonymous_vpn => 1, is_tor_exit_node => 1}],
  'enterprise' => ['GeoIP2-Enterprise', {
    city => {geoname_id => 2950159, names => {en => 'Berlin'}, confidence => 80},
    postal => {code => '10115', confidence => 40},
    country => {%country, confidence => 99},
    traits => {isp => 'Example ISP', autonomous_system_number => 64500, static_ip_score => 1.5,
               user_type => 'residential', is_legitimate_proxy => 1},
    location => \%location,
  }],
);

my %types = (
  autonomous_system_number => 'uint32', autonomous_system_organization => 'utf8_string',
  city => 'map', postal => 'map', continent => 'map', subdivisions => ['array', 'map'], country => 'map',
  registered_country => 'map', location => 'map', traits => 'map', names => 'map', en => 'utf8_string',
  de => 'utf8_string', geoname_id => 'uint32', iso_code => 'utf8_string', code => 'utf8_string',
  is_in_european_union => 'boolean', time_zone => 'utf8_string', latitude => 'double', longitude => 'double',
  metro_code => 'uint16', accuracy_radius => 'uint16', is_anycast => 'boolean', domain => 'utf8_string',
  connection_type => 'utf8_string', is_anonymous => 'boolean', is_anonymous_vpn => 'boolean',
  is_tor_exit_node => 'boolean', confidence => 'uint16', isp => 'utf8_string', static_ip_score => 'double',
  user_type => 'utf8_string', is_legitimate_proxy => 'boolean',
);

for my $file (sort keys %layouts) {
  my ($type, $record) = @{$layouts{$file}};
  my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version => 6, record_size => 24, database_type => $type, languages => ['en', 'de'],
    description => {en => 'test database'}, map_key_type_callback => sub { $types{$_[0]} },
  );
  $tree->insert_network('81.2.69.0/24', $record);
  $tree->insert_network('2a01:4f8::/32', $record);
  open my $fh, '>:raw', "$dir/$file.mmdb" or die "$dir/$file.mmdb: $!";
  $tree->write_tree($fh);
  close $fh;
}
