#include "core/transport/vmess/vmess_server.h"

#include <cstring>

#include "core/common/encoding/format.h"
#include "core/common/net/addr.h"
#include "core/common/runtime/task.h"
#include "core/common/utils/uuid.h"

namespace torvane::transport::vmess {

const Error ErrUnknownUser = Error::Sentinel("vmess: invalid user");
const Error ErrReplayed = Error::Sentinel("vmess: replayed request");
const Error ErrBadTimestamp = Error::Sentinel("vmess: timestamp out of range");
const Error ErrInvalidRequest = Error::Sentinel("vmess: invalid request header");

namespace {

// The largest sealed AEAD header accepted: the plain header is at most 1 + 16 + 16 + 4 + 1 +
// 2 + 1 + 256 + 15 + 4 bytes.
constexpr size_t kMaxHeader = 512;

// The plain request header from take(n), which hands out the next n bytes of it.
template <typename Take>
Result<Request> ParsePlain(Take&& take) {
  std::vector<uint8_t> all;
  auto next = [&](size_t n) -> Result<std::span<uint8_t>> {
    auto r = take(n);
    if (!r.ok()) return r.error() == errors::EOF_ ? errors::UnexpectedEOF : r.error();
    all.insert(all.end(), r->begin(), r->end());
    return std::span(all.data() + all.size() - n, n);
  };
  auto fixed = next(38);  // version .. command
  if (!fixed.ok()) return fixed.error();
  const uint8_t* f = fixed->data();
  if (f[0] != 1) return ErrInvalidRequest;
  Request req;
  std::memcpy(req.body.iv.data(), f + 1, 16);
  std::memcpy(req.body.key.data(), f + 17, 16);
  req.response_check = f[33];
  req.options = f[34];
  const size_t padding = f[35] >> 4;
  const uint8_t sec = f[35] & 0x0f;
  req.command = f[37];
  switch (sec) {
    case 1: req.security = Security::Legacy; break;
    case 3: req.security = Security::Aes128Gcm; break;
    case 4: req.security = Security::Chacha20Poly1305; break;
    case 5:
    case 6: req.security = Security::None; break;
    default: return Errorf("%w: security %d", ErrInvalidRequest, sec);
  }
  if (req.command != kCommandTCP && req.command != kCommandUDP && req.command != kCommandMux)
    return Errorf("%w: command %d", ErrInvalidRequest, req.command);
  if (req.command == kCommandMux) {
    // A multiplexed session names no destination of its own: no port and address follow.
    req.destination = {std::string(kMuxDestination), 0};
  } else {
    auto pa = next(3);
    if (!pa.ok()) return pa.error();
    req.destination.port = GetU16(pa->data());
    const uint8_t atype = (*pa)[2];
    switch (atype) {
      case 1: {
        auto a = next(4);
        if (!a.ok()) return a.error();
        req.destination.host = net::IP::V4((*a)[0], (*a)[1], (*a)[2], (*a)[3]).String();
        break;
      }
      case 3: {
        auto a = next(16);
        if (!a.ok()) return a.error();
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), a->data(), 16);
        req.destination.host = net::IP::V6(b).String();
        break;
      }
      case 2: {
        auto n = next(1);
        if (!n.ok()) return n.error();
        const size_t len = (*n)[0];
        if (len == 0) return Errorf("%w: empty host name", ErrInvalidRequest);
        auto a = next(len);
        if (!a.ok()) return a.error();
        req.destination.host.assign(a->begin(), a->end());
        break;
      }
      default: return Errorf("%w: address type %d", ErrInvalidRequest, atype);
    }
  }
  auto rest = next(padding + 4);
  if (!rest.ok()) return rest.error();
  const uint32_t sum = GetU32(all.data() + all.size() - 4);
  if (Fnv1a32(std::span(all.data(), all.size() - 4)) != sum)
    return Errorf("%w: checksum", ErrInvalidRequest);
  return req;
}

