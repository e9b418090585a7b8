/*
 * Turns the gateway's tunnel reply into a ConnSession and runs the closing of that session and its
 * DTLS part. Session::NewConnSession makes the new object current, then fills it from the headers
 * and, if there is one, the post-auth XML document. Closing runs inside Once objects:
 * ConnSession::Close closes the DTLS state first, then its own signal and queues, and last
 * detaches itself from the Session. The Session's pointers are guarded by a shared mutex, the
 * cipher suite and the resolved maps by mutexes of their own.
 */
#include "sslvpn/session/session.h"

#include <strings.h>
#include <charconv>

#include "sslvpn/proto/dtd.h"

namespace torvane::sslvpn::session {

std::vector<std::string> HeaderValues(const Headers& h, std::string_view name) {
  std::vector<std::string> out;
  // The lengths are compared first because strncasecmp over k.size() characters alone would accept
  // a header that is only a prefix of the name; it also keeps the read inside both texts.
  for (const auto& [k, v] : h)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0)
      out.push_back(v);
  return out;
}

std::string HeaderValue(const Headers& h, std::string_view name) {
  auto v = HeaderValues(h, name);
  return v.empty() ? std::string() : v.front();
}

int Atoi(std::string_view text) {
  int v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed: "14x0" parses as 14 but stops at the x, so it gives 0. Empty
  // text and a number too large for int set r.ec and give 0 too; a leading minus is accepted.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return 0;
  return v;
}

