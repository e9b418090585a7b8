#pragma once
// One DNS message, parsed from and packed to the wire by libldns. The header, the questions and
// the three record sections are reached through this type only, so that ldns stays out of every
// other header. The OPT pseudo-record is kept apart from the additional section (as ldns keeps
// it): `HasOpt`, `UdpSize` and `Options` read it; it is written back by `Pack` after the
// additional records. Messages are move-only; `Copy` makes an independent one.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/addr.h"
#include "core/common/runtime/error.h"

struct ldns_struct_pkt;

namespace torvane::dns {

// Record types the core looks at by number.
inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNS = 2;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeSOA = 6;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeMX = 15;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kTypeSVCB = 64;
inline constexpr uint16_t kTypeHTTPS = 65;
inline constexpr uint16_t kTypeANY = 255;
inline constexpr uint16_t kClassINET = 1;

inline constexpr int kOpcodeQuery = 0;
inline constexpr int kOpcodeStatus = 2;
inline constexpr int kOpcodeUpdate = 5;

inline constexpr int kRcodeSuccess = 0;
inline constexpr int kRcodeFormatError = 1;
inline constexpr int kRcodeServerFailure = 2;
inline constexpr int kRcodeNameError = 3;
inline constexpr int kRcodeNotImplemented = 4;
inline constexpr int kRcodeRefused = 5;

inline constexpr uint16_t kOptionClientSubnet = 8;

// The largest message the wire allows (TCP framing and UDP both stop there).
inline constexpr size_t kMaxMessageSize = 65535;
// The plain UDP limit without EDNS.
inline constexpr size_t kMinUdpSize = 512;

enum class Section { Answer, Authority, Additional };

struct Question {
  std::string name;  // text form, as asked (final dot and letter case kept)
  uint16_t type = 0;
  uint16_t cls = kClassINET;
};

struct EdnsOption {
  uint16_t code = 0;
  std::vector<uint8_t> data;
};

// The body of a client-subnet option as it stands in a message.
struct ClientSubnet {
  uint16_t family = 0;  // 1 IPv4, 2 IPv6
  uint8_t source_bits = 0;
  uint8_t scope_bits = 0;
  net::IP address;  // the bytes sent, widened to the family's length
};

// One key=value of an SVCB or HTTPS record's parameter list.
struct SvcParam {
  uint16_t key = 0;  // 1 alpn, 4 ipv4hint, 5 ech, 6 ipv6hint
  std::vector<uint8_t> value;
};

class Message {
 public:
  Message();  // an empty query: id 0, no question
  ~Message();
  Message(Message&&) noexcept;
  Message& operator=(Message&&) noexcept;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  // Parses one message; malformed input (lengths past the end, bad pointers, loops) fails with
  // "dns: <reason>". Input beyond kMaxMessageSize is refused unread.
  static Result<Message> Parse(std::span<const uint8_t> wire);
  // A recursive query for one name (a final dot is added when missing) and type.
  static Message NewQuery(std::string_view name, uint16_t type, uint16_t id = 0);

  Message Copy() const;
  // The wire form, names compressed.
  Result<std::vector<uint8_t>> Pack() const;

  // --- header ---
  uint16_t Id() const;
  void SetId(uint16_t id);
  bool Response() const;
  void SetResponse(bool on);
  int Opcode() const;
  void SetOpcode(int op);
  // The response code, with the extended bits of the OPT record when there is one.
  int Rcode() const;
  void SetRcode(int rcode);
  bool Authoritative() const;
  void SetAuthoritative(bool on);
  bool Truncated() const;
  void SetTruncated(bool on);
  bool RecursionDesired() const;
  void SetRecursionDesired(bool on);
  bool RecursionAvailable() const;
  void SetRecursionAvailable(bool on);
  bool AuthenticatedData() const;
  void SetAuthenticatedData(bool on);
  bool CheckingDisabled() const;
  void SetCheckingDisabled(bool on);

  // --- questions ---
  size_t QuestionCount() const;
  std::vector<Question> Questions() const;
  std::optional<Question> FirstQuestion() const;
  void AddQuestion(std::string_view name, uint16_t type, uint16_t cls = kClassINET);
  void ClearQuestions();

  // --- records ---
  size_t Count(Section s) const;
  uint16_t RecordType(Section s, size_t i) const;
  uint32_t RecordTtl(Section s, size_t i) const;
  void SetRecordTtl(Section s, size_t i, uint32_t ttl);
  std::string RecordName(Section s, size_t i) const;
  // The record in the zone-file form ("name. 60 IN A 1.2.3.4").
  std::string RecordText(Section s, size_t i) const;
  // Adds a record given in the zone-file form; "dns: <reason>" when it does not parse.
  Error AddRecord(Section s, std::string_view text);
  // Adds an A (IPv4 ip) or AAAA record whose owner is the first question's name as written, of
  // class IN; "dns: <reason>" without a question.
  Error AddAddressRecord(Section s, const net::IP& ip, uint32_t ttl);
  // Removes every record of the section for which drop(type) holds, keeping the others' order.
  void RemoveRecords(Section s, const std::function<bool(uint16_t type)>& drop);
  void ClearSection(Section s);
  // The A and AAAA addresses of the answer section in order (IPv4-mapped ones unmapped).
  std::vector<net::IP> AnswerAddresses() const;
  // The parameters of the answer section's record i when it is an SVCB or HTTPS record.
  std::vector<SvcParam> SvcParams(size_t i) const;

  // --- the OPT record ---
  bool HasOpt() const;
  uint16_t UdpSize() const;
  // Adds an OPT record with the given payload size when there is none; sets the size otherwise.
  void SetOpt(uint16_t udp_size);
  void RemoveOpt();
  std::vector<EdnsOption> Options() const;
  // Replaces the OPT record's option list (an OPT record is added when there is none).
  void SetOptions(const std::vector<EdnsOption>& options);
  std::optional<ClientSubnet> GetClientSubnet() const;
  // Puts a client-subnet option for the prefix into the message: an existing one is left alone
  // unless override is set (then family, source length and address are replaced, the scope
  // kept); a missing OPT record is added with payload size 0. True when the message changed.
  bool SetClientSubnet(const net::Prefix& prefix, bool override);

  // Drops records from the end (additional, then authority, then answer; the OPT record stays)
  // until the packed message fits in size bytes; TC is set once an answer record goes.
  void Truncate(size_t size);

  // The first question as "name\tCLASS\tTYPE"; empty without a question.
  std::string QuestionText() const;
  // The whole message in the usual dig-like text form (for logs and tests).
  std::string String() const;

 private:
  explicit Message(ldns_struct_pkt* pkt);
  struct Free {
    void operator()(ldns_struct_pkt* p) const;
  };
  std::unique_ptr<ldns_struct_pkt, Free> pkt_;
};

// The mnemonic of a record type ("A", "AAAA", "TYPE65534" for one the codec does not know).
std::string TypeName(uint16_t type);
// The type of a mnemonic of the standard table, matched exactly ("AAAA", not "aaaa").
std::optional<uint16_t> TypeByName(std::string_view name);
// True when the codec has a record layout for the type.
bool KnownType(uint16_t type);
std::string ClassName(uint16_t cls);
// "NOERROR", "SERVFAIL", "REFUSED", ...; "RCODE<n>" for others.
std::string RcodeName(int rcode);

// The RFC 7871 option body for a prefix: family, source length, scope 0, the address cut to
// the prefix's whole bytes with the bits past the prefix cleared.
std::vector<uint8_t> ClientSubnetBody(const net::Prefix& prefix, uint8_t scope_bits = 0);

}  // namespace torvane::dns
