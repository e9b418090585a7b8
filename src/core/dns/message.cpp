/*
 * Wraps an ldns packet as a DNS message that can be parsed, built, edited, cut to size and packed
 * again. Message owns the packet and the packet owns its records, so dropping a record means
 * freeing it and shrinking its list. The header's counts are stored apart from the lists, which is
 * why edits to the records end by bringing the two back in step. EDNS data lives outside the
 * additional section, in packet fields and a present flag; its options are decoded into a vector,
 * changed there and written back whole. The free functions at the end turn type, class and rcode
 * numbers into text.
 */
#include "core/dns/message.h"

#include <ldns/ldns.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/common/encoding/format.h"

namespace torvane::dns {
namespace {

// ldns hands out malloc'd texts and buffers.
std::string TakeText(char* s) {
  // A null text, which ldns returns on failure, becomes an empty string.
  if (s == nullptr) return {};
  std::string out(s);
  std::free(s);
  return out;
}

Error LdnsError(ldns_status st) {
  return Error::New(std::string("dns: ") + ldns_get_errorstr_by_id(st));
}

// Returns a list that still belongs to the packet, so callers must not free it. The final null is
// reached just for a value outside the enum.
ldns_rr_list* SectionList(ldns_pkt* p, Section s) {
  switch (s) {
    case Section::Answer: return ldns_pkt_answer(p);
    case Section::Authority: return ldns_pkt_authority(p);
    case Section::Additional: return ldns_pkt_additional(p);
  }
  return nullptr;
}

// Keeps the header's counts in step with the lists after an edit.
void SyncCounts(ldns_pkt* p) {
  // The packer writes these header fields as they stand, so a stale count would give a message
  // whose header disagrees with its records. The OPT record is not in the additional list; ldns
  // adds it when packing.
  ldns_pkt_set_qdcount(p, static_cast<uint16_t>(ldns_rr_list_rr_count(ldns_pkt_question(p))));
  ldns_pkt_set_ancount(p, static_cast<uint16_t>(ldns_rr_list_rr_count(ldns_pkt_answer(p))));
  ldns_pkt_set_nscount(p, static_cast<uint16_t>(ldns_rr_list_rr_count(ldns_pkt_authority(p))));
  ldns_pkt_set_arcount(p, static_cast<uint16_t>(ldns_rr_list_rr_count(ldns_pkt_additional(p))));
}

// Packed into a buffer that starts small and grows, as Pack does: the library's ldns_pkt2wire
// takes the largest message size at once, and freeing 64 KiB per call made the allocator
// consolidate its free lists on every answer the server checks against the client's size.
size_t PackedSize(const ldns_pkt* p) {
  std::unique_ptr<ldns_buffer, void (*)(ldns_buffer*)> buf(ldns_buffer_new(512), ldns_buffer_free);
  if (!buf || ldns_pkt2buffer_wire(buf.get(), p) != LDNS_STATUS_OK ||
      ldns_buffer_status(buf.get()) != LDNS_STATUS_OK)
    return SIZE_MAX;
  return ldns_buffer_position(buf.get());
}

// Appends the entries of an rdf of raw TLVs (a two-byte code, a two-byte length, the value) as
// T{code, value}; a cut entry is not handed on.
template <class T>
void AppendTLVs(const ldns_rdf* data, std::vector<T>& out) {
  const uint8_t* b = ldns_rdf_data(data);
  size_t n = ldns_rdf_size(data);
  size_t pos = 0;
  // For the bytes 00 08 00 02 ab cd the code is 8 and the length 2, and pos moves from 0 to 4 and
  // then to 6. Fewer than four bytes left over end the loop.
  while (pos + 4 <= n) {
    uint16_t code = static_cast<uint16_t>(b[pos] << 8 | b[pos + 1]);
    size_t len = static_cast<size_t>(b[pos + 2] << 8 | b[pos + 3]);
    pos += 4;
    // Compared as a remainder, which cannot underflow because pos is at most n here. Entries read
    // before the cut one stay in out.
    if (len > n - pos) break;
    out.push_back({code, std::vector<uint8_t>(b + pos, b + pos + len)});
    pos += len;
  }
}

// The OPT record's option list as ldns keeps it (raw TLVs in one rdf).
std::vector<EdnsOption> DecodeOptions(const ldns_rdf* data) {
  std::vector<EdnsOption> out;
  if (data != nullptr) AppendTLVs(data, out);
  return out;
}

ldns_rdf* EncodeOptions(const std::vector<EdnsOption>& options) {
  std::vector<uint8_t> wire;
  for (const auto& o : options) {
    // The length field has two bytes, so longer data is cut to 65535 to keep length and value in
    // agreement.
    size_t len = std::min<size_t>(o.data.size(), 0xffff);
    wire.push_back(static_cast<uint8_t>(o.code >> 8));
    wire.push_back(static_cast<uint8_t>(o.code));
    wire.push_back(static_cast<uint8_t>(len >> 8));
    wire.push_back(static_cast<uint8_t>(len));
    wire.insert(wire.end(), o.data.begin(), o.data.begin() + static_cast<ptrdiff_t>(len));
  }
  // No options are stored as no rdf at all, which DecodeOptions reads back as an empty list.
  if (wire.empty()) return nullptr;
  return ldns_rdf_new_frm_data(LDNS_RDF_TYPE_UNKNOWN, wire.size(), wire.data());
}

// Takes ownership of data, which may be null to clear the options, and frees what was there
// before. The new rdf must not share memory with the old one.
void ReplaceEdnsData(ldns_pkt* p, ldns_rdf* data) {
  if (ldns_rdf* old = ldns_pkt_edns_data(p)) ldns_rdf_deep_free(old);
  ldns_pkt_set_edns_data(p, data);
  // Options are kept in the raw form only, so that the packer has one source.
  if (p->_edns_list != nullptr) {
    ldns_edns_option_list_deep_free(p->_edns_list);
    p->_edns_list = nullptr;
  }
}

// The text form of a domain name. ldns's own formatter takes a 64 KiB buffer for every name,
// and that allocation (with the page faults of its fresh pages) cost more than the rest of a
// cached answer; an absolute name of plain labels (letters, digits, '-', '_', '*') is written
// here instead, to the same text. Any other name, with bytes ldns escapes, goes through ldns.
std::string NameText(const ldns_rdf* name) {
  if (name == nullptr) return {};
  const uint8_t* b = ldns_rdf_data(name);
  const size_t n = ldns_rdf_size(name);
  if (ldns_rdf_get_type(name) == LDNS_RDF_TYPE_DNAME && n >= 1 && n <= LDNS_MAX_DOMAINLEN) {
    // The root name is a single zero byte and has no label for the loop to write.
    if (n == 1 && b[0] == 0) return ".";
    std::string out;
    out.reserve(n);
    size_t pos = 0;
    bool plain = true;
    // Reads length-prefixed labels: 01 'a' 04 't' 'e' 's' 't' 00 gives "a.test." and leaves pos at
    // 7, on the closing zero of the 8 bytes. A label with another character clears plain, and the
    // text built so far is discarded.
    while (plain && pos < n && b[pos] != 0) {
      const size_t len = b[pos++];
      // A label has at most 63 bytes and must lie within the data; otherwise the name is left to
      // ldns.
      if (len > 63 || len > n - pos) {
        plain = false;
        break;
      }
      for (size_t i = 0; i < len; ++i) {
        const unsigned char c = b[pos + i];
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-' && c != '_' && c != '*') plain = false;
      }
      out.append(reinterpret_cast<const char*>(b + pos), len);
      out.push_back('.');
      pos += len;
    }
    // Plain labels that end with the root label exactly at the end of the data.
    if (plain && pos + 1 == n && b[pos] == 0 && !out.empty()) return out;
  }
  return TakeText(ldns_rdf2str(name));
}

// The question's name is in NameText form, so it ends with a dot. Only a null record gives no
// result.
std::optional<Question> QuestionOf(const ldns_rr* rr) {
  if (rr == nullptr) return std::nullopt;
  Question q;
  q.name = NameText(ldns_rr_owner(rr));
  q.type = static_cast<uint16_t>(ldns_rr_get_type(rr));
  q.cls = static_cast<uint16_t>(ldns_rr_get_class(rr));
  return q;
}

}  // namespace

void Message::Free::operator()(ldns_struct_pkt* p) const { ldns_pkt_free(p); }

// The packet is freed by the Free deleter, together with the records pushed into it. A moved-from
// Message holds no packet and may only be assigned to or destroyed.
Message::Message() : pkt_(ldns_pkt_new()) {}
Message::Message(ldns_struct_pkt* pkt) : pkt_(pkt) {}
Message::~Message() = default;
Message::Message(Message&&) noexcept = default;
Message& Message::operator=(Message&&) noexcept = default;

// The size limits are checked before ldns sees the data. On success the new packet passes to the
// returned Message; on failure a packet that ldns may have left behind is freed here.
Result<Message> Message::Parse(std::span<const uint8_t> wire) {
  if (wire.size() > kMaxMessageSize) return Error::New("dns: message too large");
  if (wire.size() < LDNS_HEADER_SIZE) return Error::New("dns: message too short");
  ldns_pkt* p = nullptr;
  ldns_status st = ldns_wire2pkt(&p, wire.data(), wire.size());
  if (st != LDNS_STATUS_OK) {
    if (p != nullptr) ldns_pkt_free(p);
    return LdnsError(st);
  }
  return Message(p);
}

Message Message::NewQuery(std::string_view name, uint16_t type, uint16_t id) {
  Message m;
  m.SetId(id);
  m.SetRecursionDesired(true);
  m.AddQuestion(name, type);
  return m;
}

// The clone has its own records, so editing or truncating it leaves this message as it was.
Message Message::Copy() const {
  ldns_pkt* c = ldns_pkt_clone(pkt_.get());
  // An OPT with UDP size 0 and no options has nothing but this flag to mark it, so the flag is
  // carried over explicitly.
  c->_edns_present = pkt_->_edns_present;
  // The clone keeps its options in the raw form alone, the same rule ReplaceEdnsData applies.
  if (c->_edns_list != nullptr) {
    ldns_edns_option_list_deep_free(c->_edns_list);
    c->_edns_list = nullptr;
  }
  return Message(c);
}

Result<std::vector<uint8_t>> Message::Pack() const {
  // A buffer that starts small and grows as the message needs: the library's own packer takes
  // the largest message size at once, and freeing that much per message makes the allocator
  // consolidate and hand memory back to the system every time.
  std::unique_ptr<ldns_buffer, void (*)(ldns_buffer*)> buf(ldns_buffer_new(512), ldns_buffer_free);
  if (!buf) return LdnsError(LDNS_STATUS_MEM_ERR);
  ldns_status st = ldns_pkt2buffer_wire(buf.get(), pkt_.get());
  if (st != LDNS_STATUS_OK) return LdnsError(st);
  // Writing can also fail inside the buffer, for instance when it cannot grow, so its own status
  // is checked besides the packer's.
  if (ldns_buffer_status(buf.get()) != LDNS_STATUS_OK)
    return LdnsError(ldns_buffer_status(buf.get()));
  const size_t size = ldns_buffer_position(buf.get());
  if (size > kMaxMessageSize) return Error::New("dns: message too large");
  const uint8_t* wire = ldns_buffer_begin(buf.get());
  // The bytes are copied out because the buffer is freed on return.
  return std::vector<uint8_t>(wire, wire + size);
}

uint16_t Message::Id() const { return ldns_pkt_id(pkt_.get()); }
void Message::SetId(uint16_t id) { ldns_pkt_set_id(pkt_.get(), id); }
bool Message::Response() const { return ldns_pkt_qr(pkt_.get()); }
void Message::SetResponse(bool on) { ldns_pkt_set_qr(pkt_.get(), on); }
int Message::Opcode() const { return static_cast<int>(ldns_pkt_get_opcode(pkt_.get())); }
void Message::SetOpcode(int op) {
  // The opcode field has four bits, so higher bits of op are dropped.
  ldns_pkt_set_opcode(pkt_.get(), static_cast<ldns_pkt_opcode>(op & 0xf));
}
// With EDNS the code has 12 bits: the low four from the header and the upper eight from the OPT
// record. Code 16 is stored as low 0 and extended 1, and (1 << 4) | 0 gives 16 again.
int Message::Rcode() const {
  int low = ldns_pkt_get_rcode(pkt_.get()) & 0xf;
  return HasOpt() ? (ldns_pkt_edns_extended_rcode(pkt_.get()) << 4) | low : low;
}
void Message::SetRcode(int rcode) {
  ldns_pkt_set_rcode(pkt_.get(), static_cast<uint8_t>(rcode & 0xf));
  // An existing OPT is also written for small codes, so that the upper bits of an earlier code do
  // not remain. A code above 15 does not fit the header; its nonzero upper part makes ldns treat
  // EDNS as present.
  if (HasOpt() || rcode > 0xf)
    ldns_pkt_set_edns_extended_rcode(pkt_.get(), static_cast<uint8_t>(rcode >> 4));
}
bool Message::Authoritative() const { return ldns_pkt_aa(pkt_.get()); }
void Message::SetAuthoritative(bool on) { ldns_pkt_set_aa(pkt_.get(), on); }
bool Message::Truncated() const { return ldns_pkt_tc(pkt_.get()); }
void Message::SetTruncated(bool on) { ldns_pkt_set_tc(pkt_.get(), on); }
bool Message::RecursionDesired() const { return ldns_pkt_rd(pkt_.get()); }
void Message::SetRecursionDesired(bool on) { ldns_pkt_set_rd(pkt_.get(), on); }
bool Message::RecursionAvailable() const { return ldns_pkt_ra(pkt_.get()); }
void Message::SetRecursionAvailable(bool on) { ldns_pkt_set_ra(pkt_.get(), on); }
bool Message::AuthenticatedData() const { return ldns_pkt_ad(pkt_.get()); }
void Message::SetAuthenticatedData(bool on) { ldns_pkt_set_ad(pkt_.get(), on); }
bool Message::CheckingDisabled() const { return ldns_pkt_cd(pkt_.get()); }
void Message::SetCheckingDisabled(bool on) { ldns_pkt_set_cd(pkt_.get(), on); }

size_t Message::QuestionCount() const {
  return ldns_rr_list_rr_count(ldns_pkt_question(pkt_.get()));
}

std::vector<Question> Message::Questions() const {
  std::vector<Question> out;
  const ldns_rr_list* l = ldns_pkt_question(pkt_.get());
  for (size_t i = 0; i < ldns_rr_list_rr_count(l); ++i)
    out.push_back(*QuestionOf(ldns_rr_list_rr(l, i)));
  return out;
}

std::optional<Question> Message::FirstQuestion() const {
  const ldns_rr_list* l = ldns_pkt_question(pkt_.get());
  if (ldns_rr_list_rr_count(l) == 0) return std::nullopt;
  return QuestionOf(ldns_rr_list_rr(l, 0));
}

void Message::AddQuestion(std::string_view name, uint16_t type, uint16_t cls) {
  std::string text(name);
  // The name is taken as absolute whether or not it ends in a dot, and an empty name becomes the
  // root.
  if (text.empty() || text.back() != '.') text.push_back('.');
  ldns_rdf* owner = ldns_dname_new_frm_str(text.c_str());
  // A name that ldns cannot parse is replaced by the root, so the record still has an owner.
  if (owner == nullptr) owner = ldns_dname_new_frm_str(".");
  ldns_rr* rr = ldns_rr_new();
  ldns_rr_set_owner(rr, owner);
  ldns_rr_set_type(rr, static_cast<ldns_rr_type>(type));
  ldns_rr_set_class(rr, static_cast<ldns_rr_class>(cls));
  ldns_rr_set_question(rr, true);
  // The list takes over the record, and the record its owner name.
  ldns_rr_list_push_rr(ldns_pkt_question(pkt_.get()), rr);
  SyncCounts(pkt_.get());
}

void Message::ClearQuestions() {
  ldns_rr_list* l = ldns_pkt_question(pkt_.get());
  // Setting the count does not free anything, so the records are freed first.
  for (size_t i = 0; i < ldns_rr_list_rr_count(l); ++i) ldns_rr_free(ldns_rr_list_rr(l, i));
  ldns_rr_list_set_rr_count(l, 0);
  SyncCounts(pkt_.get());
}

size_t Message::Count(Section s) const { return ldns_rr_list_rr_count(SectionList(pkt_.get(), s)); }

// Like the other record accessors below, expects i to be less than Count(s); the index is not
// checked here.
uint16_t Message::RecordType(Section s, size_t i) const {
  return static_cast<uint16_t>(ldns_rr_get_type(ldns_rr_list_rr(SectionList(pkt_.get(), s), i)));
}
uint32_t Message::RecordTtl(Section s, size_t i) const {
  return ldns_rr_ttl(ldns_rr_list_rr(SectionList(pkt_.get(), s), i));
}
void Message::SetRecordTtl(Section s, size_t i, uint32_t ttl) {
  ldns_rr_set_ttl(ldns_rr_list_rr(SectionList(pkt_.get(), s), i), ttl);
}
std::string Message::RecordName(Section s, size_t i) const {
  return NameText(ldns_rr_owner(ldns_rr_list_rr(SectionList(pkt_.get(), s), i)));
}
std::string Message::RecordText(Section s, size_t i) const {
  std::string t = TakeText(ldns_rr2str(ldns_rr_list_rr(SectionList(pkt_.get(), s), i)));
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

Error Message::AddRecord(Section s, std::string_view text) {
  std::string line(text);
  ldns_rr* rr = nullptr;
  ldns_status st = ldns_rr_new_frm_str(&rr, line.c_str(), 0, nullptr, nullptr);
  if (st != LDNS_STATUS_OK) return LdnsError(st);
  ldns_rr_list_push_rr(SectionList(pkt_.get(), s), rr);
  SyncCounts(pkt_.get());
  return {};
}

// The record's owner is the name of the first question, so without a question this fails with a
// no-data error. The type, A or AAAA, follows from the address.
Error Message::AddAddressRecord(Section s, const net::IP& ip, uint32_t ttl) {
  ldns_rr_list* questions = ldns_pkt_question(pkt_.get());
  if (questions == nullptr || ldns_rr_list_rr_count(questions) == 0)
    return LdnsError(LDNS_STATUS_NO_DATA);
  const ldns_rdf* owner = ldns_rr_owner(ldns_rr_list_rr(questions, 0));
  if (owner == nullptr) return LdnsError(LDNS_STATUS_NO_DATA);
  const bool v4 = ip.Is4();
  const auto bytes = ip.Bytes();
  ldns_rdf* data =
      ldns_rdf_new_frm_data(v4 ? LDNS_RDF_TYPE_A : LDNS_RDF_TYPE_AAAA, bytes.size(), bytes.data());
  ldns_rr* rr = ldns_rr_new();
  if (data == nullptr || rr == nullptr) {
    // One of the two may have been allocated; freeing a null pointer does nothing in either
    // function.
    ldns_rdf_deep_free(data);
    ldns_rr_free(rr);
    return LdnsError(LDNS_STATUS_MEM_ERR);
  }
  // Cloned because the question keeps its own name, and both records free theirs.
  ldns_rr_set_owner(rr, ldns_rdf_clone(owner));
  ldns_rr_set_type(rr, v4 ? LDNS_RR_TYPE_A : LDNS_RR_TYPE_AAAA);
  ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr, ttl);
  ldns_rr_push_rdf(rr, data);
  ldns_rr_list_push_rr(SectionList(pkt_.get(), s), rr);
  SyncCounts(pkt_.get());
  return {};
}

// Compacts the list in place and keeps the order. The write index never passes the read index, so
// no unread record is overwritten: dropping the second of three leaves kept at 2, with the third
// moved to slot 1.
void Message::RemoveRecords(Section s, const std::function<bool(uint16_t)>& drop) {
  ldns_rr_list* l = SectionList(pkt_.get(), s);
  size_t kept = 0;
  const size_t n = ldns_rr_list_rr_count(l);
  for (size_t i = 0; i < n; ++i) {
    ldns_rr* rr = ldns_rr_list_rr(l, i);
    if (drop(static_cast<uint16_t>(ldns_rr_get_type(rr)))) {
      ldns_rr_free(rr);
    } else {
      ldns_rr_list_set_rr(l, rr, kept++);
    }
  }
  ldns_rr_list_set_rr_count(l, kept);
  SyncCounts(pkt_.get());
}

void Message::ClearSection(Section s) {
  RemoveRecords(s, [](uint16_t) { return true; });
}

std::vector<net::IP> Message::AnswerAddresses() const {
  std::vector<net::IP> out;
  const ldns_rr_list* l = ldns_pkt_answer(pkt_.get());
  for (size_t i = 0; i < ldns_rr_list_rr_count(l); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(l, i);
    ldns_rr_type t = ldns_rr_get_type(rr);
    // Skips CNAMEs and other types that may sit in the same answer, and records without exactly
    // one data field.
    if ((t != LDNS_RR_TYPE_A && t != LDNS_RR_TYPE_AAAA) || ldns_rr_rd_count(rr) != 1) continue;
    const ldns_rdf* rd = ldns_rr_rdf(rr, 0);
    size_t n = ldns_rdf_size(rd);
    if (n != 4 && n != 16) continue;
    net::IP ip = net::IP::FromBytes(std::span<const uint8_t>(ldns_rdf_data(rd), n));
    // Unmap turns an IPv4-mapped IPv6 address into plain IPv4, so the caller sees one form.
    if (ip.IsValid()) out.push_back(ip.Unmap());
  }
  return out;
}

// The index counts within the answer section. An index past its end, or a record that is neither
// SVCB nor HTTPS, gives an empty list.
std::vector<SvcParam> Message::SvcParams(size_t i) const {
  std::vector<SvcParam> out;
  const ldns_rr_list* l = ldns_pkt_answer(pkt_.get());
  if (i >= ldns_rr_list_rr_count(l)) return out;
  const ldns_rr* rr = ldns_rr_list_rr(l, i);
  ldns_rr_type t = ldns_rr_get_type(rr);
  if (t != LDNS_RR_TYPE_SVCB && t != LDNS_RR_TYPE_HTTPS) return out;
  // Priority, target name, then the parameters as key, length, value.
  for (size_t k = 0; k < ldns_rr_rd_count(rr); ++k) {
    const ldns_rdf* rd = ldns_rr_rdf(rr, k);
    if (ldns_rdf_get_type(rd) == LDNS_RDF_TYPE_SVCPARAMS) AppendTLVs(rd, out);
  }
  return out;
}

bool Message::HasOpt() const { return ldns_pkt_edns(pkt_.get()); }
uint16_t Message::UdpSize() const { return ldns_pkt_edns_udp_size(pkt_.get()); }

// Sets the advertised size and marks the OPT as present, which a size of 0 would not do by itself.
// Existing options stay.
void Message::SetOpt(uint16_t udp_size) {
  ldns_pkt_set_edns_udp_size(pkt_.get(), udp_size);
  pkt_->_edns_present = 1;
}

void Message::RemoveOpt() {
  // ldns reports EDNS as present when any of these fields is set, so clearing the flag alone would
  // not remove the OPT.
  ReplaceEdnsData(pkt_.get(), nullptr);
  ldns_pkt_set_edns_udp_size(pkt_.get(), 0);
  ldns_pkt_set_edns_extended_rcode(pkt_.get(), 0);
  ldns_pkt_set_edns_version(pkt_.get(), 0);
  ldns_pkt_set_edns_z(pkt_.get(), 0);
  ldns_pkt_set_edns_do(pkt_.get(), false);
  pkt_->_edns_present = 0;
}

std::vector<EdnsOption> Message::Options() const {
  return DecodeOptions(ldns_pkt_edns_data(pkt_.get()));
}

void Message::SetOptions(const std::vector<EdnsOption>& options) {
  pkt_->_edns_present = 1;
  // The options are encoded before the old data is freed. An empty list leaves an OPT that carries
  // no options.
  ReplaceEdnsData(pkt_.get(), EncodeOptions(options));
}

std::optional<ClientSubnet> Message::GetClientSubnet() const {
  for (const auto& o : Options()) {
    // An option too short for family and prefix lengths is passed over, and the search goes on to
    // the next.
    if (o.code != kOptionClientSubnet || o.data.size() < 4) continue;
    ClientSubnet cs;
    cs.family = static_cast<uint16_t>(o.data[0] << 8 | o.data[1]);
    cs.source_bits = o.data[2];
    cs.scope_bits = o.data[3];
    std::array<uint8_t, 16> addr{};
    size_t width = cs.family == 1 ? 4 : 16;
    // Senders omit the trailing address bytes, so the missing ones stay zero: family 1 with bytes
    // c0 00 02 gives 192.0.2.0. Bytes beyond the family's width are ignored.
    size_t n = std::min(width, o.data.size() - 4);
    std::copy_n(o.data.begin() + 4, n, addr.begin());
    cs.address = net::IP::FromBytes(std::span<const uint8_t>(addr.data(), width));
    return cs;
  }
  return std::nullopt;
}

std::vector<uint8_t> ClientSubnetBody(const net::Prefix& prefix, uint8_t scope_bits) {
  const net::IP& ip = prefix.Addr();
  const int bits = std::clamp(prefix.Bits(), 0, ip.BitLen());
  std::vector<uint8_t> body;
  body.push_back(0);
  body.push_back(ip.Is4() ? 1 : 2);
  body.push_back(static_cast<uint8_t>(bits));
  body.push_back(scope_bits);
  auto bytes = ip.Bytes();
  const size_t keep = (static_cast<size_t>(bits) + 7) / 8;
  body.insert(body.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(keep));
  // Bits past the prefix must be zero in this option. A remainder means that at least one address
  // byte was added, so back() is never the scope byte.
  if (bits % 8 != 0) body.back() &= static_cast<uint8_t>(0xff << (8 - bits % 8));
  return body;
}

// Returns false, with the message unchanged, just when a subnet option exists and override is off.
// Other options are kept and written back with the new one.
bool Message::SetClientSubnet(const net::Prefix& prefix, bool override) {
  std::vector<EdnsOption> options = HasOpt() ? Options() : std::vector<EdnsOption>{};
  auto it = std::find_if(options.begin(), options.end(),
                         [](const EdnsOption& o) { return o.code == kOptionClientSubnet; });
  if (it != options.end() && !override) return false;
  if (!HasOpt()) SetOpt(0);
  uint8_t scope = 0;
  if (it != options.end()) {
    // Replacing the subnet keeps the scope length already in the option; a new option starts with
    // 0.
    if (it->data.size() >= 4) scope = it->data[3];
    it->data = ClientSubnetBody(prefix, scope);
  } else {
    options.push_back({kOptionClientSubnet, ClientSubnetBody(prefix, scope)});
  }
  SetOptions(options);
  return true;
}

// Drops records from the end, additional first and answers last, until the packed message fits. If
// even the header, question and OPT are larger than size, no records are kept and the result still
// exceeds it.
void Message::Truncate(size_t size) {
  ldns_pkt* p = pkt_.get();
  if (PackedSize(p) <= size) return;
  ldns_rr_list* lists[3] = {ldns_pkt_answer(p), ldns_pkt_authority(p), ldns_pkt_additional(p)};
  size_t counts[3];
  size_t total = 0;
  for (int s = 0; s < 3; ++s) total += counts[s] = ldns_rr_list_rr_count(lists[s]);
  // Keeps the first k records in section order, counted across the sections.
  auto keep = [&](size_t k) {
    for (int s = 0; s < 3; ++s) {
      size_t here = std::min(k, counts[s]);
      ldns_rr_list_set_rr_count(lists[s], here);
      k -= here;
    }
    SyncCounts(p);
  };
  // The packed size grows with k: the largest k that fits is found in log(total) packs.
  size_t lo = 0, hi = total;
  while (lo < hi) {
    // Rounded up, because with lo = 1 and hi = 2 rounding down would try 1 again without end. With
    // 5 records of which 2 fit, it tries 3, 1 and 2 and ends at lo = 2.
    size_t mid = lo + (hi - lo + 1) / 2;
    keep(mid);
    if (PackedSize(p) <= size) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  // Free what goes, then settle the counts on the kept records.
  keep(total);
  size_t k = lo;
  for (int s = 0; s < 3; ++s) {
    size_t here = std::min(k, counts[s]);
    for (size_t i = here; i < counts[s]; ++i) ldns_rr_free(ldns_rr_list_rr(lists[s], i));
    ldns_rr_list_set_rr_count(lists[s], here);
    k -= here;
  }
  SyncCounts(p);
  // The TC bit is set when answers were lost; losing authority or additional records alone does
  // not set it.
  if (ldns_rr_list_rr_count(lists[0]) < counts[0]) SetTruncated(true);
}

std::string Message::QuestionText() const {
  auto q = FirstQuestion();
  if (!q) return {};
  // For an A query for a.test this gives "a.test.", "IN" and "A" separated by tabs; without a
  // question the text is empty.
  return q->name + "\t" + ClassName(q->cls) + "\t" + TypeName(q->type);
}

std::string Message::String() const { return TakeText(ldns_pkt2str(pkt_.get())); }

bool KnownType(uint16_t type) {
  const ldns_rr_descriptor* d = ldns_rr_descript(type);
  // ldns gives a generic descriptor for types it does not know, so the descriptor's own type must
  // match the one asked for.
  return d != nullptr && d->_name != nullptr && static_cast<uint16_t>(d->_type) == type;
}

std::string TypeName(uint16_t type) {
  if (type == kTypeOPT) return "OPT";
  const ldns_rr_descriptor* d = ldns_rr_descript(type);
  if (d != nullptr && d->_name != nullptr && static_cast<uint16_t>(d->_type) == type)
    return d->_name;
  // An unknown number gets the generic form, so 65280 becomes "TYPE65280".
  return "TYPE" + std::to_string(type);
}

std::optional<uint16_t> TypeByName(std::string_view name) {
  const std::string text(name);
  const uint16_t t = static_cast<uint16_t>(ldns_get_rr_type_by_name(text.c_str()));
  // Accepts a name just when TypeName gives the same text back. ldns also reads "a" and "TYPE1" as
  // type 1, but both are refused here because its name is "A".
  if (t == 0 || !KnownType(t) || TypeName(t) != text) return std::nullopt;
  return t;
}

std::string ClassName(uint16_t cls) {
  switch (cls) {
    case 1: return "IN";
    case 3: return "CH";
    case 4: return "HS";
    case 254: return "NONE";
    case 255: return "ANY";
    default: return "CLASS" + std::to_string(cls);
  }
}

std::string RcodeName(int rcode) {
  // The position in the table is the rcode, from 0 for NOERROR to 10 for NOTZONE, so entries must
  // not be moved. A code without a name, such as 11, becomes "RCODE11".
  static const char* const names[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN",
                                      "NOTIMP",  "REFUSED", "YXDOMAIN", "YXRRSET",
                                      "NXRRSET", "NOTAUTH", "NOTZONE"};
  if (rcode >= 0 && rcode < static_cast<int>(std::size(names))) return names[rcode];
  if (rcode == 16) return "BADSIG";
  return "RCODE" + std::to_string(rcode);
}

}  // namespace torvane::dns
