/*
 * Runs one node of the network. Start loads the key, registers with the coordination service and
 * launches a task that long-polls for maps; ApplyMap turns a new map into device configuration,
 * creating the device on the first one that has an address. Status, preferences, DNS answers and
 * watchers work on the same State, whose mu is released before the device is configured. A change
 * of state replaces the Signal in State and fires the old one, which wakes Stack and
 * Watcher::Next. Close ends the poll task before it closes the device.
 */
#include "core/component/tailnet/node.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "core/common/encoding/format.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/component/tailnet/control.h"
#include "core/component/tailnet/dns.h"

namespace torvane::tailnet {

namespace {

constexpr const char* kKeyFile = "node.key";
constexpr int kMapWaitSeconds = 25;
constexpr uint32_t kMTU = 1280;
constexpr int kPersistentKeepalive = 25;

std::mutex host_info_mu;
// The hook is built on first use, so setting it from another file's static initialiser works.
std::function<void(HostInfo&)>& HostInfoHook() {
  static std::function<void(HostInfo&)> hook;
  return hook;
}

std::string Base64(std::span<const uint8_t> b) {
  // 32 bytes need 4 * 11 = 44 characters, plus one for the NUL that EVP_EncodeBlock appends; the
  // resize below cuts that off again.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(),
                          static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A standard Base64 key of 32 bytes.
std::optional<std::array<uint8_t, 32>> KeyFromBase64(std::string_view text) {
  // LoadOrMakeKey stores the key with a newline after it.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.remove_suffix(1);
  // 32 bytes encode to exactly 44 characters with a single '='. Two would mean 31 bytes.
  if (text.size() != 44 || text[43] != '=' || text[42] == '=') return std::nullopt;
  unsigned char out[33];
  // EVP_DecodeBlock counts padding as data: 44 characters give 33 bytes, of which the last is a
  // zero that is not copied.
  if (EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()), 44) != 33)
    return std::nullopt;
  std::array<uint8_t, 32> k;
  std::memcpy(k.data(), out, 32);
  return k;
}

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::optional<std::array<uint8_t, 32>> PublicOf(const std::array<uint8_t, 32>& priv) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  if (!k) return std::nullopt;
  std::array<uint8_t, 32> pub;
  size_t n = pub.size();
  const bool ok = EVP_PKEY_get_raw_public_key(k, pub.data(), &n) == 1 && n == 32;
  EVP_PKEY_free(k);
  if (!ok) return std::nullopt;
  return pub;
}

std::optional<std::array<uint8_t, 32>> NewPrivate() {
  EVP_PKEY* k = nullptr;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  if (!c || EVP_PKEY_keygen_init(c) != 1 || EVP_PKEY_keygen(c, &k) != 1) {
    EVP_PKEY_CTX_free(c);
    return std::nullopt;
  }
  EVP_PKEY_CTX_free(c);
  std::array<uint8_t, 32> priv;
  size_t n = priv.size();
  const bool ok = EVP_PKEY_get_raw_private_key(k, priv.data(), &n) == 1 && n == 32;
  EVP_PKEY_free(k);
  if (!ok) return std::nullopt;
  return priv;
}

// The node's private key from its state folder, made (and stored, readable by the owner only)
// when the folder has none.
Result<std::array<uint8_t, 32>> LoadOrMakeKey(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Errorf("tailnet: make state folder %s: %s", dir, ec.message());
  const std::string path = (fs::path(dir) / kKeyFile).string();
  // Only a file that does not exist leads to a new key. Any other failure, including a symbolic
  // link refused by O_NOFOLLOW, is returned, because a fresh key would make the service see a
  // different node.
  if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); fd >= 0) {
    char buf[128];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    auto k = n > 0 ? KeyFromBase64(std::string_view(buf, static_cast<size_t>(n))) : std::nullopt;
    // Unreadable content is an error for the same reason: the file is left as it is, not
    // overwritten.
    if (!k) return Errorf("tailnet: %s does not hold a node key", path);
    return *k;
  } else if (errno != ENOENT) {
    return Errorf("tailnet: read %s: %s", path, std::strerror(errno));
  }
  auto k = NewPrivate();
  if (!k) return Error::New("tailnet: make node key failed");
  // The key is written beside its final name, synced and then renamed, so a crash part-way does
  // not leave a half-written node.key that later starts would refuse.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errorf("tailnet: write %s: %s", tmp, std::strerror(errno));
  const std::string text = Base64(*k) + "\n";
  const bool wrote = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                     ::fsync(fd) == 0;
  ::close(fd);
  if (!wrote || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Errorf("tailnet: write %s failed", path);
  }
  return *k;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The form used for comparing and reporting names: "Nas" in "Example.net" becomes
