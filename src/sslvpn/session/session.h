#pragma once
// The client's session (one for the life of the process) and the connection session of the
// current tunnel, filled from the gateway's tunnel reply. Closing follows close-once rules:
// closing a connection session twice has the effect of closing it once, and closing an old one
// never clears a newer one from the session.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/sync.h"
#include "sslvpn/proto/payload.h"

namespace torvane::sslvpn::session {

// Header lines of a reply, in order; names are compared without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;
std::vector<std::string> HeaderValues(const Headers& h, std::string_view name);
std::string HeaderValue(const Headers& h, std::string_view name);  // first value or ""

// Byte counters of a tunnel: what the senders handed to the TLS or DTLS connection (frame
// headers and type bytes included) and what the receivers' reads returned.
struct TrafficStat {
  std::atomic<uint64_t> BytesSent{0};
  std::atomic<uint64_t> BytesReceived{0};
};

// A domain to address-texts map shared by the short tasks that read DNS answers.
class ResolvedMap {
 public:
  bool Contains(const std::string& domain) const;
  // Stores the addresses unless the domain already has some; true when stored.
  bool StoreIfAbsent(const std::string& domain, std::vector<std::string> addrs);
  std::map<std::string, std::vector<std::string>> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> m_;
};

class Session;

// The DTLS channel's close state.
class DtlsSession {
 public:
  DtlsSession(Session* sess, Chan<proto::PayloadPtr>* queue) : sess_(sess), queue_(queue) {}
  // Once: fires CloseChan and closes the DTLS queue (its sender ends, a packet offered to it is
  // refused), then turns the current connection session back to CSTP alone.
  void Close();
  const std::shared_ptr<Signal> CloseChan = std::make_shared<Signal>();

 private:
  Session* sess_;
  Chan<proto::PayloadPtr>* queue_;
  Once close_once_;
};

class ConnSession {
 public:
  explicit ConnSession(Session* sess)
      : Sess(sess), DSess(std::make_shared<DtlsSession>(sess, &PayloadOutDTLS)) {}

  Session* const Sess;
  std::string ServerAddress;
  std::string LocalAddress;
  std::string Hostname;
  std::string TunName;
  std::string VPNAddress;
  std::string VPNMask;
  std::vector<std::string> DNS;
  std::vector<std::string> SplitDNS;  // domains whose queries go to the tunnel's DNS servers
  std::string DefaultDomain;          // the gateway's search domain
  int MTU = 0;
  std::vector<std::string> SplitInclude;
  std::vector<std::string> SplitExclude;
  bool DynamicSplitTunneling = false;
  std::vector<std::string> DynamicSplitIncludeDomains;
  ResolvedMap DynamicSplitIncludeResolved;
  std::vector<std::string> DynamicSplitExcludeDomains;
  ResolvedMap DynamicSplitExcludeResolved;
  std::string TLSCipherSuite;
  int TLSDpdTime = 0;
  int TLSKeepaliveTime = 0;
  std::string DTLSPort;
  int DTLSDpdTime = 0;
  int DTLSKeepaliveTime = 0;
  std::string DTLSId;

  // The DTLS suite: the gateway's choice at first, the negotiated suite once the channel is up,
  // empty after it closes. Written by the DTLS task, read by others.
  std::string DTLSCipherSuite() const;
  void SetDTLSCipherSuite(std::string s);

  const std::shared_ptr<TrafficStat> Stat = std::make_shared<TrafficStat>();
  const std::shared_ptr<Signal> CloseChan = std::make_shared<Signal>();
  Chan<proto::PayloadPtr> PayloadIn{64};
  Chan<proto::PayloadPtr> PayloadOutTLS{64};
  Chan<proto::PayloadPtr> PayloadOutDTLS{64};
  std::atomic<bool> DtlsConnected{false};
  const std::shared_ptr<Signal> DtlsSetupChan = std::make_shared<Signal>();
  const std::shared_ptr<DtlsSession> DSess;
  std::atomic<bool> ResetTLSReadDead{true};
  std::atomic<bool> ResetDTLSReadDead{true};
  // Gives the tunnel's routes and DNS back once; a caller that arrives while it runs waits for
  // it, so that a disconnect returns only after a reset begun by a tunnel task is done.
  Once ResetOnce;

  // Once: closes the DTLS state when that channel is up, fires CloseChan and closes the three
  // queues (a task waiting to send gets its buffer back, a receiver ends), clears this session
  // from its owner (only if it is still the current one) and fires the owner's CloseChan.
  void Close();

 private:
  mutable std::mutex suite_mu_;
  std::string dtls_cipher_suite_;
  Once close_once_;
};
using ConnSessionPtr = std::shared_ptr<ConnSession>;

class Session {
 public:
  std::string SessionToken;
  std::vector<uint8_t> PreMasterSecret;
  std::atomic<bool> ActiveClose{false};

  // Builds the connection session from the tunnel reply and makes it the current one.
  ConnSessionPtr NewConnSession(const Headers& reply, const std::string& local_ip4);

  ConnSessionPtr CurrentConnSession() const;
  // The connection session made last, also after it closed (its reset may still be due).
  ConnSessionPtr LastConnSession() const;
  void SetConnSession(ConnSessionPtr cs);
  // Clears the current connection session only when it is cs.
  void ClearConnSession(const ConnSession* cs);
  std::shared_ptr<Signal> CloseChan() const;

 private:
  mutable std::shared_mutex mu_;
  ConnSessionPtr cs_;
  ConnSessionPtr last_;
  std::shared_ptr<Signal> close_chan_ = std::make_shared<Signal>();
};

// Cuts at every ",", trims white space from each piece and drops the empty ones.
std::vector<std::string> SplitNonEmptyCSV(std::string_view text);

// A decimal number, 0 for text that is not one.
int Atoi(std::string_view text);

}  // namespace torvane::sslvpn::session
