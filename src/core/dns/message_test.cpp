/*
 * Drives the DNS message type through its wire form and back. Messages built by calls are usually
 * packed and parsed again before the checks, so a flag, count or name that was right only in
 * memory shows up as a difference; hand-written bytes supply odd labels and broken input.
 * AddRecord and AddAddressRecord return an Error that tests true on failure, so ASSERT_FALSE
 * around them demands success. The tests share no state beyond the Reparse helper.
 */
#include "core/dns/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvane::dns::message_test {
namespace {

// Packs the message and parses the bytes again, so the caller checks what a receiver would see.
// The ASSERT macros can only leave a function returning void, hence EXPECT in this helper.
Message Reparse(const Message& m) {
  auto wire = m.Pack();
  EXPECT_TRUE(wire.ok()) << wire.error().Text();
  auto back = Message::Parse(*wire);
  EXPECT_TRUE(back.ok()) << back.error().Text();
  return std::move(*back);
}

TEST(MessageTest, QueryAndAnswerSurviveTheWire) {
  Message q = Message::NewQuery("Example.COM", kTypeAAAA, 0x1234);
  Message m = Reparse(q);
  EXPECT_EQ(m.Id(), 0x1234);
  EXPECT_TRUE(m.RecursionDesired());
  EXPECT_FALSE(m.Response());
  ASSERT_EQ(m.QuestionCount(), 1u);
  EXPECT_EQ(m.FirstQuestion()->name, "Example.COM.");  // case kept, final dot added
  EXPECT_EQ(m.FirstQuestion()->type, kTypeAAAA);
  EXPECT_EQ(m.QuestionText(), "Example.COM.\tIN\tAAAA");

  Message r = q.Copy();
  r.SetResponse(true);
  r.SetRcode(kRcodeSuccess);
  // Four records go in, but only two addresses may come out below: the CNAME has none, and the A
  // record sits in the additional section, which AnswerAddresses does not read.
  ASSERT_FALSE(r.AddRecord(Section::Answer, "Example.COM. 300 IN CNAME www.example.com."));
  ASSERT_FALSE(r.AddRecord(Section::Answer, "www.example.com. 60 IN AAAA ::ffff:1.2.3.4"));
  ASSERT_FALSE(r.AddRecord(Section::Answer, "www.example.com. 60 IN AAAA 2001:db8::1"));
  ASSERT_FALSE(r.AddRecord(Section::Additional, "x.example.com. 10 IN A 9.9.9.9"));
  Message back = Reparse(r);
  EXPECT_TRUE(back.Response());
  ASSERT_EQ(back.Count(Section::Answer), 3u);
  EXPECT_EQ(back.RecordTtl(Section::Answer, 1), 60u);
  auto ips = back.AnswerAddresses();
  ASSERT_EQ(ips.size(), 2u);
  EXPECT_EQ(ips[0].String(), "1.2.3.4");  // unmapped
  EXPECT_EQ(ips[1].String(), "2001:db8::1");
  // The copy is independent of the original.
  EXPECT_EQ(q.Count(Section::Answer), 0u);
}

// Names read off the wire come out in the codec's text form, escapes included, whether the
// plain-label shortcut writes them or the codec does: the owner of a record with the same name,
// formatted by the codec's record printer, is the yardstick.
TEST(MessageTest, NameTextsMatchTheCodecs) {
  // Each inner list holds the raw labels of one name, so a dot inside a label stays distinct from
  // a dot between labels. 63 bytes is the longest label the wire format allows.
  const std::vector<std::vector<std::string>> names = {
      {},                        // the root
      {"Example", "COM"},        // case kept
      {"a_b-c", "*", "x9"},      // plain labels
      {"a.b", "c"},              // a dot inside a label
      {"a b", "c"},              // a space
      {"back\\slash", "x"},      // a backslash
      {"semi;colon", "(p)"},     // other escaped punctuation
      {"q\"uote", "at@", "$d"},  // printable punctuation
      {"caf\xc3\xa9", "x"},      // bytes above ASCII
      {std::string(63, 'z'), "y"},
  };
  for (const auto& labels : names) {
    // The 12-byte header: id 0x1234, flags 0x8180 (a response with recursion desired and
    // available), one question, one answer, nothing in the other two sections. The question's name
    // therefore starts at offset 12.
    std::vector<uint8_t> wire = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
    for (const auto& l : labels) {
      wire.push_back(static_cast<uint8_t>(l.size()));
      wire.insert(wire.end(), l.begin(), l.end());
    }
    // The first zero ends the name; for the empty label list it is the whole name.
    wire.insert(wire.end(), {0, 0, 1, 0, 1});                    // root, A, IN
    // 0xc0, 12 is a compression pointer to offset 12, the question's name, so both sections decode
    // the same bytes.
    wire.insert(wire.end(), {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60,  // the same name, A, IN, 60
                             0, 4, 1, 2, 3, 4});
    auto m = Message::Parse(wire);
    ASSERT_TRUE(m.ok()) << m.error().Text();
    const std::string record = m->RecordText(Section::Answer, 0);
    // The owner ends at the first blank. This needs a space inside a label to be printed as an
    // escape: a raw one would cut the owner short and fail the comparisons.
    const std::string owner = record.substr(0, record.find_first_of("\t "));
    EXPECT_EQ(m->FirstQuestion()->name, owner) << record;
    EXPECT_EQ(m->RecordName(Section::Answer, 0), owner) << record;
  }
}

// The expected text pins the owner's letter case, the TTL and the type chosen from the address
// family, all after a pass over the wire.
TEST(MessageTest, AddressRecordsTakeTheQuestionsNameAsWritten) {
  struct Case {
    const char* ip;
    uint16_t type;
    const char* text;
  };
  const Case cases[] = {
      {"198.18.0.4", kTypeA, "A.Example.test.\t1\tIN\tA\t198.18.0.4"},
      {"fc00::4", kTypeAAAA, "A.Example.test.\t1\tIN\tAAAA\tfc00::4"},
  };
  for (const auto& c : cases) {
    Message m = Message::NewQuery("A.Example.test.", c.type, 3);
    ASSERT_FALSE(m.AddAddressRecord(Section::Answer, net::IP::Parse(c.ip).value(), 1));
    auto back = Message::Parse(m.Pack().value());
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back->Count(Section::Answer), 1u);
    EXPECT_EQ(back->RecordType(Section::Answer, 0), c.type);
    EXPECT_EQ(back->RecordText(Section::Answer, 0), c.text);
  }
  // Without a question there is no owner name to take, so the call has to report an error.
  Message empty;
  EXPECT_TRUE(empty.AddAddressRecord(Section::Answer, net::IP::Parse("10.0.0.1").value(), 1));
}