// "nas.example.net.", and without a domain "nas.". An empty name gives an empty result, not a lone
// domain.
std::string DNSNameOf(const std::string& name, const std::string& domain) {
  if (name.empty()) return {};
  return Lower(domain.empty() ? name + "." : name + "." + domain + ".");
}

}  // namespace

void SetHostInfoHook(std::function<void(HostInfo&)> hook) {
  std::lock_guard lk(host_info_mu);
  HostInfoHook() = std::move(hook);
}

// Text that parses as an address is compared with addresses only; anything else is compared,
// ignoring case, with host names and with DNS names with or without the final dot. A name shared
// by two peers is refused, since picking one would be a guess. The result is the peer's first IPv4
// address, or its first address when it has no IPv4.
Result<net::IP> ExitNodeFromString(std::string_view text, const Status& status) {
  const PeerStatus* found = nullptr;
  if (auto ip = net::IP::Parse(text); ip.ok()) {
    for (const PeerStatus& p : status.Peers)
      for (const net::IP& a : p.TailscaleIPs)
        if (a == ip->Unmap()) found = &p;
    if (!found) return Errorf("no node found with exit node address %s", std::string(text));
  } else {
    const std::string want = Lower(text);
    for (const PeerStatus& p : status.Peers) {
      const std::string dns = Lower(p.DNSName);
      if (Lower(p.HostName) == want || dns == want || dns == want + ".") {
        if (found) return Errorf("exit node name %q names more than one node", std::string(text));
        found = &p;
      }
    }
    if (!found) return Errorf("no node found for exit node %q", std::string(text));
  }
  if (!found->ExitNodeOption)
    return Errorf("node %q does not offer to be an exit node", found->HostName);
  for (const net::IP& a : found->TailscaleIPs)
    if (a.Is4()) return a;
  if (found->TailscaleIPs.empty()) return Errorf("node %q has no address", found->HostName);
  return found->TailscaleIPs.front();
}

struct Node::State {
  mutable std::mutex mu;
  std::string state{kNoState};
  std::string authURL;
  uint64_t gen = 0;  // one more for each change of state
  // A waiter has to copy this in the same locked section in which it checks the state. A change
  // after the unlock then fires the very signal the waiter holds.
  std::shared_ptr<Signal> changed = std::make_shared<Signal>();
  Prefs prefs;
  bool haveMap = false;
  control::MapReply map;
  std::map<std::string, net::AddrPort> endpoints;  // peers' keys to their resolved endpoints
  std::string exitKey;                             // the peer in use as the exit node
  // The device keeps peers that a new configuration does not mention, so TunnelConfig compares
  // this set with the map to find the ones to remove.
  std::set<std::string> inDevice;                  // peers' keys the device holds
  net::IP ip4, ip6;
  tunstack::DevicePtr stack;
  TunnelPtr tunnel;
  bool started = false, closed = false;
  ContextPtr ctx;
  CancelFunc cancel;

  // Start fills in priv, pub64 and url before it launches the poll task, which reads them without
  // mu.
  std::array<uint8_t, 32> priv{};
  std::string pub64;
  control::ServiceURL url;
  // Taken before mu where both are needed; taking it while holding mu could deadlock.
  Mutex apply;  // one map or preference change applied at a time
  WaitGroup tasks;

