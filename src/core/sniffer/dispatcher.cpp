/*
 * Finds a host name in the first bytes a client sends and writes it into the connection's
 * metadata. TCPSniff and UDPSniff both start with ShouldOverride, and a name found by either must
 * pass DomainCanReplace before Apply changes anything. For TCP, SniffDomain only peeks, so the
 * bytes stay in the buffer for the relay, and failures are counted per destination in skipList_.
 * For UDP, the name comes from the packet at hand or later, through a callback given to a wrapped
 * sender; no failures are counted there. NewDispatcher fills in the sniffers and settings before
 * it hands the dispatcher out.
 */
#include "core/sniffer/dispatcher.h"

#include "core/common/net/addr.h"
#include "core/constant/sniffer/type.h"
#include "core/log/log.h"
#include "core/sniffer/base.h"
#include "core/sniffer/registry.h"

namespace torvane::sniffer {

namespace {

using constant::NetWork;

bool Covers(const constant::sniffer::Sniffer& s, NetWork network, uint16_t port) {
  const NetWork n = s.SupportNetwork();
  return (n == network || n == NetWork::ALLNet) && s.SupportPort(port);
}

// A failure to read the first bytes from the socket itself (the deadline passing, a reset),
// as opposed to the client closing its side or the peek buffer being too small.
bool IsNetworkError(const Error& err) {
  return !Is(err, errors::EOF_) && !Is(err, errors::UnexpectedEOF) && !Is(err, net::ErrBufferFull);
}

}  // namespace

bool IsDomainName(std::string_view s) {
  if (s.empty() || s == ".") return false;
  if (s.size() > 254 || (s.size() == 254 && s.back() != '.')) return false;
  if (s.back() == '.') s.remove_suffix(1);
  size_t label = 0;
  // Starting as if after a dot lets the tests below refuse a leading "-" or "." too: "-a.test"
  // fails on its first character.
  char last = '.';
  for (char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || c == '_') {
      ++label;
    } else if (c == '-') {
      if (last == '.') return false;  // a label does not begin with "-"
      ++label;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;  // empty label, or one ending with "-"
      label = 0;
    } else {
      return false;
    }
    // A label's 63rd character passes and its 64th refuses the name; a dot has just set the count
    // to 0.
    if (label > 63) return false;
    last = c;
  }
  // No dot follows the last label, so a hyphen at its end is caught only here.
  return last != '-';
}

Dispatcher::Dispatcher()
    : skipList_({lru::WithSize(kFailureListSize), lru::WithAge(kFailureListAge)}) {}

DispatcherResult NewDispatcher(const Config& config) {
  auto d = std::make_shared<Dispatcher>();
  for (const auto& [kind, settings] : config.Sniffers) {
    auto s = NewSniffer(kind, settings.Ports);
    if (!s.ok()) {
      log::Errorln("Sniffer name[%s] is error", constant::sniffer::Type(kind).String());
      // A new dispatcher, not d, which may already hold the sniffers of earlier kinds.
      return {std::make_shared<Dispatcher>(), s.error()};
    }
    d->sniffers_.push_back({std::move(*s), settings.OverrideDest});
  }
  d->enable_ = config.Enable;
  d->forceDomain_ = config.ForceDomain;
  d->skipSrcAddress_ = config.SkipSrcAddress;
  d->skipDstAddress_ = config.SkipDstAddress;
  d->skipDomain_ = config.SkipDomain;
  d->forceDnsMapping_ = config.ForceDnsMapping;
  d->parsePureIp_ = config.ParsePureIp;
  return {std::move(d), Error()};
}

bool Dispatcher::Forced(const std::string& host) const {
  for (const auto& m : forceDomain_) {
    if (m->MatchDomain(host)) return true;
  }
  return false;
}

