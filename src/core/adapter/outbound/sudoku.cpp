/*
 * Builds a Sudoku client configuration from the options and opens TCP and UDP flows over carriers
 * that passed the handshake. NewSudoku fills base_conf_, and BuildConfig adds the target to a copy
 * for each dial. DialAndHandshake yields a carrier, a raw connection or an HTTP tunnel, on which
 * DialContext or ListenPacketContext writes the opening message. With multiplex "on", TCP dials
 * become streams of one shared mux client, while "auto" shares the HTTP client beneath the
 * tunnels. Two mutexes guard these shared clients, which are made on demand and dropped after a
 * failure or by Close.
 */
#include "core/adapter/outbound/sudoku.h"

#include "core/adapter/outbound/conn.h"
#include "core/common/encoding/format.h"
#include "core/common/net/conn_helpers.h"
#include "core/common/net/packet/packet.h"
#include "core/common/utils/strings.h"
#include "core/transport/sudoku/handshake.h"
#include "core/transport/sudoku/httpmask/client.h"
#include "core/transport/sudoku/uot.h"

namespace torvane::adapter::outbound {

namespace sudoku = transport::sudoku;

namespace {

// Folds ASCII letters only, so the result does not depend on the locale: " WS " becomes "ws", and
// other bytes stay as they are.
std::string LowerTrim(std::string_view s) {
  std::string out(utils::TrimSpace(s));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Modes outside this list, such as the default "legacy", take the direct path in DialAndHandshake.
bool TunnelMode(std::string_view mode) {
  std::string m = LowerTrim(mode);
  return m == "stream" || m == "poll" || m == "auto" || m == "ws";
}

// Unknown text counts as "off": " Auto " gives "auto", while "yes" and an empty value give "off".
std::string NormalizeMultiplex(std::string_view v) {
  std::string m = LowerTrim(v);
  return m == "on" || m == "auto" ? m : "off";
}

}  // namespace

const structure::RecordInfo& SudokuHTTPMaskOptions::Fields() {
  using S = SudokuHTTPMaskOptions;
  // Built once, on the first call, and returned by reference afterwards.
  static const structure::RecordInfo info{
      Field<&S::Disable>("Disable", R"(proxy:"disable,omitempty")"),
      Field<&S::Mode>("Mode", R"(proxy:"mode,omitempty")"),
      Field<&S::TLS>("TLS", R"(proxy:"tls,omitempty")"),
      Field<&S::Host>("Host", R"(proxy:"host,omitempty")"),
      Field<&S::PathRoot>("PathRoot", R"(proxy:"path-root,omitempty")"),
      Field<&S::Multiplex>("Multiplex", R"(proxy:"multiplex,omitempty")"),
  };
  return info;
}

const structure::RecordInfo& SudokuOption::Fields() {
  using S = SudokuOption;
  // The mask settings can be given twice, as flat http-mask-* keys and as the nested "httpmask"
  // record; NewSudoku decides which one wins.
  static const structure::RecordInfo info{
      Embed<&S::Basic>("Basic"),
      Field<&S::Name>("Name", R"(proxy:"name")"),
      EmbedBase<S, ServerOption>("ServerOption"),
      Field<&S::Key>("Key", R"(proxy:"key")"),
      Field<&S::AEADMethod>("AEADMethod", R"(proxy:"aead-method,omitempty")"),
      Field<&S::PaddingMin>("PaddingMin", R"(proxy:"padding-min,omitempty")"),
      Field<&S::PaddingMax>("PaddingMax", R"(proxy:"padding-max,omitempty")"),
      Field<&S::TableType>("TableType", R"(proxy:"table-type,omitempty")"),
      Field<&S::EnablePureDownlink>("EnablePureDownlink",
                                    R"(proxy:"enable-pure-downlink,omitempty")"),
      Field<&S::HTTPMask>("HTTPMask", R"(proxy:"http-mask,omitempty")"),
      Field<&S::HTTPMaskMode>("HTTPMaskMode", R"(proxy:"http-mask-mode,omitempty")"),
      Field<&S::HTTPMaskTLS>("HTTPMaskTLS", R"(proxy:"http-mask-tls,omitempty")"),
      Field<&S::HTTPMaskHost>("HTTPMaskHost", R"(proxy:"http-mask-host,omitempty")"),
      Field<&S::PathRoot>("PathRoot", R"(proxy:"path-root,omitempty")"),
      Field<&S::HTTPMaskMultiplex>("HTTPMaskMultiplex", R"(proxy:"http-mask-multiplex,omitempty")"),
      Field<&S::HTTPMaskOptions>("HTTPMaskOptions", R"(proxy:"httpmask,omitempty")"),
      Field<&S::CustomTable>("CustomTable", R"(proxy:"custom-table,omitempty")"),
      Field<&S::CustomTables>("CustomTables", R"(proxy:"custom-tables,omitempty")"),
  };
  return info;
}

Sudoku::Sudoku(BaseOption base, SudokuOption option, sudoku::ProtocolConfig conf)
    : Base(std::move(base)), option_(std::move(option)), base_conf_(std::move(conf)) {
  // Read from option_, since the parameter has been moved from by now.
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

Sudoku::~Sudoku() {
  ResetMuxClient();
  ResetHTTPMaskClient();
}

// Checks the required fields, then layers the configuration: defaults first, the flat options over
// them, the nested mask options last. Each layer overwrites the one before, so their order decides
// the result.
Result<std::shared_ptr<Sudoku>> NewSudoku(const SudokuOption& option) {
  if (option.Server.empty()) return Error::New("server is required");
  if (option.Port < 1 || option.Port > 65535) return Errorf("invalid port: %d", option.Port);
  if (option.Key.empty()) return Error::New("key is required");
  auto table_type = sudoku::NormalizeTableType(option.TableType);
  if (!table_type.ok()) return table_type.error();

  sudoku::ProtocolConfig c;
  c.aead_method = "chacha20-poly1305";
  c.padding_min = 10;
  c.padding_max = 30;
  c.enable_pure_downlink = true;
  c.handshake_timeout_seconds = 5;
  c.http_mask_mode = "legacy";
  c.http_mask_multiplex = "off";
  // A bound given alone moves the other default out of its way.
  if (option.PaddingMin && option.PaddingMax) {
    c.padding_min = *option.PaddingMin;
    c.padding_max = *option.PaddingMax;
  } else if (option.PaddingMax) {
    c.padding_max = *option.PaddingMax;
    // With the default range 10 to 30, a maximum of 5 alone gives 5 to 5.
    if (c.padding_max < c.padding_min) c.padding_min = c.padding_max;
  } else if (option.PaddingMin) {
    c.padding_min = *option.PaddingMin;
    // Likewise a minimum of 40 alone gives 40 to 40.
    if (c.padding_min > c.padding_max) c.padding_max = c.padding_min;
  }
  if (option.EnablePureDownlink) c.enable_pure_downlink = *option.EnablePureDownlink;
  // The option says whether to mask and the field whether not to, hence the negation; left unset,
  // the field keeps its default.
  if (option.HTTPMask) c.disable_http_mask = !*option.HTTPMask;
  if (!option.HTTPMaskMode.empty()) c.http_mask_mode = option.HTTPMaskMode;
  if (!option.HTTPMaskMultiplex.empty()) c.http_mask_multiplex = option.HTTPMaskMultiplex;
  c.http_mask_path_root = std::string(utils::TrimSpace(option.PathRoot));
  c.http_mask_tls_enabled = option.HTTPMaskTLS;
  c.http_mask_host = option.HTTPMaskHost;
  // The nested record replaces Disable, TLS and Host even where it leaves them unset, and an empty
  // Multiplex means "off" whatever the flat key said. Only Mode and PathRoot fall back to the flat
  // value when they are empty.
  if (const auto& h = option.HTTPMaskOptions) {
    c.disable_http_mask = h->Disable;
    c.http_mask_tls_enabled = h->TLS;
    c.http_mask_host = h->Host;
    if (!h->Mode.empty()) c.http_mask_mode = h->Mode;
    if (auto root = utils::TrimSpace(h->PathRoot); !root.empty())
      c.http_mask_path_root = std::string(root);
    auto mux = utils::TrimSpace(h->Multiplex);
    c.http_mask_multiplex = mux.empty() ? "off" : std::string(mux);
  }
  const std::string port = std::to_string(option.Port);
  // A colon marks an IPv6 address, which needs brackets to keep the port apart: "2001:db8::1" with
  // port 443 becomes "[2001:db8::1]:443".
  c.server_address = option.Server.find(':') != std::string::npos
                         ? "[" + option.Server + "]:" + port
                         : option.Server + ":" + port;
  c.key = option.Key;
  auto tables = sudoku::NewTablesWithCustomPatterns(sudoku::ClientAEADSeed(option.Key), *table_type,
                                                    option.CustomTable, option.CustomTables);
  if (!tables.ok()) return Errorf("build table(s) failed: %w", tables.error());
  // A single table goes into table and several into tables, so only one of the two fields is
  // filled here.
  if (tables->size() == 1)
    c.table = tables->front();
  else
    c.tables = *tables;
  if (!option.AEADMethod.empty()) c.aead_method = option.AEADMethod;

  BaseOption b = NewBaseOption(option.Basic, option.Name, c.server_address,
                               constant::AdapterType::Sudoku, true);
  return std::make_shared<Sudoku>(std::move(b), option, std::move(c));
}

// Drops the shared clients but sets no closed flag, so a later dial makes new ones. Calling it
// again, or destroying the adapter afterwards, finds both pointers empty and does nothing.
Error Sudoku::Close() {
  ResetMuxClient();
  ResetHTTPMaskClient();
  return {};
}

// Needs a nonzero port and either a host name or a valid IP. The target goes into a copy, which
// leaves base_conf_ the same for concurrent dials.
Result<sudoku::ProtocolConfig> Sudoku::BuildConfig(const constant::Metadata* m) const {
  if (!m || m->DstPort == 0 || (m->Host.empty() && !m->DstIP.IsValid()))
    return Error::New("invalid metadata for sudoku outbound");
  sudoku::ProtocolConfig c = base_conf_;
  c.target_address = m->RemoteAddress();
  if (Error e = c.ValidateClient()) return e;
  return c;
}

Result<net::ConnPtr> Sudoku::DialAndHandshake(const ContextPtr& ctx,
                                              const sudoku::ProtocolConfig& conf) {
  const std::string& addr = base_conf_.server_address;
  net::ConnPtr conn;
  if (!conf.disable_http_mask && TunnelMode(conf.http_mask_mode)) {
    // The tunnel's opening request carries the client hello when the server answers it;
    // otherwise the ordinary handshake runs inside the tunnel (without the legacy head).
    sudoku::httpmask::TunnelDialOptions o;
    o.mode = conf.http_mask_mode;
    o.tls_enabled = conf.http_mask_tls_enabled;
    o.host_override = conf.http_mask_host;
    o.path_root = conf.http_mask_path_root;
    o.auth_key = sudoku::ClientAEADSeed(conf.key);
    o.multiplex = conf.http_mask_multiplex;
    o.ctx = ctx;
    // The callback holds the dialer itself and not this adapter, so it does not depend on the
    // adapter's lifetime.
    auto dialer = dialer_;
    o.dial = [dialer](const ContextPtr& c, const std::string& a) {
      return dialer->DialContext(c, "tcp", a);
    };
    sudoku::ProtocolConfig inner = conf;
    inner.disable_http_mask = true;
    o.upgrade = [inner](net::ConnPtr c) { return sudoku::ClientHandshake(std::move(c), inner); };
    // Multiplex "auto": the tunnels share one client's HTTP connections (kept alive, or one
    // HTTP/2 connection); the hello goes inside each tunnel. A client that cannot be made
    // leaves the dial to a tunnel of its own.
    if (NormalizeMultiplex(conf.http_mask_multiplex) == "auto" &&
        LowerTrim(conf.http_mask_mode) != "ws") {
      if (auto client = HTTPMaskClient(conf); client.ok()) {
        auto tunnel = (*client)->DialTunnel(o);
        if (!tunnel.ok()) {
          // The shared client is dropped so that the next dial starts with a fresh one; this dial
          // fails without another try.
          ResetHTTPMaskClient();
          return Errorf("%s connect error: %w", addr, tunnel.error());
        }
        return *tunnel;
      }
    }
    // Reached without a shared client, so this tunnel is dialed alone and may carry the hello in
    // its opening request.
    auto early = sudoku::NewHTTPMaskClientEarlyHandshake(conf);
    if (!early.ok()) return Errorf("%s connect error: %w", addr, early.error());
    o.early = *early;
    auto tunnel = sudoku::httpmask::DialTunnel(addr, o);
    if (!tunnel.ok()) return Errorf("%s connect error: %w", addr, tunnel.error());
    return *tunnel;
  }
  auto raw = dialer_->DialContext(ctx, "tcp", addr);
  if (!raw.ok()) return Errorf("%s connect error: %w", addr, raw.error());
  conn = *raw;
  auto finish = net::SetupContextForConn(ctx, conn);
  auto hs = sudoku::ClientHandshake(conn, conf);
  Error err = hs.ok() ? Error() : hs.error();
  // finish can set err even after a good handshake, so err is tested only afterwards.
  finish(&err);
  if (err) {
    conn->Close();
    return err;
  }
  return *hs;
}

Result<std::shared_ptr<sudoku::MultiplexClient>> Sudoku::MuxClient(const ContextPtr& ctx) {
  // Held through dial and handshake, so callers arriving together wait and share one carrier
  // instead of opening several. ResetMuxClient waits on the same mutex.
  std::lock_guard lock(mux_mu_);
  if (mux_ && !mux_->IsClosed()) return mux_;
  // Uses base_conf_, which has no target, because the carrier serves many targets and each stream
  // names its own.
  auto carrier = DialAndHandshake(ctx, base_conf_);
  if (!carrier.ok()) return carrier.error();
  auto client = sudoku::MultiplexClient::Start(*carrier);
  if (!client.ok()) {
    (*carrier)->Close();
    return client.error();
  }
  mux_ = *client;
  return mux_;
}

// Looks up the shared client under the lock, builds a new one without it, then looks again before
// storing. Building unlocked keeps other dials from waiting, at the price that two callers may
// each build one.
Result<std::shared_ptr<sudoku::httpmask::TunnelClient>> Sudoku::HTTPMaskClient(
    const sudoku::ProtocolConfig& conf) {
  // The parts that decide which client fits are joined into a key such as
  // "example.com:443|true|cdn.example.com"; a different key replaces the stored client.
  const std::string key =
      Format("%s|%s|%s", base_conf_.server_address, conf.http_mask_tls_enabled ? "true" : "false",
             utils::TrimSpace(conf.http_mask_host));
  {
    std::lock_guard lock(http_mask_mu_);
    if (http_mask_client_ && http_mask_key_ == key) return http_mask_client_;
  }
  auto dialer = dialer_;
  auto made = sudoku::httpmask::TunnelClient::New(
      base_conf_.server_address, conf.http_mask_tls_enabled, conf.http_mask_host,
      [dialer](const ContextPtr& c, const std::string& a) {
        return dialer->DialContext(c, "tcp", a);
      },
      32);
  if (!made.ok()) return made.error();
  std::shared_ptr<sudoku::httpmask::TunnelClient> old;
  {
    std::lock_guard lock(http_mask_mu_);
    // Another caller stored a fitting client in the meantime, so that one is used and the one made
    // here is let go.
    if (http_mask_client_ && http_mask_key_ == key) {
      (*made)->CloseIdleConnections();
      return http_mask_client_;
    }
    old = std::move(http_mask_client_);
    http_mask_client_ = *made;
    http_mask_key_ = key;
  }
  if (old) old->CloseIdleConnections();
  return *made;
}

void Sudoku::ResetHTTPMaskClient() {
  std::shared_ptr<sudoku::httpmask::TunnelClient> old;
  {
    std::lock_guard lock(http_mask_mu_);
    // Swapped out under the lock and closed after it is released, so other callers do not wait for
    // the closing.
    old.swap(http_mask_client_);
    http_mask_key_.clear();
  }
  if (old) old->CloseIdleConnections();
}

void Sudoku::ResetMuxClient() {
  std::shared_ptr<sudoku::MultiplexClient> old;
  {
    std::lock_guard lock(mux_mu_);
    old.swap(mux_);
  }
  if (old) old->Close();
}

// Tries twice, because a stored client can look open and still fail to open a stream. The first
// failure drops it, and the second round then builds a new carrier. A failure to get a client at
// all is returned at once.
Result<net::ConnPtr> Sudoku::DialMultiplex(const ContextPtr& ctx, const std::string& target) {
  for (int round = 0; round < 2; round++) {
    auto client = MuxClient(ctx);
    if (!client.ok()) return client.error();
    auto stream = (*client)->Dial(ctx, target);
    if (stream.ok()) return stream;
    ResetMuxClient();
  }
  return Error::New("multiplex open stream failed");
}

// With multiplex "on" the target is given when the stream is opened. Otherwise the connection has
// a carrier to itself, and the target follows the handshake as an encoded address in an open
// message. Until NewConn takes the carrier, every failure must close it here.
Result<constant::ConnPtr> Sudoku::DialContext(const ContextPtr& ctx,
                                              const constant::MetadataPtr& metadata) {
  auto conf = BuildConfig(metadata.get());
  if (!conf.ok()) return conf.error();
  if (NormalizeMultiplex(conf->http_mask_multiplex) == "on") {
    auto stream = DialMultiplex(ctx, conf->target_address);
    if (!stream.ok()) return stream.error();
    return NewConn(*stream, *this);
  }
  auto carrier = DialAndHandshake(ctx, *conf);
  if (!carrier.ok()) return carrier.error();
  auto target = sudoku::EncodeAddress(conf->target_address);
  if (!target.ok()) {
    (*carrier)->Close();
    return Errorf("encode target address failed: %w", target.error());
  }
  if (Error e = sudoku::WriteKIPMessage(**carrier, sudoku::kKIPOpenTCP, *target)) {
    (*carrier)->Close();
    return Errorf("send target address failed: %w", e);
  }
  return NewConn(*carrier, *this);
}

Result<constant::PacketConnPtr> Sudoku::ListenPacketContext(const ContextPtr& ctx,
                                                            const constant::MetadataPtr& metadata) {
  // Comes before BuildConfig, which checks the destination in the same metadata.
  if (Error e = ResolveUDP(ctx, *metadata)) return e;
  auto conf = BuildConfig(metadata.get());
  if (!conf.ok()) return conf.error();
  // UDP gets a carrier of its own even with multiplex "on", since the mux client is used by
  // DialContext only.
  auto carrier = DialAndHandshake(ctx, *conf);
  if (!carrier.ok()) return carrier.error();
  // The start message has an empty payload: it switches the carrier to packets and names no
  // target.
  if (Error e = sudoku::WriteKIPMessage(**carrier, sudoku::kKIPStartUoT, {})) {
    (*carrier)->Close();
    return Errorf("start uot failed: %w", e);
  }
  auto pc = std::make_shared<sudoku::UoTPacketConn>(*carrier);
  return NewPacketConn(net::packet::NewThreadSafePacketConn(pc), Self());
}

ProxyKind SudokuKind() { return DecodedKind<SudokuOption, &NewSudoku>("sudoku"); }

}  // namespace torvane::adapter::outbound