  // Marks a new state; the returned signal is fired by the caller once mu is released.
  std::shared_ptr<Signal> Set(std::string_view s) {
    // Setting the current state again gives null, which Fire ignores, so watchers are not woken
    // for nothing.
    if (state == s) return nullptr;
    state = std::string(s);
    ++gen;
    auto old = std::move(changed);
    changed = std::make_shared<Signal>();
    return old;
  }
};

namespace {
void Fire(const std::shared_ptr<Signal>& s) {
  if (s) s->Fire();
}
}  // namespace

std::shared_ptr<Node> Node::New(Settings settings) {
  // Start calls shared_from_this, which needs the node to be owned by a shared_ptr.
  return std::shared_ptr<Node>(new Node(std::move(settings)));
}

Node::Node(Settings s) : s_(std::move(s)), st_(std::make_unique<State>()) {}

Node::~Node() { Close(); }

Error Node::Start(const ContextPtr& ctx) {
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return Error::New("tailnet: node closed");
    if (st_->started) return Error::New("tailnet: node already started");
    // Set before the settings are checked and not cleared again, so a Start that fails cannot be
    // repeated on the same node.
    st_->started = true;
  }
  if (s_.ControlURL.empty())
    return Error::New("tailnet: no coordination service: control-url is empty");
  auto url = control::ParseServiceURL(s_.ControlURL);
  if (!url.ok()) return url.error();
  if (!s_.Dial) return Error::New("tailnet: no dial hook");
  if (!s_.NewTunnel) return Error::New("tailnet: no WireGuard device");
  auto key = LoadOrMakeKey(s_.Dir);
  if (!key.ok()) return key.error();
  auto pub = PublicOf(*key);
  if (!pub) return Error::New("tailnet: bad node key");
  st_->priv = *key;
  st_->pub64 = Base64(*pub);
  st_->url = *url;

  control::RegisterRequest req;
  req.NodeKey = st_->pub64;
  req.AuthKey = s_.AuthKey;
  req.Hostname = s_.Hostname;
  req.Ephemeral = s_.Ephemeral;
  req.Host.Hostname = s_.Hostname;
  {
    std::lock_guard lk(host_info_mu);
    // The hook runs with host_info_mu held and therefore must not call SetHostInfoHook.
    if (HostInfoHook()) HostInfoHook()(req.Host);
  }
  auto [rctx, rcancel] = WithTimeout(ctx, seconds(30));
  auto body =
      control::Post(rctx, *url, control::kRegisterPath, control::EncodeRegister(req), s_.Dial);
  rcancel();
  if (!body.ok()) return Errorf("tailnet: register with %s: %w", s_.ControlURL, body.error());
  auto reply = control::ParseRegisterReply(*body);
  if (!reply.ok()) return Errorf("tailnet: register with %s: %w", s_.ControlURL, reply.error());

  std::shared_ptr<Signal> fire;
  {
    std::lock_guard lk(st_->mu);
    // Close may have run during the registration. It would already have finished waiting for
    // tasks, so one started now would escape it. Checking closed and adding to tasks in one locked
    // section rules that out.
    if (st_->closed) return Error::New("tailnet: node closed");
    if (reply->Authorized) {
      fire = st_->Set(kStarting);
    } else {
      st_->authURL = reply->AuthURL;
      fire = st_->Set(kNeedsLogin);
    }
    // The poll task gets a context of its own: the caller's ctx limits the registration only, and
    // ending it later does not stop the node.
    auto [life, cancel] = WithCancel(Background());
    st_->ctx = life;
    st_->cancel = cancel;
    st_->tasks.Add();
  }
  Fire(fire);
  if (!reply->Authorized && s_.UserLog)
    s_.UserLog(Format("To authenticate, visit: %s", reply->AuthURL));
  // The task holds a reference to the node, so the node outlives the loop. It also means that
  // dropping the last outside reference does not stop the node; Close has to be called.
  auto self = shared_from_this();
  ContextPtr life = st_->ctx;
  StartTask("tailnet-map", [self, life] {
    self->PollLoop(life);
    self->st_->tasks.Done();
  });
  return {};
}