// The order is the rule: a skipped destination or source wins over everything after it, even a
// forced host. Then one reason is enough: a bare address with parsePureIp_, a mapped address with
// forceDnsMapping_, or a forced host.
bool Dispatcher::ShouldOverride(const constant::Metadata& m) const {
  for (const auto& s : skipDstAddress_) {
    if (s->MatchIp(m.DstIP)) return false;
  }
  for (const auto& s : skipSrcAddress_) {
    if (s->MatchIp(m.SrcIP)) return false;
  }
  if (m.Host.empty() && parsePureIp_) return true;
  if (m.DNSMode == constant::DNSMode::DNSMapping && forceDnsMapping_) return true;
  return Forced(m.Host);
}

// Returns true only when a name was found, accepted and applied. On false the metadata is
// unchanged, but the connection may have been closed by SniffDomain.
bool Dispatcher::TCPSniff(net::BufferedConn& conn, constant::Metadata& m) {
  if (!ShouldOverride(m)) return false;
  const Entry* chosen = nullptr;
  // The first covering entry supplies overrideDest, whichever sniffer then finds the name.
  for (const Entry& e : sniffers_) {
    if (Covers(*e.sniffer, NetWork::TCP, m.DstPort)) {
      chosen = &e;
      break;
    }
  }
  if (chosen == nullptr) return false;

  const bool forced = Forced(m.Host);
  const std::string key = net::AddrPort(m.DstIP.Unmap(), m.DstPort).String();
  if (!forced) {
    // Six failures are let through; the seventh attempt stops here, before anything is read or
    // waited for.
    if (auto [count, ok] = skipList_.Get(key); ok && count >= kMaxFailures) {
      log::Debugln("[Sniffer] Skip sniffing[%s] due to multiple failures", key);
      return false;
    }
  }

  bool counted = false;
  auto host = SniffDomain(conn, m, key, counted);
  if (!host.ok()) {
    // A forced host's failure is not counted here, and one that SniffDomain has counted is not
    // counted twice.
    if (!forced && !counted) CacheSniffFailed(key);
    log::Debugln("[Sniffer] All sniffing sniff failed with from [%s:%d] to [%s:%d]",
                 m.SrcIP.String(), m.SrcPort, m.String(), m.DstPort);
    return false;
  }
  // A refused name leaves the count as it is: it is no failure, and it does not reach the Delete
  // below.
  if (!DomainCanReplace(*host)) {
    log::Debugln("[Sniffer] Skip sni[%s]", *host);
    return false;
  }
  skipList_.Delete(key);
  Apply(m, *host, chosen->overrideDest);
  return true;
}

Result<std::string> Dispatcher::SniffDomain(net::BufferedConn& conn, const constant::Metadata& m,
                                            const std::string& key, bool& counted) {
  for (const Entry& e : sniffers_) {
    const constant::sniffer::Sniffer& s = *e.sniffer;
    if (s.SupportNetwork() != NetWork::TCP || !s.SupportPort(m.DstPort)) continue;

    conn.SetReadDeadline(After(kPeekWait));
    Error first = conn.Peek(1).err;
    // The deadline stays on the connection, so it is lifted before any return; otherwise it would
    // cut off the relay's later reads.
    conn.SetReadDeadline(kNoDeadline);
    if (first) {
      // A silent client is counted at once, forced host or not, and its connection closed. One
      // that closed its own side is only reported, and TCPSniff does the counting.
      if (IsNetworkError(first)) {
        CacheSniffFailed(key);
        counted = true;
        log::Errorln("[Sniffer] [%s] [%s] may not have any sent data, Consider adding skip",
                     m.DstIP.String(), s.Protocol());
        conn.Close();
      }
      // Going on to the next sniffer would only wait another kPeekWait for the same missing byte.
      return first;
    }

    // Takes what has already arrived, at least the one byte peeked above, without waiting again.
    auto buffered = conn.Peek(conn.Buffered());
    if (buffered.err) {
      log::Debugln("[Sniffer] [%s] [%s] the data length not enough, error: %v", m.DstIP.String(),
                   s.Protocol(), buffered.err);
      continue;
    }
    auto host = e.sniffer->SniffData(buffered.bytes);
    // need stays 0 on success and on any error that asks for no more bytes. Otherwise the peek
    // waits for the full length: with 600 bytes here and a need of 1500, for 900 more.
    if (size_t need = host.ok() ? 0 : NeedAtLeastLength(host.error())) {
      conn.SetReadDeadline(After(kPeekWait));
      auto more = conn.Peek(need);
      conn.SetReadDeadline(kNoDeadline);
      if (more.err) {
        log::Debugln("[Sniffer] [%s] [%s] the data length not enough, error: %v", m.DstIP.String(),
                     s.Protocol(), more.err);
        continue;
      }
      // There is one second try; if it asks for still more, that is no find and the next sniffer
      // gets its turn.
      host = e.sniffer->SniffData(more.bytes);
    }
    if (host.ok() && !IsIPLiteral(*host)) return host;
  }
  return Error::New("all sniffer failed");
}