// The response header of a request: the check byte and no command, sealed (AEAD form) or in
// AES-128-CFB under the response keys (legacy form; with the legacy security the body goes on
// in the same stream, so writer runs it).
std::vector<uint8_t> ResponseHeader(const Request& req, bool aead, BodyWriter& writer) {
  const BodyKeys keys = ResponseKeys(req.body, aead);
  const uint8_t plain[4] = {req.response_check, 0, 0, 0};
  std::vector<uint8_t> header;
  if (aead) {
    header.resize(2 + Aead::kOverhead + 4 + Aead::kOverhead);
    uint8_t len[2];
    PutU16(len, 4);
    auto len_key = Kdf16(keys.key, {AsBytes("AEAD Resp Header Len Key")});
    auto len_iv = Kdf(keys.iv, {AsBytes("AEAD Resp Header Len IV")});
    Aead(AeadKind::Aes128Gcm, len_key).Seal(len_iv.data(), len, 2, header.data());
    auto key = Kdf16(keys.key, {AsBytes("AEAD Resp Header Key")});
    auto iv = Kdf(keys.iv, {AsBytes("AEAD Resp Header IV")});
    Aead(AeadKind::Aes128Gcm, key).Seal(iv.data(), plain, 4, header.data() + 2 + Aead::kOverhead);
  } else {
    header.assign(plain, plain + 4);
    if (writer.HasCfb())
      writer.EncryptPrefix(header);
    else
      CfbStream(keys.key, keys.iv, false).Apply(header.data(), header.size());
  }
  return header;
}

// The decrypted stream of one request; the response header goes out with the first write.
net::ConnPtr NewServerConn(net::ConnPtr inner, std::unique_ptr<Source> source, const Request& req,
                           bool aead) {
  BodyWriter writer(req.security, req.options, ResponseKeys(req.body, aead));
  std::vector<uint8_t> header = ResponseHeader(req, aead, writer);
  return std::make_shared<BodyConn>(std::move(inner), std::move(source), std::move(writer),
                                    BodyReader(req.security, req.options, req.body),
                                    std::move(header), req.command == kCommandUDP);
}

}  // namespace

Result<Request> DecodeRequest(std::span<const uint8_t> plain) {
  std::vector<uint8_t> copy(plain.begin(), plain.end());
  size_t at = 0;
  auto parsed = ParsePlain([&](size_t n) -> Result<std::span<uint8_t>> {
    if (at + n > copy.size()) return ErrInvalidRequest;
    at += n;
    return std::span(copy.data() + at - n, n);
  });
  if (!parsed.ok()) return parsed.error();
  if (at != copy.size()) return ErrInvalidRequest;
  return parsed;
}

Service::Service(Clock now) : now_(now ? std::move(now) : std::chrono::system_clock::now) {}

Service::~Service() { Close(); }

int64_t Service::NowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
}

Error Service::UpdateUsers(const std::vector<std::string>& names,
                           const std::vector<std::string>& ids, const std::vector<int>& alter_ids) {
  if (names.size() != ids.size() || ids.size() != alter_ids.size())
    return Error::New("vmess: user lists of different lengths");
  std::vector<User> users;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (alter_ids[i] < 0 || alter_ids[i] > 65535)
      return Errorf("vmess: invalid alterId: %d", alter_ids[i]);
    User u;
    u.name = names[i];
    u.id = utils::UUIDMap(ids[i]).bytes;
    u.cmd_key = CmdKey(u.id);
    u.auth_key = Kdf16(u.cmd_key, {AsBytes("AES Auth ID Encryption")});
    u.alter_ids = AlterIds(u.id, alter_ids[i]);
    users.push_back(std::move(u));
  }
  {
    std::lock_guard lk(mu_);
    users_ = std::move(users);
  }
  RenewLegacy();
  return Error();
}

void Service::RenewLegacy() {
  std::lock_guard lk(mu_);
  legacy_.clear();
  const int64_t now = NowSeconds();
  const int64_t window = kTimeWindow.count();
  for (size_t ui = 0; ui < users_.size(); ++ui) {
    const User& u = users_[ui];
    if (u.alter_ids.empty()) continue;
    auto add = [&](const Bytes16& id) {
      for (int64_t t = now - window; t <= now + window; ++t) {
        uint8_t tsb[8];
        PutU64(tsb, static_cast<uint64_t>(t));
        legacy_[HmacMd5(id, tsb)] = {ui, t};
      }
    };
    add(u.id);
    for (const auto& a : u.alter_ids) add(a);
  }
}

Error Service::Start() {
  std::lock_guard lk(mu_);
  if (running_) return Error();
  bool legacy = false;
  for (const auto& u : users_) legacy |= !u.alter_ids.empty();
  if (!legacy) return Error();
  running_ = true;
  stop_ = std::make_shared<Signal>();
  std::weak_ptr<Service> weak = weak_from_this();
  StartTask("vmess legacy keys", [weak, stop = stop_] {
    while (!stop->WaitFor(kLegacyRenewal)) {
      auto s = weak.lock();
      if (!s) return;
      s->RenewLegacy();
    }
  });
  return Error();
}

void Service::Close() {
  std::shared_ptr<Signal> stop;
  {
    std::lock_guard lk(mu_);
    stop = std::move(stop_);
    running_ = false;
  }
  if (stop) stop->Fire();
}