// Asks for maps until ctx ends. Success leads straight to the next request, because the service's
// own waiting paces the loop; a failure waits first, for 1, 2, 4, 8 and then 10 seconds while
// requests keep failing.
void Node::PollLoop(ContextPtr ctx) {
  uint64_t version = 0;
  Duration backoff = seconds(1);
  while (!ctx->Err()) {
    // 60 seconds in all, 35 more than the wait asked of the service, so a poll that ends without
    // news is not cut off on the way.
    auto [pctx, pcancel] = WithTimeout(ctx, seconds(kMapWaitSeconds + 35));
    auto body =
        control::Post(pctx, st_->url, control::kMapPath,
                      control::EncodeMapRequest(st_->pub64, version, kMapWaitSeconds), s_.Dial);
    pcancel();
    Error err;
    if (body.ok()) {
      auto m = control::ParseMapReply(*body);
      if (m.ok()) {
        backoff = seconds(1);
        // When the wait runs out the service answers with the version the node already has, and
        // there is nothing to apply. Version 0 is the starting value, so a first map numbered 0
        // still gets through.
        if (m->Version != version || version == 0) {
          version = m->Version;
          err = ApplyMap(ctx, std::move(*m));
        }
        if (!err) continue;
      } else {
        err = m.error();
      }
    } else {
      err = body.error();
    }
    // Closing the node makes the running request fail; that is not worth a log line or a pause.
    if (ctx->Err()) return;
    if (s_.DebugLog) s_.DebugLog(Format("map poll failed: %s", err.Text()));
    Select().Done(ctx->Done()).Until(After(backoff)).Run();
    backoff = std::min<Duration>(backoff * 2, seconds(10));
  }
}

// Builds the text for IpcSet from the map, endpoints, preferences and exit choice; the caller
// holds mu. A public_key line opens a peer and the lines after it belong to that peer, so their
// order matters. Keys are Base64 in the map but hexadecimal here.
std::string Node::TunnelConfig() const {
  const State& st = *st_;
  std::string s;
  std::set<std::string> now;
  for (const control::MapPeer& p : st.map.Peers) {
    auto key = KeyFromBase64(p.Key);
    if (!key) continue;
    now.insert(p.Key);
    s += "public_key=" + Hex(*key) + "\n";
    // Clears the peer's earlier prefixes, so a route that was withdrawn, or switched off through
    // RouteAll, goes away without a line of its own.
    s += "replace_allowed_ips=true\n";
    // Without a resolved endpoint the line is left out, and the device keeps the endpoint it has
    // for the peer, if any.
    if (auto ep = st.endpoints.find(p.Key); ep != st.endpoints.end())
      s += "endpoint=" + ep->second.String() + "\n";
    s += Format("persistent_keepalive_interval=%d\n", kPersistentKeepalive);
    for (const net::Prefix& a : p.Addresses) s += "allowed_ip=" + a.Masked().String() + "\n";
    if (st.prefs.RouteAll)
      for (const net::Prefix& r : p.Routes) s += "allowed_ip=" + r.Masked().String() + "\n";
    // Default routes for both families. WireGuard picks the longest matching prefix, so traffic
    // for the other peers' own addresses still goes to them.
    if (!st.exitKey.empty() && st.exitKey == p.Key) s += "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n";
  }
  for (const std::string& k : st.inDevice)
    if (!now.contains(k))
      if (auto key = KeyFromBase64(k)) s += "public_key=" + Hex(*key) + "\nremove=true\n";
  return s;
}