void Dispatcher::CacheSniffFailed(const std::string& key) {
  skipList_.Compute(key, [](uint8_t count, bool) {
    // The count stops at kMaxFailures, so it cannot wrap round to 0 and reopen the destination.
    return std::pair<uint8_t, bool>(count < kMaxFailures ? count + 1 : kMaxFailures, false);
  });
}

uint8_t Dispatcher::Failures(const std::string& key) { return skipList_.Get(key).first; }

bool Dispatcher::DomainCanReplace(const std::string& host) const {
  if (!IsDomainName(host)) return false;
  for (const auto& m : skipDomain_) {
    if (m->MatchDomain(host)) return false;
  }
  return true;
}

void Dispatcher::Apply(constant::Metadata& m, const std::string& host, bool overrideDest) const {
  m.SniffHost = host;
  if (overrideDest) {
    // The texts of the line cost more than the sniffing itself: made only when it is heard.
    if (log::Heard(log::LogLevel::DEBUG))
      log::Debugln("[Sniffer] Sniff %s [%s]-->[%s] success, replace domain [%s]-->[%s]",
                   m.NetWork.String(), m.SourceDetail(), m.RemoteAddress(), m.Host, host);
    m.Host = host;
    // With the address cleared, the new Host is the only destination left. The log call stands
    // above because it prints the old one.
    m.DstIP = net::IP();
  }
  m.DNSMode = constant::DNSMode::DNSNormal;
}

// The caller must go on with the returned sender: it is either the one passed in or a wrapper that
// has taken it over.
constant::PacketSenderPtr Dispatcher::UDPSniff(const constant::PacketAdapterPtr& packet,
                                               constant::PacketSenderPtr sender) {
  constant::Metadata& m = *packet->Metadata();
  if (!ShouldOverride(m)) return sender;
  for (const Entry& e : sniffers_) {
    if (!Covers(*e.sniffer, NetWork::UDP, m.DstPort)) continue;
    if (auto* multi = dynamic_cast<constant::sniffer::MultiPacketSniffer*>(e.sniffer.get())) {
      // The wrapper may outlive this dispatcher's configuration: it keeps the dispatcher.
      return multi->WrapperSender(std::move(sender),
                                  [self = shared_from_this(), overrideDest = e.overrideDest](
                                      constant::Metadata& md, const std::string& host) {
                                    if (self->DomainCanReplace(host)) {
                                      self->Apply(md, host, overrideDest);
                                    } else {
                                      log::Debugln("[Sniffer] Skip sni[%s]", host);
                                    }
                                  });
    }
    auto host = e.sniffer->SniffData(packet->Data());
    if (!host.ok()) continue;
    if (DomainCanReplace(*host)) {
      Apply(m, *host, e.overrideDest);
    } else {
      log::Debugln("[Sniffer] Skip sni[%s]", *host);
    }
    // The first name found ends the search, even when it was refused.
    break;
  }
  return sender;
}

}  // namespace torvane::sniffer
