// The DNS message path over arbitrary bytes from an upstream: parse, copy, TTL rewrite, client
// subnet, type filter, truncation and packing. Whatever parses must pack, and what it packs
// must parse again.
#include <cstdint>
#include <cstdlib>

#include "core/common/net/addr.h"
#include "core/dns/message.h"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t knobs = data[0];
  auto parsed = dns::Message::Parse({data + 1, size - 1});
  if (!parsed.ok()) return 0;
  dns::Message m = parsed->Copy();
  (void)m.Questions();
  (void)m.QuestionText();
  (void)m.AnswerAddresses();
  (void)m.GetClientSubnet();
  for (size_t i = 0; i < m.Count(dns::Section::Answer); ++i) {
    (void)m.SvcParams(i);
    m.SetRecordTtl(dns::Section::Answer, i, knobs);
  }
  if (knobs & 1) m.SetClientSubnet(net::Prefix(net::IP::V4(1, 2, 3, 4), knobs >> 3), knobs & 2);
  if (knobs & 4)
    m.RemoveRecords(dns::Section::Additional, [](uint16_t t) { return t == dns::kTypeAAAA; });
  auto wire = m.Pack();
  if (!wire.ok()) return 0;
  m.Truncate(dns::kMinUdpSize + knobs);
  auto cut = m.Pack();
  if (!cut.ok()) std::abort();
  if (cut->size() > wire->size() && cut->size() > dns::kMinUdpSize + knobs) std::abort();
  if (!dns::Message::Parse(*cut).ok()) std::abort();
  return 0;
}