namespace {

// The exit node the preferences choose among the map's peers: its key, or "".
std::string ChooseExit(const Prefs& prefs, const control::MapReply& map) {
  // An address, once set, decides alone: if no peer offering to be an exit node has it, the answer
  // is "" and AutoExitNode is not consulted.
  if (prefs.ExitNodeIP) {
    for (const control::MapPeer& p : map.Peers)
      for (const net::Prefix& a : p.Addresses)
        if (p.ExitNode && a.Addr() == prefs.ExitNodeIP->Unmap()) return p.Key;
    return {};
  }
  if (prefs.AutoExitNode == "any") {
    const control::MapPeer* best = nullptr;
    // Taking the lowest name makes the choice independent of the order of peers in the map: of
    // "fra" and "ams" it is "ams" either way.
    for (const control::MapPeer& p : map.Peers)
      if (p.ExitNode && (!best || p.Name < best->Name)) best = &p;
    return best ? best->Key : std::string();
  }
  return {};
}

}  // namespace

Error Node::ApplyMap(const ContextPtr& ctx, control::MapReply m) {
  // Endpoints given by name are looked up here, before any lock is taken; one that does not
  // resolve leaves its peer without an endpoint until a later map.
  std::map<std::string, net::AddrPort> endpoints;
  for (const control::MapPeer& p : m.Peers) {
    if (p.Endpoint.empty()) continue;
    if (auto ep = net::AddrPort::Parse(p.Endpoint); ep.ok()) {
      endpoints[p.Key] = net::AddrPort(ep->Addr().Unmap(), ep->Port());
      continue;
    }
    const size_t c = p.Endpoint.rfind(':');
    auto port = c == std::string::npos ? Result<net::AddrPort>(Error::New("no port"))
                                       : net::AddrPort::Parse("0.0.0.0" + p.Endpoint.substr(c));
    if (!port.ok() || !s_.Lookup) continue;
    auto ips = s_.Lookup(ctx, p.Endpoint.substr(0, c));
    if (ips.ok() && !ips->empty())
      endpoints[p.Key] = net::AddrPort(ips->front().Unmap(), port->Port());
    else if (s_.DebugLog)
      s_.DebugLog(Format("peer %s: endpoint %s does not resolve", p.Name, p.Endpoint));
  }
  // Held to the end of the function, so EditPrefs cannot send the device a configuration built
  // from the previous map after this one.
  std::lock_guard apply(st_->apply);
  std::shared_ptr<Signal> fire;
  std::string authURL;
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return {};
    if (!m.Authorized) {
      // Has to be worked out before authURL and state are overwritten. It keeps repeated maps with
      // the same address from asking the user again.
      const bool fresh = st_->authURL != m.AuthURL || st_->state != kNeedsLogin;
      st_->authURL = m.AuthURL;
      fire = st_->Set(kNeedsLogin);
      if (fresh) authURL = m.AuthURL;
    } else {
      st_->authURL.clear();
    }
  }
  // A node that lost its authorization keeps its device and last map; only the state changes,
  // which makes Stack wait.
  if (!m.Authorized) {
    Fire(fire);
    if (!authURL.empty() && s_.UserLog) s_.UserLog(Format("To authenticate, visit: %s", authURL));
    return {};
  }
  net::IP ip4, ip6;
  for (const net::Prefix& a : m.Addresses) {
    const net::IP ip = a.Addr().Unmap();
    if (ip.Is4() && !ip4.IsValid()) ip4 = ip;
    if (ip.Is6() && !ip6.IsValid()) ip6 = ip;
  }
  // Authorized but without an address yet: there is nothing to build a device with, so the node
  // waits for a later map.
  if (!ip4.IsValid() && !ip6.IsValid()) {
    {
      std::lock_guard lk(st_->mu);
      fire = st_->Set(kStarting);
    }
    Fire(fire);
    return {};
  }
  // The device is made with the first map's addresses.
  if (!st_->stack) {
    // stack is tested without mu because it is set only here, on the poll task, and Close takes it
    // away only after that task has ended.
    tunstack::DeviceOptions o;
    o.Name = "tailnet-" + (m.Name.empty() ? s_.Hostname : m.Name);
    if (ip4.IsValid()) o.Prefixes.emplace_back(ip4, 32);
    if (ip6.IsValid()) o.Prefixes.emplace_back(ip6, 128);
    o.MTU = kMTU;
    auto stack = tunstack::Device::New(o);
    if (!stack.ok()) return stack.error();
    if (Error e = (*stack)->Start()) return e;
    ListenPacketHook listen = s_.ListenPacket;
    auto tunnel = s_.NewTunnel(*stack, listen);
    if (!tunnel.ok()) {
      (*stack)->Close();
      return tunnel.error();
    }
    // The private key goes in before the device comes up; peers follow in the shared configuration
    // step below. On failure the tunnel is closed before the stack it was built on.
    if (Error e = (*tunnel)->IpcSet("private_key=" + Hex(st_->priv) + "\n")) {
      (*tunnel)->Close();
      (*stack)->Close();
      return e;
    }
    if (Error e = (*tunnel)->Up()) {
      (*tunnel)->Close();
      (*stack)->Close();
      return e;
    }
    std::lock_guard lk(st_->mu);
    // Close can mark the node closed while the device is being built. The new pair is then closed
    // here and not published.
    if (st_->closed) {
      (*tunnel)->Close();
      (*stack)->Close();
      return {};
    }
    st_->stack = *stack;
    st_->tunnel = *tunnel;
    st_->ip4 = ip4;
    st_->ip6 = ip6;
  }
  std::string conf;
  TunnelPtr tunnel;
  {
    std::lock_guard lk(st_->mu);
    st_->map = std::move(m);
    st_->endpoints = std::move(endpoints);
    st_->haveMap = true;
    // Preferences set before the first map take effect here, and a new map can change which peer
    // serves as the exit node.
    st_->exitKey = ChooseExit(st_->prefs, st_->map);
    conf = TunnelConfig();
    tunnel = st_->tunnel;
  }
  // Called without mu, so that status queries need not wait for the device.
  if (Error e = tunnel->IpcSet(conf)) return Errorf("tailnet: configure WireGuard: %w", e);
  {
    std::lock_guard lk(st_->mu);
    // Updated only once the device has accepted the configuration. After a failure the old set
    // stays, and the next configuration still removes the peers that are gone.
    st_->inDevice.clear();
    for (const control::MapPeer& p : st_->map.Peers)
      if (KeyFromBase64(p.Key)) st_->inDevice.insert(p.Key);
    // The peers are in place by now, so a caller that Stack lets through can reach them.
    fire = st_->Set(kRunning);
  }
  Fire(fire);
  return {};
}

