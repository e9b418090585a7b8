#include <algorithm>
#include <cctype>
#include <vector>

#include "core/common/encoding/format.h"
#include "core/common/net/readfull.h"
#include "core/common/pool/pool.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/task.h"
#include "core/dns/client.h"

namespace torvane::dns {
namespace {

const Error kIdMismatch = Error::Sentinel("id mismatch");

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A reply answers the query when it is a response with the query's id and question. A server
// that refuses to parse a query may send its error code without the question.
bool Answers(const Message& reply, uint16_t id, const std::optional<Question>& q) {
  if (!reply.Response() || reply.Id() != id) return false;
  auto rq = reply.FirstQuestion();
  if (!rq) return reply.Rcode() != kRcodeSuccess;
  return q && rq->type == q->type && rq->cls == q->cls && SameName(rq->name, q->name);
}

}  // namespace

Result<Message> ExchangeOnTask(const ContextPtr& ctx, std::string_view name,
                               std::function<Result<Message>()> fn) {
  struct Outcome {
    std::shared_ptr<Message> reply;
    Error err;
  };
  auto done = std::make_shared<Chan<Outcome>>(1);
  StartTask(name, [fn = std::move(fn), done] {
    auto r = fn();
    done->TrySend(r.ok() ? Outcome{std::make_shared<Message>(std::move(*r)), {}}
                         : Outcome{nullptr, r.error()});
  });
  ChanStatus status;
  auto got = done->Recv(ctx, &status);
  if (!got) return ctx->Err() ? ctx->Err() : errors::Canceled;
  if (got->err) return got->err;
  return std::move(*got->reply);
}

size_t ReceiveSize(const Message& query) {
  if (query.HasOpt() && query.UdpSize() >= kMinUdpSize) return query.UdpSize();
  return 4096;
}

Message EmptyAnswer(const Message& query) {
  Message m;
  m.SetId(query.Id());
  m.SetResponse(true);
  m.SetOpcode(query.Opcode());
  if (query.Opcode() == 0) {
    m.SetRecursionDesired(query.RecursionDesired());
    m.SetCheckingDisabled(query.CheckingDisabled());
  }
  m.SetRcode(kRcodeSuccess);
  if (auto q = query.FirstQuestion()) m.AddQuestion(q->name, q->type, q->cls);
  m.SetAuthoritative(true);
  m.SetRecursionAvailable(true);
  return m;
}

Result<Message> ExchangeConn(net::Conn& conn, const Message& query, bool stream,
                             TimePoint deadline) {
  auto wire = query.Pack();
  if (!wire.ok()) return wire.error();
  conn.SetDeadline(deadline);
  const uint16_t id = query.Id();
  const auto question = query.FirstQuestion();
  if (stream) {
    std::vector<uint8_t> framed;
    framed.reserve(wire->size() + 2);
    framed.push_back(static_cast<uint8_t>(wire->size() >> 8));
    framed.push_back(static_cast<uint8_t>(wire->size()));
    framed.insert(framed.end(), wire->begin(), wire->end());
    if (auto w = conn.Write(framed); w.err) return w.err;
    uint8_t len[2];
    if (auto r = net::ReadFull(conn, len); r.err) return r.err;
    // The length is 16 bits, so what a server announces is bounded by the wire's limit.
    const size_t n = static_cast<size_t>(len[0] << 8 | len[1]);
    if (n < 12) return Error::New("dns: message too short");
    std::vector<uint8_t> body(n);
    if (auto r = net::ReadFull(conn, body); r.err) return r.err;
    auto reply = Message::Parse(body);
    if (!reply.ok()) return reply.error();
    if (reply->Id() != id) return kIdMismatch;
    if (!Answers(*reply, id, question))
      return Error::New("dns: reply does not answer the question");
    return reply;
  }
  if (auto w = conn.Write(*wire); w.err) return w.err;
  // Datagrams of any size up to the wire's limit are taken, so that a reply larger than the
  // advertised size is read whole instead of being dropped by the socket. The buffer comes from
  // the pool: a fresh 64 KiB one per exchange, zeroed, cost more than the exchange itself (the
  // memset and the page faults of its new pages).
  pool::Buffer buf = pool::Get(static_cast<int64_t>(std::max(ReceiveSize(query), kMaxMessageSize)));
  for (;;) {
    auto r = conn.Read(buf.span());
    if (r.err) return r.err;
    auto reply = Message::Parse(std::span<const uint8_t>(buf.data(), r.n));
    // Anything else that reaches the socket (stray or forged datagrams) is skipped.
    if (reply.ok() && Answers(*reply, id, question)) return reply;
  }
}

}  // namespace torvane::dns
