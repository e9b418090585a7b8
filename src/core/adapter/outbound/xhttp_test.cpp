/*
 * Checks the decoding of "xhttp-opts" by parsing YAML literals and comparing the resulting structs
 * member by member. One large literal gives distinct values to most keys, so a key bound to the
 * wrong member shows up as a mismatch. Two small inputs then cover a null block and a wrongly
 * typed value. No client is built and nothing is dialed.
 */
#include "core/adapter/outbound/xhttp.h"

#include <gtest/gtest.h>

#include "core/common/encoding/yaml/yaml.h"

namespace torvane::adapter::outbound::xhttp_test {
namespace {

// Every key of "xhttp-opts" lands in its own field, and the nested blocks keep theirs.
TEST(XHTTPOptions, EveryKeyLandsInItsField) {
  // Number-like values meant for string members are quoted, as in '5000', while port and
  // h-keep-alive-period are plain because their members are integers.
  auto node = yaml::Parse(R"({
    path: /up, host: up.example, mode: packet-up, headers: {X-Up: one},
    no-grpc-header: true, x-padding-bytes: 10-20, x-padding-obfs-mode: true,
    x-padding-key: pk, x-padding-header: X-Pad, x-padding-placement: header,
    x-padding-method: tokenish, uplink-http-method: PUT, session-placement: query,
    session-key: sk, seq-placement: cookie, seq-key: qk, uplink-data-placement: header,
    uplink-data-key: dk, uplink-chunk-size: 100-200, sc-max-each-post-bytes: '5000',
    sc-min-posts-interval-ms: '30',
    reuse-settings: {max-concurrency: 1-2, max-connections: '3', c-max-reuse-times: '4',
                     h-max-request-times: 5-6, h-max-reusable-secs: '7', h-keep-alive-period: 8},
    download-settings: {path: /down, host: down.example, headers: {X-Down: two},
                        reuse-settings: {max-connections: '9'}, server: d.example, port: 8443,
                        tls: false, alpn: [h2], skip-cert-verify: true, fingerprint: ff,
                        servername: sni.example, client-fingerprint: chrome}})");
  // ASSERT stops the test here, since the next step dereferences the node; the EXPECT checks
  // further down let the remaining ones run.
  ASSERT_TRUE(node.ok()) << node.error().Text();
  auto decoded = DecodeXHTTPOptions(*node);
  ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
  const XHTTPOptions& o = *decoded;
  // Gathers the string members so that one loop compares them. The two booleans are checked after
  // it.
  const std::pair<std::string, std::string> fields[] = {
      {o.Path, "/up"},
      {o.Host, "up.example"},
      {o.Mode, "packet-up"},
      {o.Headers.at("X-Up"), "one"},
      {o.XPaddingBytes, "10-20"},
      {o.XPaddingKey, "pk"},
      {o.XPaddingHeader, "X-Pad"},
      {o.XPaddingPlacement, "header"},
      {o.XPaddingMethod, "tokenish"},
      {o.UplinkHTTPMethod, "PUT"},
      {o.SessionPlacement, "query"},
      {o.SessionKey, "sk"},
      {o.SeqPlacement, "cookie"},
      {o.SeqKey, "qk"},
      {o.UplinkDataPlacement, "header"},
      {o.UplinkDataKey, "dk"},
      {o.UplinkChunkSize, "100-200"},
      {o.ScMaxEachPostBytes, "5000"},
      {o.ScMinPostsIntervalMs, "30"},
  };
  for (const auto& [got, want] : fields) EXPECT_EQ(got, want);
  EXPECT_TRUE(o.NoGRPCHeader);
  EXPECT_TRUE(o.XPaddingObfsMode);

  ASSERT_TRUE(o.ReuseSettings.has_value());
  const XHTTPReuseSettings& r = *o.ReuseSettings;
  EXPECT_EQ(r.MaxConcurrency, "1-2");
  EXPECT_EQ(r.MaxConnections, "3");
  EXPECT_EQ(r.CMaxReuseTimes, "4");
  EXPECT_EQ(r.HMaxRequestTimes, "5-6");
  EXPECT_EQ(r.HMaxReusableSecs, "7");
  EXPECT_EQ(r.HKeepAlivePeriod, 8);

  ASSERT_TRUE(o.DownloadSettings.has_value());
  const XHTTPDownloadSettings& d = *o.DownloadSettings;
  // Comparing an optional with a plain value fails when the optional is unset, so these checks
  // cover presence as well. Headers and ReuseSettings are dereferenced and need their own
  // has_value checks first.
  EXPECT_EQ(d.Path, "/down");
  EXPECT_EQ(d.Host, "down.example");
  ASSERT_TRUE(d.Headers.has_value());
  EXPECT_EQ(d.Headers->at("X-Down"), "two");
  ASSERT_TRUE(d.ReuseSettings.has_value());
  EXPECT_EQ(d.ReuseSettings->MaxConnections, "9");
  // The outer reuse block sets max-concurrency to 1-2, yet the nested one stays empty: decoding
  // does not merge the two blocks.
  EXPECT_EQ(d.ReuseSettings->MaxConcurrency, "");
  EXPECT_EQ(d.Server, "d.example");
  EXPECT_EQ(d.Port, 8443);
  // Expects a present false, which an unset optional would not equal. NewXHTTPClient relies on
  // that difference to turn TLS off for the download server.
  EXPECT_EQ(d.TLS, false);
  EXPECT_EQ(d.ALPN, std::vector<std::string>{"h2"});
  EXPECT_EQ(d.SkipCertVerify, true);
  EXPECT_EQ(d.Fingerprint, "ff");
  EXPECT_EQ(d.ServerName, "sni.example");
  EXPECT_EQ(d.ClientFingerprint, "chrome");
  // The literal omits these two keys, so they must read as absent.
  EXPECT_FALSE(d.Certificate.has_value());
  EXPECT_TRUE(d.ECHOpts.IsNull());

  // An absent block is the empty record; a key of the wrong type is refused.
  auto empty = DecodeXHTTPOptions(yaml::Node());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Path, "");
  EXPECT_FALSE(empty->ReuseSettings.has_value());
  auto wrong = yaml::Parse("{no-grpc-header: [1]}");
  // The text is valid YAML, so the refusal must come from the decoder, which meets a list where a
  // boolean belongs.
  ASSERT_TRUE(wrong.ok());
  EXPECT_FALSE(DecodeXHTTPOptions(*wrong).ok());
}

}  // namespace
}  // namespace torvane::adapter::outbound::xhttp_test