// Marks the node closed, wakes the waiters, cancels the poll and waits for its task; only then can
// nothing on that task touch the device any more. It must not be called from a hook that runs on
// the poll task, such as DebugLog during polling, as it would wait for itself. A second call
// returns at once.
Error Node::Close() {
  std::shared_ptr<Signal> fire;
  CancelFunc cancel;
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return {};
    st_->closed = true;
    cancel = st_->cancel;
    fire = st_->Set(kStopped);
  }
  Fire(fire);
  // Empty when Start was not called or failed before it set up the task.
  if (cancel) cancel();
  st_->tasks.Wait();
  TunnelPtr tunnel;
  tunstack::DevicePtr stack;
  {
    std::lock_guard lk(st_->mu);
    // Moved out under mu, so later callers find no device, and closed afterwards without the lock.
    tunnel = std::move(st_->tunnel);
    stack = std::move(st_->stack);
  }
  if (tunnel) tunnel->Close();
  if (stack) stack->Close();
  return {};
}

// Blocks until the node runs and gives back its network stack. Waiting for a login counts as
// waiting, not as failure, so only ctx limits how long a caller sits here while nobody approves
// the node.
Result<tunstack::DevicePtr> Node::Stack(const ContextPtr& ctx) {
  for (;;) {
    std::shared_ptr<Signal> changed;
    {
      std::lock_guard lk(st_->mu);
      if (st_->closed) return Error::New("tailnet: node closed");
      if (st_->state == kRunning && st_->stack) return st_->stack;
      if (st_->state != kNoState && st_->state != kNeedsLogin && st_->state != kStarting)
        return Errorf("tailnet: node is %s", st_->state);
      changed = st_->changed;
    }
    if (ctx->Err()) return ctx->Err();
    Select().Done(changed).Done(ctx->Done()).Run();
  }
}