std::vector<std::string> SplitNonEmptyCSV(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // start may equal the size after a trailing comma: for "a," the second round begins at 2, sees
  // an empty piece, drops it and leaves through the break.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view piece = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    size_t b = piece.find_first_not_of(" \t\r\n\v\f");
    if (b != std::string_view::npos) {
      size_t e = piece.find_last_not_of(" \t\r\n\v\f");
      out.emplace_back(piece.substr(b, e - b + 1));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool ResolvedMap::Contains(const std::string& domain) const {
  std::lock_guard lock(mu_);
  return m_.count(domain) != 0;
}

bool ResolvedMap::StoreIfAbsent(const std::string& domain, std::vector<std::string> addrs) {
  std::lock_guard lock(mu_);
  // emplace leaves an existing entry alone, so the first answer stored for a domain stays;
  // checking and inserting under one lock lets only one of two racing callers get true.
  return m_.emplace(domain, std::move(addrs)).second;
}

std::map<std::string, std::vector<std::string>> ResolvedMap::Snapshot() const {
  std::lock_guard lock(mu_);
  return m_;
}

void DtlsSession::Close() {
  close_once_.Do([&] {
    CloseChan->Fire();
    queue_->Close();
    if (ConnSessionPtr cs = sess_->CurrentConnSession()) {
      cs->DtlsConnected.store(false);
      cs->SetDTLSCipherSuite("");
    }
  });
}

std::string ConnSession::DTLSCipherSuite() const {
  std::lock_guard lock(suite_mu_);
  return dtls_cipher_suite_;
}

void ConnSession::SetDTLSCipherSuite(std::string s) {
  std::lock_guard lock(suite_mu_);
  dtls_cipher_suite_ = std::move(s);
}

void ConnSession::Close() {
  close_once_.Do([&] {
    // This has to come before ClearConnSession: DtlsSession::Close finds the session through
    // CurrentConnSession and could no longer reset its flag and suite once it is cleared.
    if (DtlsConnected.load()) DSess->Close();
    CloseChan->Fire();
    PayloadIn.Close();
    PayloadOutTLS.Close();
    PayloadOutDTLS.Close();
    Sess->ClearConnSession(this);
    Sess->CloseChan()->Fire();
  });
}

ConnSessionPtr Session::NewConnSession(const Headers& reply, const std::string& local_ip4) {
  auto cs = std::make_shared<ConnSession>(this);
  cs->LocalAddress = local_ip4;
  SetConnSession(cs);
  ActiveClose.store(false);
  {
    std::unique_lock lock(mu_);
    // Each connection gets a new signal; a task that fetched the earlier one through CloseChan()
    // keeps that one alive and goes on watching it.
    close_chan_ = std::make_shared<Signal>();
  }
  cs->VPNAddress = HeaderValue(reply, "X-CSTP-Address");
  cs->VPNMask = HeaderValue(reply, "X-CSTP-Netmask");
  cs->MTU = Atoi(HeaderValue(reply, "X-CSTP-MTU"));
  cs->DNS = HeaderValues(reply, "X-CSTP-DNS");
  cs->SplitDNS = HeaderValues(reply, "X-CSTP-Split-DNS");
  cs->DefaultDomain = HeaderValue(reply, "X-CSTP-Default-Domain");
  cs->SplitInclude = HeaderValues(reply, "X-CSTP-Split-Include");
  cs->SplitExclude = HeaderValues(reply, "X-CSTP-Split-Exclude");
  cs->TLSDpdTime = Atoi(HeaderValue(reply, "X-CSTP-DPD"));
  cs->TLSKeepaliveTime = Atoi(HeaderValue(reply, "X-CSTP-Keepalive"));
  cs->DTLSId = HeaderValue(reply, "X-DTLS-Session-ID");
  if (cs->DTLSId.empty()) cs->DTLSId = HeaderValue(reply, "X-DTLS-App-ID");
  cs->DTLSPort = HeaderValue(reply, "X-DTLS-Port");
  cs->DTLSDpdTime = Atoi(HeaderValue(reply, "X-DTLS-DPD"));
  cs->DTLSKeepaliveTime = Atoi(HeaderValue(reply, "X-DTLS-Keepalive"));
  cs->SetDTLSCipherSuite(HeaderValue(reply, "X-DTLS12-CipherSuite"));

  auto post_auth = HeaderValues(reply, "X-CSTP-Post-Auth-XML");
  if (!post_auth.empty()) {
    // Only the first such header is read, and a document that fails to decode is passed over,
    // leaving dynamic split tunneling off.
    auto doc = proto::DecodeDTD(post_auth.front());
    if (doc.ok()) {
      const auto& attr = doc->Config;
      // The choice goes by the raw text, not the parsed list: " , ," selects the include branch,
      // yields no domains and so leaves the flag false, with the exclude text ignored.
      if (!attr.DynamicSplitIncludeDomains.empty()) {
        cs->DynamicSplitIncludeDomains = SplitNonEmptyCSV(attr.DynamicSplitIncludeDomains);
        cs->DynamicSplitTunneling = !cs->DynamicSplitIncludeDomains.empty();
      } else if (!attr.DynamicSplitExcludeDomains.empty()) {
        cs->DynamicSplitExcludeDomains = SplitNonEmptyCSV(attr.DynamicSplitExcludeDomains);
        cs->DynamicSplitTunneling = !cs->DynamicSplitExcludeDomains.empty();
      }
    }
  }
  return cs;
}

ConnSessionPtr Session::CurrentConnSession() const {
  std::shared_lock lock(mu_);
  return cs_;
}

void Session::SetConnSession(ConnSessionPtr cs) {
  std::unique_lock lock(mu_);
  // Setting null clears only the current session; last_ keeps the previous one for
  // LastConnSession.
  if (cs) last_ = cs;
  cs_ = std::move(cs);
}

ConnSessionPtr Session::LastConnSession() const {
  std::shared_lock lock(mu_);
  return last_;
}

void Session::ClearConnSession(const ConnSession* cs) {
  std::unique_lock lock(mu_);
  // last_ still holds the same session, so this reset does not destroy the object whose Close may
  // be running.
  if (cs_.get() == cs) cs_.reset();
}

std::shared_ptr<Signal> Session::CloseChan() const {
  std::shared_lock lock(mu_);
  return close_chan_;
}

}  // namespace torvane::sslvpn::session