bool Service::Remember(const Bytes16& auth) {
  const int64_t now = NowSeconds();
  std::lock_guard lk(mu_);
  if (now - seen_swept_ > kTimeWindow.count()) {
    // Entries older than twice the window can no longer pass the time check: forget them.
    for (auto it = seen_.begin(); it != seen_.end();)
      it = now - it->second > 2 * kTimeWindow.count() ? seen_.erase(it) : std::next(it);
    seen_swept_ = now;
  }
  return seen_.emplace(auth, now).second;
}

Result<Accepted> Service::Accept(net::ConnPtr conn) {
  auto source = std::make_unique<Source>(*conn);
  auto first = source->Take(16);
  if (!first.ok()) return first.error();
  Bytes16 auth;
  std::memcpy(auth.data(), first->data(), 16);

  std::vector<User> users;
  std::optional<LegacyHit> legacy;
  {
    std::lock_guard lk(mu_);
    users = users_;
    if (auto it = legacy_.find(auth); it != legacy_.end()) legacy = it->second;
  }
  const int64_t now = NowSeconds();
  Request req;
  const User* user = nullptr;
  bool aead = false;
  for (const User& u : users) {
    const Bytes16 plain = AesDecryptBlock(u.auth_key, auth);
    if (Crc32(std::span(plain.data(), 12)) != GetU32(plain.data() + 12)) continue;
    const int64_t ts =
        static_cast<int64_t>(uint64_t(GetU32(plain.data())) << 32 | GetU32(plain.data() + 4));
    if (ts < now - kTimeWindow.count() || ts > now + kTimeWindow.count()) return ErrBadTimestamp;
    user = &u;
    aead = true;
    break;
  }
  if (aead) {
    if (!Remember(auth)) return ErrReplayed;
    auto lead = source->Take(2 + Aead::kOverhead + 8);
    if (!lead.ok()) return lead.error();
    std::vector<uint8_t> lead_bytes(lead->begin(), lead->end());
    const std::span<const uint8_t> nonce(lead_bytes.data() + 2 + Aead::kOverhead, 8);
    auto len_key = Kdf16(user->cmd_key, {AsBytes("VMess Header AEAD Key_Length"), auth, nonce});
    auto len_nonce = Kdf(user->cmd_key, {AsBytes("VMess Header AEAD Nonce_Length"), auth, nonce});
    uint8_t len_bytes[2];
    if (!Aead(AeadKind::Aes128Gcm, len_key)
             .Open(len_nonce.data(), lead_bytes.data(), 2 + Aead::kOverhead, len_bytes, auth))
      return ErrInvalidRequest;
    const size_t len = GetU16(len_bytes);
    if (len > kMaxHeader || len < 38 + 4) return ErrInvalidRequest;
    auto sealed = source->Take(len + Aead::kOverhead);
    if (!sealed.ok())
      return sealed.error() == errors::EOF_ ? errors::UnexpectedEOF : sealed.error();
    auto key = Kdf16(user->cmd_key, {AsBytes("VMess Header AEAD Key"), auth, nonce});
    auto iv = Kdf(user->cmd_key, {AsBytes("VMess Header AEAD Nonce"), auth, nonce});
    std::vector<uint8_t> plain(len);
    if (!Aead(AeadKind::Aes128Gcm, key)
             .Open(iv.data(), sealed->data(), sealed->size(), plain.data(), auth))
      return ErrInvalidRequest;
    auto parsed = DecodeRequest(plain);
    if (!parsed.ok()) return parsed.error();
    req = *parsed;
  } else if (legacy) {
    user = &users[legacy->user];
    uint8_t tsb[8];
    PutU64(tsb, static_cast<uint64_t>(legacy->time));
    source->SetCfb(std::make_unique<CfbStream>(user->cmd_key, Md5({tsb, tsb, tsb, tsb}), true));
    auto parsed = ParsePlain([&](size_t n) { return source->Take(n); });
    source->SetCfb(nullptr);
    if (!parsed.ok()) return parsed.error();
    req = *parsed;
  } else {
    return ErrUnknownUser;
  }
  // One request's body keys are never accepted twice.
  Bytes16 session = req.body.key;
  for (size_t i = 0; i < 16; ++i) session[i] ^= req.body.iv[i] ^ req.response_check;
  session[0] ^= 0x80;  // apart from the auth ids in the same table
  if (!Remember(session)) return ErrReplayed;
  if (req.security == Security::Legacy)
    source->SetCfb(std::make_unique<CfbStream>(req.body.key, req.body.iv, true));

  Accepted out;
  out.user = user->name;
  out.command = req.command;
  out.destination = req.destination;
  out.conn = NewServerConn(conn, std::move(source), req, aead);
  return out;
}

}  // namespace torvane::transport::vmess