std::pair<net::IP, net::IP> Node::TailscaleIPs() const {
  std::lock_guard lk(st_->mu);
  return {st_->ip4, st_->ip6};
}

Result<net::PacketConnPtr> Node::ListenPacket(std::string_view network, std::string_view address) {
  if (network != "udp" && network != "udp4" && network != "udp6")
    return Errorf("tailnet: network %s is not a packet network", std::string(network));
  // The address needs a port to parse, but the socket is opened on port 0, leaving the choice to
  // the stack. The host has to be one of the node's own addresses.
  auto ap = net::AddrPort::Parse(address);
  if (!ap.ok()) return ap.error();
  tunstack::DevicePtr stack;
  net::IP ip4, ip6;
  {
    std::lock_guard lk(st_->mu);
    stack = st_->stack;
    ip4 = st_->ip4;
    ip6 = st_->ip6;
  }
  if (!stack) return Error::New("tailnet: node is not running");
  const net::IP want = ap->Addr().Unmap();
  if (want != ip4 && want != ip6)
    return Errorf("tailnet: %s is not an address of the node", want.String());
  return stack->ListenUDP(net::AddrPort(want, 0));
}

// ---- the local client ----

Result<Prefs> LocalClient::EditPrefs(const ContextPtr& ctx, const MaskedPrefs& change) {
  if (ctx->Err()) return ctx->Err();
  Node::State& st = *node_->st_;
  std::lock_guard apply(st.apply);
  std::string conf;
  TunnelPtr tunnel;
  Prefs prefs;
  {
    std::lock_guard lk(st.mu);
    if (st.closed) return Error::New("tailnet: node closed");
    if (change.RouteAll) st.prefs.RouteAll = *change.RouteAll;
    // The two ways of choosing an exit node exclude each other: setting one clears the other. The
    // address is handled second, so a change that sets both keeps the address. An empty value
    // clears only its own field.
    if (change.AutoExitNode) {
      st.prefs.AutoExitNode = *change.AutoExitNode;
      if (!change.AutoExitNode->empty()) st.prefs.ExitNodeIP.reset();
    }
    if (change.ExitNodeIP) {
      st.prefs.ExitNodeIP = *change.ExitNodeIP;
      if (*change.ExitNodeIP) st.prefs.AutoExitNode.clear();
    }
    if (change.ExitNodeAllowLANAccess)
      st.prefs.ExitNodeAllowLANAccess = *change.ExitNodeAllowLANAccess;
    prefs = st.prefs;
    // Before the first map there is no device to configure; the preferences are just stored and
    // ApplyMap picks them up.
    if (st.haveMap && st.tunnel) {
      st.exitKey = ChooseExit(st.prefs, st.map);
      conf = node_->TunnelConfig();
      tunnel = st.tunnel;
    }
  }
  if (tunnel)
    if (Error e = tunnel->IpcSet(conf)) return Errorf("tailnet: configure WireGuard: %w", e);
  return prefs;
}