TEST(MessageTest, RemoveRecordsKeepsOrderAndCounts) {
  Message r = Message::NewQuery("a.test", kTypeA);
  for (const char* rr :
       {"a.test. 1 IN A 1.1.1.1", "a.test. 1 IN AAAA ::1", "a.test. 1 IN A 2.2.2.2"})
    ASSERT_FALSE(r.AddRecord(Section::Answer, rr));
  r.RemoveRecords(Section::Answer, [](uint16_t t) { return t == kTypeAAAA; });
  Message back = Reparse(r);
  ASSERT_EQ(back.Count(Section::Answer), 2u);
  EXPECT_EQ(back.AnswerAddresses()[1].String(), "2.2.2.2");
}

// A body is four fixed bytes (two of family, source length, scope) and then as many address bytes
// as the prefix touches. A /20 needs 3: the third, 3, is 00000011 and only its upper four bits
// belong to the prefix, so it becomes 0. A /56 keeps 7 bytes even though the last three are zero,
// and a /0 sends none.
TEST(MessageTest, ClientSubnetBodies) {
  struct Case {
    const char* prefix;
    std::vector<uint8_t> body;
  } cases[] = {
      {"1.2.3.4/32", {0, 1, 32, 0, 1, 2, 3, 4}},
      {"1.2.3.4/20", {0, 1, 20, 0, 1, 2, 0}},  // cut to 3 bytes, bits past 20 cleared
      {"1.2.3.4/0", {0, 1, 0, 0}},
      {"2001:db8::1/56", {0, 2, 56, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto p = net::Prefix::Parse(c.prefix);
    ASSERT_TRUE(p.ok()) << c.prefix;
    EXPECT_EQ(ClientSubnetBody(*p), c.body) << c.prefix;
  }
}

TEST(MessageTest, SetClientSubnetAddsOptOrRespectsExisting) {
  Message q = Message::NewQuery("a.test", kTypeA);
  ASSERT_FALSE(q.HasOpt());
  ASSERT_TRUE(q.SetClientSubnet(*net::Prefix::Parse("1.2.3.4/32"), false));
  Message sent = Reparse(q);
  ASSERT_TRUE(sent.HasOpt());
  // The new OPT record travels on the wire among the additional records but is not counted there.
  EXPECT_EQ(sent.Count(Section::Additional), 0u);
  ASSERT_EQ(sent.Options().size(), 1u);
  auto cs = sent.GetClientSubnet();
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->family, 1);
  EXPECT_EQ(cs->source_bits, 32);
  EXPECT_EQ(cs->address.String(), "1.2.3.4");

  // A query that already carries one keeps it unless asked to override; the scope stays.
  std::vector<uint8_t> body = ClientSubnetBody(*net::Prefix::Parse("10.0.0.0/8"), 7);
  Message own = Message::NewQuery("a.test", kTypeA);
  own.SetOpt(1232);
  // Another option stands before the subnet option, so the checks below can tell replacement in
  // place from removal and appending.
  own.SetOptions({{10, {1, 2, 3, 4, 5, 6, 7, 8}}, {kOptionClientSubnet, body}});
  // False reports an unchanged message: the /8 from the body above must survive.
  EXPECT_FALSE(own.SetClientSubnet(*net::Prefix::Parse("2001:db8::1/56"), false));
  EXPECT_EQ(Reparse(own).GetClientSubnet()->source_bits, 8);
  // With override, family 1 becomes 2 and source length 8 becomes 56, while scope 7 stays.
  EXPECT_TRUE(own.SetClientSubnet(*net::Prefix::Parse("2001:db8::1/56"), true));
  Message back = Reparse(own);
  EXPECT_EQ(back.UdpSize(), 1232);
  ASSERT_EQ(back.Options().size(), 2u);
  EXPECT_EQ(back.Options()[0].code, 10);  // other options keep their place
  cs = back.GetClientSubnet();
  EXPECT_EQ(cs->family, 2);
  EXPECT_EQ(cs->source_bits, 56);
  EXPECT_EQ(cs->scope_bits, 7);
  // The /56 cut removes the final 1 of 2001:db8::1.
  EXPECT_EQ(cs->address.String(), "2001:db8::");
}

TEST(MessageTest, TruncateDropsFromTheEndAndKeepsOpt) {
  Message r = Message::NewQuery("big.test", kTypeTXT);
  r.SetResponse(true);
  r.SetOpt(4096);
  const std::string chunk(200, 'x');
  // Each text is 201 characters, within the 255 one TXT string can hold, and the digit at its end
  // makes the records differ.
  for (int i = 0; i < 5; ++i)
    ASSERT_FALSE(
        r.AddRecord(Section::Answer, "big.test. 60 IN TXT \"" + chunk + std::to_string(i) + "\""));
  ASSERT_FALSE(r.AddRecord(Section::Additional, "add.test. 60 IN TXT \"" + chunk + "\""));
  ASSERT_GT(r.Pack()->size(), 1200u);

  // Room for all answers: only the additional record goes, and TC stays clear.
  Message a = r.Copy();
  // Ten bytes too few is less than the additional record takes, so dropping that one record is
  // enough.
  a.Truncate(a.Pack()->size() - 10);
  EXPECT_EQ(a.Count(Section::Additional), 0u);
  EXPECT_EQ(a.Count(Section::Answer), 5u);
  EXPECT_FALSE(a.Truncated());

  Message b = r.Copy();
  b.Truncate(512);
  auto wire = b.Pack();
  EXPECT_LE(wire->size(), 512u);
  // Header, question and OPT take 12 + 14 + 11 = 37 bytes, and each answer 214 with its name
  // compressed. Two answers give 465, which fits in 512; a third would give 679.
  EXPECT_EQ(b.Count(Section::Answer), 2u);
  EXPECT_TRUE(b.Truncated());
  Message back = Reparse(b);
  EXPECT_TRUE(back.HasOpt());
  EXPECT_EQ(back.UdpSize(), 4096);
  EXPECT_TRUE(back.Truncated());
}

TEST(MessageTest, MalformedInputFails) {
  // The second entry is shorter than the fixed 12-byte header. In the fourth, offset 12 holds a
  // pointer to offset 12, so a parser following it without a limit would never finish.
  std::vector<std::vector<uint8_t>> bad = {
      {},
      {0, 1, 0, 0},
      // One question announced, none present.
      {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0},
      // A name that points at itself.
      {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 12, 0, 1, 0, 1},
      // 65535 answers announced, none present.
      {0, 1, 0x81, 0x80, 0, 0, 0xff, 0xff, 0, 0, 0, 0},
  };
  for (const auto& b : bad) EXPECT_FALSE(Message::Parse(b).ok()) << b.size();
  EXPECT_FALSE(Message::Parse(std::vector<uint8_t>(kMaxMessageSize + 1)).ok());
}

TEST(MessageTest, TypeTable) {
  EXPECT_EQ(TypeName(kTypeA), "A");
  EXPECT_EQ(TypeName(kTypeHTTPS), "HTTPS");
  EXPECT_EQ(TypeName(65534), "TYPE65534");
  for (uint16_t t : {1, 28, 64, 65, 16}) EXPECT_TRUE(KnownType(t)) << t;
  // A type can have a printable name without having a layout: 65534 is named above yet unknown
  // here.
  for (uint16_t t : {0, 65534, 54321}) EXPECT_FALSE(KnownType(t)) << t;
  EXPECT_EQ(RcodeName(2), "SERVFAIL");
  EXPECT_EQ(RcodeName(5), "REFUSED");
}

TEST(MessageTest, SvcParamsOfAnHttpsRecord) {
  Message r = Message::NewQuery("svc.test", kTypeHTTPS);
  // The 1 and the dot are the record's priority and target, not parameters, so two parameters are
  // expected.
  ASSERT_FALSE(
      r.AddRecord(Section::Answer, "svc.test. 60 IN HTTPS 1 . alpn=h2,h3 ipv4hint=1.2.3.4"));
  Message back = Reparse(r);
  auto params = back.SvcParams(0);
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0].key, 1);
  // Each alpn name is preceded by its length byte, whereas the address hint below is the bare four
  // bytes.
  EXPECT_EQ(params[0].value, (std::vector<uint8_t>{2, 'h', '2', 2, 'h', '3'}));
  EXPECT_EQ(params[1].key, 4);
  EXPECT_EQ(params[1].value, (std::vector<uint8_t>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace torvane::dns::message_test
