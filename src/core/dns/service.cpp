#include "core/dns/service.h"

#include <mutex>

#include "core/common/encoding/format.h"
#include "core/common/net/readfull.h"
#include "core/log/log.h"

namespace torvane::dns {

const Error ErrNeedQuestion = Error::Sentinel("at least one question is required");

namespace {

constexpr uint32_t kHostsTTL = 10;
constexpr Duration kRelayBudget = std::chrono::seconds(5);

std::mutex g_service_mu;
ServicePtr g_service;

class ChainService final : public Service {
 public:
  ChainService(Resolvers rs, bool ipv6, HostsFunc hosts)
      : rs_(std::move(rs)), ipv6_(ipv6), hosts_(std::move(hosts)) {}

  Result<Message> ServeMsg(const ContextPtr& ctx, const Message& req) override {
    auto q = req.FirstQuestion();
    if (!q) return ErrNeedQuestion;
    if (hosts_ && IsIPRequest(*q) && q->type != kTypeCNAME) {
      if (auto answer = FromHosts(req, *q)) return std::move(*answer);
    }
    if (!ipv6_ && q->type == kTypeAAAA) return EmptyAnswer(req);
    if (!rs_.Main) return resolver::ErrIPNotFound;
    auto r = rs_.Main->Exchange(ctx, req);
    if (!r.ok()) {
      log::Debugln("[DNS Server] Exchange %s failed: %v", req.QuestionText(), r.error());
      return r.error();
    }
    MakeReply(*r, req);
    r->SetAuthoritative(true);
    return r;
  }

 private:
  std::optional<Message> FromHosts(const Message& req, const Question& q) {
    std::string host = q.name;
    while (!host.empty() && host.back() == '.') host.pop_back();
    auto ips = hosts_(host);
    if (!ips) return std::nullopt;
    Message m = req.Copy();
    const bool want4 = q.type == kTypeA;
    for (const auto& ip : *ips) {
      if (ip.Is4() != want4) continue;
      (void)m.AddRecord(Section::Answer, Format("%s %d IN %s %s", q.name, kHostsTTL,
                                                want4 ? "A" : "AAAA", ip.String()));
    }
    if (m.Count(Section::Answer) == 0) return std::nullopt;
    MakeReply(m, req);
    m.SetRcode(kRcodeSuccess);
    m.SetAuthoritative(true);
    m.SetRecursionAvailable(true);
    return m;
  }

  Resolvers rs_;
  bool ipv6_;
  HostsFunc hosts_;
};

}  // namespace

ServicePtr NewService(Resolvers resolvers, bool ipv6, HostsFunc hosts) {
  return std::make_shared<ChainService>(std::move(resolvers), ipv6, std::move(hosts));
}

void SetService(ServicePtr s) {
  std::lock_guard lk(g_service_mu);
  g_service = std::move(s);
}

ServicePtr CurrentService() {
  std::lock_guard lk(g_service_mu);
  return g_service;
}

Result<Message> ServeMsg(const ContextPtr& ctx, const Message& request) {
  ServicePtr s = CurrentService();
  if (!s) return resolver::ErrIPNotFound;
  return s->ServeMsg(ctx, request);
}

void MakeReply(Message& answer, const Message& request) {
  answer.SetId(request.Id());
  answer.SetResponse(true);
  answer.SetOpcode(request.Opcode());
  answer.SetRecursionDesired(request.RecursionDesired());
  answer.SetCheckingDisabled(request.CheckingDisabled());
  answer.ClearQuestions();
  if (auto q = request.FirstQuestion()) answer.AddQuestion(q->name, q->type, q->cls);
}

Result<std::vector<uint8_t>> RelayDnsPacket(const ContextPtr& ctx, std::span<const uint8_t> payload,
                                            size_t max_size) {
  auto req = Message::Parse(payload);
  if (!req.ok()) return req.error();
  auto answer = ServeMsg(ctx, *req);
  if (!answer.ok()) {
    Message fail;
    MakeReply(fail, *req);
    fail.SetRcode(kRcodeServerFailure);
    return fail.Pack();
  }
  MakeReply(*answer, *req);
  if (max_size > 0) answer->Truncate(max_size);
  return answer->Pack();
}

Error RelayDnsConn(const ContextPtr& ctx, net::Conn& conn, Duration read_timeout) {
  std::vector<uint8_t> buf(kMaxStreamQuery + 2);
  Error out;
  for (;;) {
    if (read_timeout > Duration::zero()) conn.SetReadDeadline(Now() + read_timeout);
    uint8_t len[2];
    if (net::ReadFull(conn, len).err) break;
    const size_t n = static_cast<size_t>(len[0] << 8 | len[1]);
    if (n > kMaxStreamQuery) break;
    if (net::ReadFull(conn, std::span<uint8_t>(buf.data(), n)).err) break;
    auto [mctx, cancel] = WithTimeout(ctx, kRelayBudget);
    auto answer = RelayDnsPacket(mctx, std::span<const uint8_t>(buf.data(), n), 0);
    cancel();
    if (!answer.ok()) {
      out = answer.error();
      break;
    }
    std::vector<uint8_t> framed;
    framed.reserve(answer->size() + 2);
    framed.push_back(static_cast<uint8_t>(answer->size() >> 8));
    framed.push_back(static_cast<uint8_t>(answer->size()));
    framed.insert(framed.end(), answer->begin(), answer->end());
    if (auto w = conn.Write(framed); w.err) {
      out = w.err;
      break;
    }
  }
  conn.Close();
  return out;
}

}  // namespace torvane::dns
