/*
 * Drives Session and ConnSession without a network: headers are written by hand, passed to
 * NewConnSession, and the resulting fields and close signals are checked. The closing tests call
 * Close directly and look at what the Session still points to, and one uses a second thread to
 * catch ResetOnce in the middle of a reset. The last two tests cover neighbours of the session
 * code, the payload buffer pool and the log callback. Both of those work on state that outlives a
 * single test, so the log test removes its callback when done.
 */
#include "sslvpn/session/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sslvpn/base/log.h"
#include "sslvpn/proto/payload.h"

namespace torvane::sslvpn::session::session_test {
namespace {

TEST(ConnSession, FilledFromTheTunnelReply) {
  Session sess;
  // The netmask name is in lower case to show that the lookup ignores case, and the repeated DNS,
  // Split-DNS and Split-Include lines must all arrive in their order.
  Headers h = {{"X-CSTP-Address", "10.1.2.3"},
               {"x-cstp-netmask", "255.255.255.0"},
               {"X-CSTP-MTU", "1400"},
               {"X-CSTP-DNS", "10.0.0.53"},
               {"X-CSTP-DNS", "10.0.0.54"},
               {"X-CSTP-Split-DNS", "corp.example"},
               {"X-CSTP-Split-DNS", "lab.example"},
               {"X-CSTP-Default-Domain", "corp.example"},
               {"X-CSTP-Split-Include", "10.0.0.0/255.0.0.0"},
               {"X-CSTP-Split-Include", "192.168.0.0/255.255.0.0"},
               {"X-CSTP-DPD", "30"},
               {"X-DTLS-App-ID", "abcd"},
               {"X-DTLS-Port", "443"},
               {"X-DTLS-DPD", "10"},
               {"X-DTLS12-CipherSuite", "AES128-GCM-SHA256"}};
  auto cs = sess.NewConnSession(h, "192.168.1.5");
  EXPECT_EQ(sess.CurrentConnSession(), cs);
  EXPECT_EQ(cs->LocalAddress, "192.168.1.5");
  EXPECT_EQ(cs->VPNAddress, "10.1.2.3");
  EXPECT_EQ(cs->VPNMask, "255.255.255.0");
  EXPECT_EQ(cs->MTU, 1400);
  EXPECT_EQ(cs->DNS, (std::vector<std::string>{"10.0.0.53", "10.0.0.54"}));
  EXPECT_EQ(cs->SplitDNS, (std::vector<std::string>{"corp.example", "lab.example"}));
  EXPECT_EQ(cs->DefaultDomain, "corp.example");
  EXPECT_EQ(cs->SplitInclude,
            (std::vector<std::string>{"10.0.0.0/255.0.0.0", "192.168.0.0/255.255.0.0"}));
  EXPECT_EQ(cs->TLSDpdTime, 30);
  EXPECT_EQ(cs->DTLSId, "abcd");  // from the App-ID when no Session-ID is given
  EXPECT_EQ(cs->DTLSPort, "443");
  EXPECT_EQ(cs->DTLSDpdTime, 10);
  EXPECT_EQ(cs->DTLSCipherSuite(), "AES128-GCM-SHA256");
  EXPECT_TRUE(cs->ResetTLSReadDead.load());
  EXPECT_FALSE(cs->DtlsConnected.load());
  EXPECT_EQ(cs->PayloadIn.Cap(), 64u);
}

// "14x0" must not be cut down to 14, and an empty value counts as no number. With both DTLS
// identifiers present, the Session-ID wins over the App-ID.
TEST(ConnSession, NumbersThatAreNotDecimalGiveZero) {
  Session sess;
  auto cs = sess.NewConnSession({{"X-CSTP-MTU", "14x0"},
                                 {"X-CSTP-DPD", ""},
                                 {"X-DTLS-Session-ID", "ff"},
                                 {"X-DTLS-App-ID", "ee"}},
                                "");
  EXPECT_EQ(cs->MTU, 0);
  EXPECT_EQ(cs->TLSDpdTime, 0);
  EXPECT_EQ(cs->DTLSId, "ff");
}

// Builds a post-auth document with both domain lists in it. The texts are inserted without
// escaping, so callers must pass none of the XML special characters.
std::string PostAuth(const std::string& include, const std::string& exclude) {
  return "<?xml version=\"1.0\"?><config-auth client=\"vpn\" type=\"complete\"><config><opaque>"
         "<custom-attr><dynamic-split-include-domains>" +
         include + "</dynamic-split-include-domains><dynamic-split-exclude-domains>" + exclude +
         "</dynamic-split-exclude-domains></custom-attr></opaque></config></config-auth>";
}

// The first case fills both lists and expects only the include one to be taken, trimmed and
// without its empty pieces; the second leaves the include text empty, so the exclude list is used.
TEST(ConnSession, DynamicSplitDomainsFromThePostAuthDocument) {
  struct Case {
    std::string include, exclude;
    bool dynamic;
    std::vector<std::string> inc, exc;
  } cases[] = {
      {" a.example , b.example,,", "c.example", true, {"a.example", "b.example"}, {}},
      {"", "c.example, d.example", true, {}, {"c.example", "d.example"}},
      // Include text made only of separators still wins: nothing dynamic, no exclude list.
      {" , ,", "c.example", false, {}, {}},
  };
  for (const auto& c : cases) {
    Session sess;
    auto cs = sess.NewConnSession({{"X-CSTP-Post-Auth-XML", PostAuth(c.include, c.exclude)}}, "");
    EXPECT_EQ(cs->DynamicSplitTunneling, c.dynamic) << c.include;
    EXPECT_EQ(cs->DynamicSplitIncludeDomains, c.inc) << c.include;
    EXPECT_EQ(cs->DynamicSplitExcludeDomains, c.exc) << c.include;
  }
  Session sess;
  // The document breaks off inside a tag, so decoding fails; a session must still come back, with
  // dynamic splitting off.
  auto cs = sess.NewConnSession({{"X-CSTP-Post-Auth-XML", "<config-auth><config"}}, "");
  EXPECT_FALSE(cs->DynamicSplitTunneling);
}

TEST(ConnSession, CloseRunsOnceAndNeverClearsANewerSession) {
  Session sess;
  auto old_cs = sess.NewConnSession({}, "");
  // The second call replaces old_cs as the current session, so closing old_cs afterwards must
  // leave fresh in place.
  auto fresh = sess.NewConnSession({}, "");
  old_cs->Close();
  old_cs->Close();
  EXPECT_TRUE(old_cs->CloseChan->Fired());
  EXPECT_EQ(sess.CurrentConnSession(), fresh);
  // The signal is fetched before the close and checked after it, as a waiting task would hold it.
  auto sess_close = sess.CloseChan();
  fresh->Close();
  EXPECT_EQ(sess.CurrentConnSession(), nullptr);
  EXPECT_TRUE(sess_close->Fired());
  // A tunnel that ended by itself is still there for the disconnect to give its routes back.
  EXPECT_EQ(sess.LastConnSession(), fresh);
}

TEST(ConnSession, AResetUnderWayMakesTheSecondCallerWait) {
  // A tunnel task resets the system while the disconnect arrives: the disconnect may return (and
  // the process exit) only once that reset is done, and the reset runs once.
  Session sess;
  auto cs = sess.NewConnSession({}, "");
  std::atomic<int> resets{0};
  std::atomic<bool> finished{false};
  Signal started;
  std::thread task([&] {
    cs->ResetOnce.Do([&] {
      started.Fire();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ++resets;
      finished = true;
    });
  });
  // Waiting for the signal ensures that the task is already inside Do, so the call below is the
  // second caller and not the first.
  started.Wait();
  // This lambda must not run, or resets would reach 2. A Do that returned without waiting would
  // most likely find finished still false, since the task sleeps 200 ms before setting it.
  cs->ResetOnce.Do([&] { ++resets; });
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(resets.load(), 1);
  task.join();
}

TEST(ConnSession, ClosingTheDtlsStateFallsBackToCstp) {
  Session sess;
  auto cs = sess.NewConnSession({{"X-DTLS12-CipherSuite", "AES128-GCM-SHA256"}}, "");
  // Set by hand, as no DTLS task runs here. The session also has to be the current one, because
  // DtlsSession::Close reaches the flag and the suite through the Session.
  cs->DtlsConnected = true;
  cs->DSess->Close();
  EXPECT_TRUE(cs->DSess->CloseChan->Fired());
  EXPECT_FALSE(cs->DtlsConnected.load());
  EXPECT_EQ(cs->DTLSCipherSuite(), "");
  cs->Close();  // the DTLS state is already closed; closing again is harmless
  EXPECT_TRUE(cs->CloseChan->Fired());
}

TEST(PayloadPool, OnlyFullSizeBuffersGoBack) {
  auto p = proto::GetPayloadBuffer();
  ASSERT_EQ(p->Data.size(), proto::kPayloadSize);
  ASSERT_EQ(p->Data.capacity(), proto::kPayloadSize);
  p->Type = 3;
  // Shrinking a vector keeps its capacity, so a buffer cut to a 60-byte packet still has room for
  // 2048 and is taken back.
  p->Data.resize(60);
  proto::Payload* raw = p.get();
  proto::PutPayloadBuffer(std::move(p));
  auto again = proto::GetPayloadBuffer();
  // The pool hands out the buffer returned last, so the same object comes back, with its Type
  // cleared and its length restored from 60 to 2048.
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->Type, 0);
  EXPECT_EQ(again->Data.size(), proto::kPayloadSize);