Result<Status> LocalClient::StatusFull(const ContextPtr& ctx) {
  if (ctx->Err()) return ctx->Err();
  const Node::State& st = *node_->st_;
  // One lock over the whole copy keeps state, map and exit choice consistent with each other.
  // Before the first map, the configured host name stands in and the DNS name is empty.
  std::lock_guard lk(st.mu);
  Status s;
  s.BackendState = st.state;
  s.AuthURL = st.authURL;
  s.Self.HostName = st.map.Name.empty() ? node_->s_.Hostname : st.map.Name;
  s.Self.DNSName = DNSNameOf(st.map.Name, st.map.Domain);
  s.Self.PublicKey = st.pub64;
  for (const net::Prefix& a : st.map.Addresses) s.Self.TailscaleIPs.push_back(a.Addr().Unmap());
  for (const control::MapPeer& p : st.map.Peers) {
    PeerStatus ps;
    ps.HostName = p.Name;
    ps.DNSName = DNSNameOf(p.Name, st.map.Domain);
    ps.PublicKey = p.Key;
    for (const net::Prefix& a : p.Addresses) ps.TailscaleIPs.push_back(a.Addr().Unmap());
    ps.PrimaryRoutes = p.Routes;
    ps.ExitNodeOption = p.ExitNode;
    ps.ExitNode = !st.exitKey.empty() && st.exitKey == p.Key;
    s.Peers.push_back(std::move(ps));
  }
  return s;
}

Result<std::unique_ptr<Watcher>> LocalClient::WatchNotifications(const ContextPtr& ctx,
                                                                 bool initialState) {
  if (ctx->Err()) return ctx->Err();
  auto w = std::unique_ptr<Watcher>(new Watcher(node_, initialState));
  std::lock_guard lk(node_->st_->mu);
  // Starting from the current count means that Next reports later changes only, unless
  // initialState asks for the present state first.
  w->seen_ = node_->st_->gen;
  return w;
}

Result<Notify> Watcher::Next(const ContextPtr& ctx) {
  Node::State& st = *node_->st_;
  for (;;) {
    std::shared_ptr<Signal> changed;
    {
      std::lock_guard lk(st.mu);
      if (closed_) return Error::New("tailnet: watch closed");
      // Changes are counted, not queued: if gen went from 3 to 6 since the last call, the caller
      // gets one notice with the latest state. Testing this before closed lets a watcher still
      // receive the final state before the error.
      if (initial_ || st.gen != seen_) {
        initial_ = false;
        seen_ = st.gen;
        return Notify{st.state};
      }
      if (st.closed) return Error::New("tailnet: node closed");
      changed = st.changed;
    }
    if (ctx->Err()) return ctx->Err();
    Select().Done(changed).Done(ctx->Done()).Run();
  }
}

void Watcher::Close() {
  // closed_ is guarded by the node's mu because Next reads it under that lock.
  std::lock_guard lk(node_->st_->mu);
  closed_ = true;
}

Result<std::vector<uint8_t>> LocalClient::QueryDNS(const ContextPtr& ctx, std::string_view name,
                                                   std::string_view typeName) {
  auto type = TypeNumber(typeName);
  if (!type) return Errorf("tailnet: unsupported query type %s", std::string(typeName));
  // Used only to wait until the node runs; the stack itself is not needed, as the answer comes
  // from the map.
  if (auto s = node_->Stack(ctx); !s.ok()) return s.error();
  std::vector<net::IP> answers;
  bool known = false;
  {
    const Node::State& st = *node_->st_;
    std::lock_guard lk(st.mu);
    // Names compare in the form DNSNameOf gives, lower case with a final dot. With a domain set, a
    // bare host name therefore does not match.
    std::string want = Lower(name);
    if (!want.ends_with('.')) want += '.';
    // Peers that share a name all contribute addresses. Both families are collected, and
    // BuildAnswer keeps those of the type asked for.
    auto match = [&](const std::string& n, const std::vector<net::Prefix>& addrs) {
      if (n.empty() || DNSNameOf(n, st.map.Domain) != want) return;
      known = true;
      for (const net::Prefix& a : addrs) answers.push_back(a.Addr().Unmap());
    };
    match(st.map.Name, st.map.Addresses);
    for (const control::MapPeer& p : st.map.Peers) match(p.Name, p.Addresses);
  }
  // The name is passed as the caller wrote it, so the question in the reply keeps its spelling.
  return BuildAnswer(name, *type, known, answers);
}

}  // namespace torvane::tailnet