  again->Data.resize(4096);  // grew past the pool's size: freed, not pooled
  proto::Payload* grown = again.get();
  proto::PutPayloadBuffer(std::move(again));
  auto other = proto::GetPayloadBuffer();
  EXPECT_NE(other.get(), grown);
  EXPECT_EQ(other->Data.capacity(), proto::kPayloadSize);
  proto::PutPayloadBuffer(std::move(other));
}

TEST(LogSink, PrintLineFormWithLevel) {
  std::vector<std::pair<std::string, std::string>> got;
  // The callback writes to the local vector got by reference, so it has to be removed before the
  // test returns.
  base::SetLogCallback([&](const std::string& m, const std::string& l) { got.emplace_back(m, l); });
  base::Info("tls channel", 42);
  base::Debug("TLSDpdTime:", 30, "TLSKeepaliveTime", 0);
  base::Error("tun to payloadOut error:", Error::New("boom"), true);
  base::SetLogCallback(nullptr);
  // With no callback set the line goes nowhere, which is why three entries are expected after four
  // calls.
  base::Info("dropped");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"tls channel 42\n", "info"}));
  EXPECT_EQ(got[1],
            (std::pair<std::string, std::string>{"TLSDpdTime: 30 TLSKeepaliveTime 0\n", "debug"}));
  // Arguments are joined by single spaces and end with a newline; an Error appears as its text and
  // a bool as a word.
  EXPECT_EQ(got[2],
            (std::pair<std::string, std::string>{"tun to payloadOut error: boom true\n", "error"}));
}

}  // namespace
}  // namespace torvane::sslvpn::session::session_test
