// rtnetlink and /dev/net/tun for the contract in platform/api/netif.h.
#include "platform/api/netif.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <utility>

#include "core/common/net/netfd.h"
#include "core/common/net/netlink_msg.h"

namespace torvane::platform {

// The kernel answers EEXIST to an NLM_F_EXCL add of a route it already has, and AddRoute4 and
// AddTableRoute hand that back through the same ErrnoError.
const Error ErrRouteExists = ErrnoError(EEXIST);

namespace {

// Shared by the threads, so that requests in flight at the same time carry different sequence
// numbers. Socket::Run picks out its own replies by that number.
std::atomic<uint32_t> g_seq{1};

// One netlink request under construction: the header, the family body and attributes.
class Request {
 public:
  // The vector starts zeroed, so header and body fields that a caller leaves alone reach the
  // kernel as 0. nlmsg_len counts the 16-byte header and the body: for an rtmsg of 12 bytes it
  // starts at 28, and Attr moves it on.
  Request(uint16_t type, uint16_t flags, size_t body_size) : buf_(NLMSG_SPACE(body_size)) {
    auto* h = Header();
    h->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(body_size));
    h->nlmsg_type = type;
    h->nlmsg_flags = static_cast<uint16_t>(flags | NLM_F_REQUEST);
    h->nlmsg_seq = g_seq.fetch_add(1);
  }
  nlmsghdr* Header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  template <typename T>
  T* Body() {
    return reinterpret_cast<T*>(NLMSG_DATA(Header()));
  }
  // Appends one attribute at the next 4-byte boundary. A 4-byte address added to a 28-byte message
  // lies at offset 28, has rta_len 8 and brings nlmsg_len to 36; a 3-byte name has rta_len 7 but
  // still takes 8 bytes.
  void Attr(uint16_t type, const void* data, size_t len) {
    size_t at = NLMSG_ALIGN(Header()->nlmsg_len);
    buf_.resize(at + RTA_SPACE(len));
    auto* rta = reinterpret_cast<rtattr*>(buf_.data() + at);
    rta->rta_type = type;
    rta->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(rta), data, len);
    // The resize may have moved the buffer, so the header is looked up again here.
    Header()->nlmsg_len = static_cast<uint32_t>(at + RTA_SPACE(len));
  }
  void U32(uint16_t type, uint32_t v) { Attr(type, &v, sizeof v); }
  std::span<const uint8_t> Bytes() { return {buf_.data(), Header()->nlmsg_len}; }
  uint32_t Seq() { return Header()->nlmsg_seq; }

 private:
  std::vector<uint8_t> buf_;
};

// While set, requests go over a copy of this socket (made in the namespace a watch follows)
// instead of a new one in the calling thread's namespace.
thread_local int t_namespace_socket = -1;

int NewRequestSocket() {
  // The copy can be closed by ~Socket without ending the watch's own socket. Both share one
  // receive queue, so replies left over from an earlier request may turn up and are passed over by
  // sequence number in Run.
  if (t_namespace_socket >= 0) return fcntl(t_namespace_socket, F_DUPFD_CLOEXEC, 0);
  return socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
}

class Socket {
 public:
  Socket() : fd_(NewRequestSocket()) {
    if (fd_ >= 0) {
      timeval tv{2, 0};  // the kernel answers at once; this only bounds a lost reply
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
  }
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Sends the request and collects the replies with its sequence number: one acknowledgement,
  // or the messages of a dump up to NLMSG_DONE. A negative acknowledgement is its errno error.
  Error Run(Request& req, std::vector<std::vector<uint8_t>>* dump) {
    // Run has to follow the construction directly: errno is still the one that NewRequestSocket
    // left when it failed.
    if (fd_ < 0) return ErrnoError(errno);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    auto b = req.Bytes();
    if (sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
      return ErrnoError(errno);
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      // One datagram can carry many messages of a dump, and a dump can span many datagrams, hence
      // the two loops. When the receive timeout passes without a reply, recv fails with EAGAIN and
      // that becomes the result.
      ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError(errno);
      }
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); net::NetlinkMessageFits(h, len);
           h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != req.Seq()) continue;
        if (h->nlmsg_type == NLMSG_DONE) return {};
        if (h->nlmsg_type == NLMSG_ERROR) {
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
            return Error::New("netlink: short error message");
          int err = reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
          // The kernel reports a negated errno, and 0 is the acknowledgement: -17 becomes
          // ErrnoError(17), EEXIST. Requests that are not dumps must carry NLM_F_ACK, or success
          // would bring no message and Run would wait for the timeout.
          return err == 0 ? Error() : ErrnoError(-err);
        }
        // Copied out because the next recv reuses buf. Each copy begins with its own nlmsghdr,
        // which Attrs and the list functions rely on.
        if (dump)
          dump->emplace_back(reinterpret_cast<uint8_t*>(h),
                             reinterpret_cast<uint8_t*>(h) + h->nlmsg_len);
      }
    }
  }

 private:
  int fd_;
};

// For requests that change something: a socket of its own, and the acknowledgement as the result.
Error Transact(Request& req) {
  Socket s;
  return s.Run(req, nullptr);
}

// For NLM_F_DUMP requests. When the dump breaks off, the messages gathered so far are dropped and
// the error is returned.
Result<std::vector<std::vector<uint8_t>>> Dump(Request& req) {
  Socket s;
  std::vector<std::vector<uint8_t>> out;
  if (Error e = s.Run(req, &out)) return e;
  return out;
}

// Calls fn(type, data, len) for each attribute after a family body of body_size bytes.
template <typename F>
void Attrs(const std::vector<uint8_t>& msg, size_t body_size, F fn) {
  // For an rtmsg of 12 bytes the attributes start at byte 28, so a message of 52 bytes leaves len
  // at 24, room for three attributes with 4-byte values. RTA_OK stops the walk at an attribute
  // that claims more than what is left. The data pointers reach into msg and last as long as it
  // does.
  auto* h = reinterpret_cast<const nlmsghdr*>(msg.data());
  if (h->nlmsg_len < NLMSG_LENGTH(body_size)) return;
  int len = static_cast<int>(h->nlmsg_len - NLMSG_SPACE(body_size));
  auto* rta = reinterpret_cast<const rtattr*>(msg.data() + NLMSG_SPACE(body_size));
  for (; len > 0 && RTA_OK(rta, len); rta = RTA_NEXT(rta, len))
    fn(rta->rta_type, static_cast<const uint8_t*>(RTA_DATA(rta)), RTA_PAYLOAD(rta));
}

// The result is in network byte order, as the address attributes want it, so callers pass its 4
// bytes on unchanged.
Result<in_addr> Parse4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return Error::New("invalid IPv4 address: " + text);
  return a;
}

// A stat that fails for whatever reason counts as absence.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Builds the message for both AddRoute4 and DelRoute4, so a deletion describes the route with the
// same protocol, scope and type as the addition did. Routes set up by others may differ in these;
// DelRoutes4 handles them by sending back what the kernel lists.
Error RouteRequest(uint16_t type, uint16_t flags, const Route4& r) {
  Request req(type, flags, sizeof(rtmsg));
  auto* m = req.Body<rtmsg>();
  m->rtm_family = AF_INET;
  m->rtm_dst_len = static_cast<uint8_t>(r.PrefixLen);
  // The field is one byte wide, so the number travels in RTA_TABLE below, which also holds tables
  // above 255.
  m->rtm_table = RT_TABLE_UNSPEC;
  m->rtm_protocol = RTPROT_STATIC;
  // Without a gateway the destination is a neighbour on the link itself; with one it lies beyond a
  // router.
  m->rtm_scope = r.Gateway.empty() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  m->rtm_type = RTN_UNICAST;
  auto dst = Parse4(r.Dst);
  if (!dst.ok()) return dst.error();
  req.Attr(RTA_DST, &*dst, 4);
  if (!r.Gateway.empty()) {
    auto gw = Parse4(r.Gateway);
    if (!gw.ok()) return gw.error();
    req.Attr(RTA_GATEWAY, &*gw, 4);
  }
  // Index 0 means no particular link: the attribute is left out and the kernel finds the link from
  // the gateway.
  if (r.Index) req.U32(RTA_OIF, static_cast<uint32_t>(r.Index));
  req.U32(RTA_PRIORITY, r.Metric);
  req.U32(RTA_TABLE, r.Table);
  return Transact(req);
}

}  // namespace

// Takes index, type and flags from each message's fixed part and the name and hardware address
// from its attributes, then asks sysfs about the rest. A single failed request fails the whole
// call; there is no partial list.
Result<std::vector<Link>> ListLinks() {
  Request req(RTM_GETLINK, NLM_F_DUMP, sizeof(ifinfomsg));
  auto msgs = Dump(req);
  if (!msgs.ok()) return msgs.error();
  std::vector<Link> out;
  for (const auto& m : *msgs) {
    auto* h = reinterpret_cast<const nlmsghdr*>(m.data());
    if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
    auto* ifi = reinterpret_cast<const ifinfomsg*>(NLMSG_DATA(h));
    Link l;
    l.Index = ifi->ifi_index;
    // Set before the attributes are walked, because the IFLA_ADDRESS branch below depends on it.
    // Other link types can carry an address there that is no MAC.
    l.Ethernet = ifi->ifi_type == ARPHRD_ETHER;
    l.Up = (ifi->ifi_flags & IFF_UP) != 0;
    l.Loopback = (ifi->ifi_flags & IFF_LOOPBACK) != 0;
    Attrs(m, sizeof(ifinfomsg), [&](uint16_t type, const uint8_t* data, size_t len) {
      // The payload includes the terminating NUL, which strnlen leaves out, while len bounds the
      // search if there is none.
      if (type == IFLA_IFNAME)
        l.Name.assign(reinterpret_cast<const char*>(data),
                      strnlen(reinterpret_cast<const char*>(data), len));
      if (type == IFLA_ADDRESS && l.Ethernet) {
        static const char* hex = "0123456789abcdef";
        for (size_t i = 0; i < len; ++i) {
          if (i) l.Mac.push_back(':');
          // High half first: the byte 0x0a gives "0a", so two digits appear for small values too.
          l.Mac.push_back(hex[data[i] >> 4]);
          l.Mac.push_back(hex[data[i] & 15]);
        }
      }
    });
    // Must come after the attributes, which supply the name. The kernel gives wireless links a
    // "wireless" directory, and links backed by hardware a "device" entry.
    l.Wireless = Exists("/sys/class/net/" + l.Name + "/wireless");
    l.Virtual = !Exists("/sys/class/net/" + l.Name + "/device");
    out.push_back(std::move(l));
  }
  return out;
}

namespace {

// p must point to 4 bytes for AF_INET and 16 for AF_INET6; the callers compare the attribute's
// length before they come here.
std::string AddrText(uint8_t family, const uint8_t* p) {
  char s[INET6_ADDRSTRLEN];
  inet_ntop(family, p, s, sizeof s);
  return s;
}

// The addresses of one family, as Addr4 or Addr6.
template <typename A>
Result<std::vector<A>> ListAddrs(uint8_t family) {
  // The byte length of an address of this family; attributes of another length are ignored.
  const size_t len = family == AF_INET ? 4 : 16;
  Request req(RTM_GETADDR, NLM_F_DUMP, sizeof(ifaddrmsg));
  req.Body<ifaddrmsg>()->ifa_family = family;
  auto msgs = Dump(req);
  if (!msgs.ok()) return msgs.error();
  std::vector<A> out;
  for (const auto& m : *msgs) {
    auto* h = reinterpret_cast<const nlmsghdr*>(m.data());
    if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
    auto* ifa = reinterpret_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    if (ifa->ifa_family != family) continue;
    A a;
    a.Index = static_cast<int>(ifa->ifa_index);
    a.PrefixLen = ifa->ifa_prefixlen;
    Attrs(m, sizeof(ifaddrmsg), [&](uint16_t type, const uint8_t* data, size_t n) {
      if ((type == IFA_LOCAL || (type == IFA_ADDRESS && a.Address.empty())) && n == len)
        a.Address = AddrText(family, data);
    });
    if (!a.Address.empty()) out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

Result<std::vector<Addr4>> ListAddrs4() { return ListAddrs<Addr4>(AF_INET); }
Result<std::vector<Addr6>> ListAddrs6() { return ListAddrs<Addr6>(AF_INET6); }

namespace {

// A unicast route of the family in a dumped message, as Route4 or Route6; false for anything
// else. A multipath route names the link of its first hop in FirstHop.
template <typename R>
bool RouteOf(const std::vector<uint8_t>& m, uint8_t family, R* out) {
  auto* h = reinterpret_cast<const nlmsghdr*>(m.data());
  if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
  auto* rt = reinterpret_cast<const rtmsg*>(NLMSG_DATA(h));
  if (rt->rtm_family != family || rt->rtm_type != RTN_UNICAST) return false;
  const size_t len = family == AF_INET ? 4 : 16;
  R r;
  r.PrefixLen = rt->rtm_dst_len;
  // A first value from the one-byte field; RTA_TABLE, when present, replaces it with the full
  // 32-bit number, as a table such as 1000 needs.
  r.Table = rt->rtm_table;
  Attrs(m, sizeof(rtmsg), [&](uint16_t type, const uint8_t* data, size_t n) {
    if (type == RTA_DST && n == len) r.Dst = AddrText(family, data);
    if (type == RTA_GATEWAY && n == len) r.Gateway = AddrText(family, data);
    if (type == RTA_OIF && n == 4) std::memcpy(&r.Index, data, 4);
    if (type == RTA_PRIORITY && n == 4) std::memcpy(&r.Metric, data, 4);
    if (type == RTA_TABLE && n == 4) std::memcpy(&r.Table, data, 4);
    if (type == RTA_MULTIPATH && n >= sizeof(rtnexthop)) {
      // Copied into a local rather than read in place. The first hop counts only if its stated
      // length covers the structure and stays within the attribute. Index remains 0 for such a
      // route, as its links are named inside the hops and not by RTA_OIF.
      rtnexthop hop;
      std::memcpy(&hop, data, sizeof hop);
      if (hop.rtnh_len >= sizeof(rtnexthop) && hop.rtnh_len <= n) r.FirstHop = hop.rtnh_ifindex;
    }
  });
  *out = std::move(r);
  return true;
}

// The request names a family but no table, so the kernel may send routes of other tables as well;
// they are dropped here, after RouteOf has settled the real table number.
template <typename R>
Result<std::vector<R>> ListMainRoutes(uint8_t family) {
  Request req(RTM_GETROUTE, NLM_F_DUMP, sizeof(rtmsg));
  req.Body<rtmsg>()->rtm_family = family;
  auto msgs = Dump(req);
  if (!msgs.ok()) return msgs.error();
  std::vector<R> out;
  for (const auto& m : *msgs) {
    R r;
    if (RouteOf(m, family, &r) && r.Table == RT_TABLE_MAIN) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

Result<std::vector<Route4>> ListRoutes4() { return ListMainRoutes<Route4>(AF_INET); }
Result<std::vector<Route6>> ListRoutes6() { return ListMainRoutes<Route6>(AF_INET6); }

// Dumps the links afresh on each call, so the index is current; the name has to match exactly. An
// index belongs to one life of a link: an adapter that is removed and created again gets a new
// one.
Result<int> LinkIndex(const std::string& name) {
  auto links = ListLinks();
  if (!links.ok()) return links.error();
  for (const auto& l : *links)
    if (l.Name == name) return l.Index;
  return Error::New("no such network interface: " + name);
}

// NLM_F_REPLACE lets the same address be added again without an error. Both attributes hold the
// same address, which means that there is no peer.
Error AddAddr4(const Addr4& a) {
  auto ip = Parse4(a.Address);
  if (!ip.ok()) return ip.error();
  Request req(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK, sizeof(ifaddrmsg));
  auto* m = req.Body<ifaddrmsg>();
  m->ifa_family = AF_INET;
  m->ifa_prefixlen = static_cast<uint8_t>(a.PrefixLen);
  m->ifa_index = static_cast<uint32_t>(a.Index);
  req.Attr(IFA_LOCAL, &*ip, 4);
  req.Attr(IFA_ADDRESS, &*ip, 4);
  return Transact(req);
}

// Dumps one family at a time and deletes the entries whose ifa_index matches. An error ends the
// work at once, with the earlier deletions already done.
Error FlushAddrs(int index) {
  for (int family : {AF_INET, AF_INET6}) {
    Request dump(RTM_GETADDR, NLM_F_DUMP, sizeof(ifaddrmsg));
    dump.Body<ifaddrmsg>()->ifa_family = static_cast<uint8_t>(family);
    auto msgs = Dump(dump);
    if (!msgs.ok()) return msgs.error();
    for (auto& m : *msgs) {
      auto* h = reinterpret_cast<nlmsghdr*>(m.data());
      if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
      if (static_cast<int>(reinterpret_cast<ifaddrmsg*>(NLMSG_DATA(h))->ifa_index) != index)
        continue;
      // The dumped message, sent back as a deletion, names exactly that address.
      Request del(RTM_DELADDR, NLM_F_ACK, h->nlmsg_len - NLMSG_HDRLEN);
      // Body and attributes are copied, but not the header: del keeps its own type, flags and
      // sequence number. A dumped message of 76 bytes has 60 bytes copied behind the new 16-byte
      // header.
      std::memcpy(NLMSG_DATA(del.Header()), NLMSG_DATA(h), h->nlmsg_len - NLMSG_HDRLEN);
      // Removing a primary IPv4 address can take its secondary addresses with it, so a later entry
      // of the dump may be gone already; EADDRNOTAVAIL says so and is no failure here.
      if (Error e = Transact(del); e && ErrnoOf(e) != EADDRNOTAVAIL) return e;
    }
  }
  return {};
}

// NLM_F_EXCL makes the kernel refuse a route that is already present instead of changing it.
Error AddRoute4(const Route4& r) {
  return RouteRequest(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, r);
}
Error DelRoute4(const Route4& r) { return RouteRequest(RTM_DELROUTE, NLM_F_ACK, r); }

namespace {

// The address in network order and its family, from either form of text.
struct AnyAddr {
  uint8_t family = AF_INET;
  uint8_t bytes[16]{};
  size_t len = 4;
};

Result<AnyAddr> ParseAny(const std::string& text) {
  AnyAddr a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes) == 1) return a;
  if (inet_pton(AF_INET6, text.c_str(), a.bytes) == 1) {
    a.family = AF_INET6;
    a.len = 16;
    return a;
  }
  return Error::New("invalid IP address: " + text);
}

// Sends every dumped message that keep() accepts back to the kernel as a deletion of type del.
template <typename Body, typename Keep>
Result<int> DeleteDumped(uint16_t get, uint16_t del_type, uint8_t family, Keep keep) {
  // The dump is read to its end before the first deletion, so removing entries cannot disturb the
  // listing. keep receives the whole message, for its attributes, and the fixed body; it runs once
  // per message that is long enough, between the deletions.
  Request dump(get, NLM_F_DUMP, sizeof(Body));
  reinterpret_cast<uint8_t*>(dump.Body<Body>())[0] = family;  // every family body starts so
  auto msgs = Dump(dump);
  if (!msgs.ok()) return msgs.error();
  int removed = 0;
  for (auto& m : *msgs) {
    auto* h = reinterpret_cast<nlmsghdr*>(m.data());
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(Body))) continue;
    if (!keep(m, *reinterpret_cast<const Body*>(NLMSG_DATA(h)))) continue;
    Request del(del_type, NLM_F_ACK, h->nlmsg_len - NLMSG_HDRLEN);
    std::memcpy(NLMSG_DATA(del.Header()), NLMSG_DATA(h), h->nlmsg_len - NLMSG_HDRLEN);
    Error e = Transact(del);
    // ENOENT and ESRCH mean that the rule or route vanished after the dump: passed over, but not
    // counted. Another error ends the loop, and the count of what was already removed is not
    // reported.
    if (e && ErrnoOf(e) != ENOENT && ErrnoOf(e) != ESRCH) return e;
    if (!e) ++removed;
  }
  return removed;
}

// Reads a number in host byte order; a payload shorter than 4 bytes gives 0.
uint32_t U32At(const uint8_t* p, size_t len) {
  uint32_t v = 0;
  if (len >= sizeof v) std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

Error AddAddr(int index, const std::string& address, int prefix_len) {
  auto ip = ParseAny(address);
  if (!ip.ok()) return ip.error();
  // The bound is the address width: 32 for IPv4, 128 for IPv6. Checked before the value is
  // narrowed to the one-byte field, where 256 would turn into 0.
  if (prefix_len < 0 || static_cast<size_t>(prefix_len) > ip->len * 8)
    return Error::New("invalid prefix length " + std::to_string(prefix_len) + " for " + address);
  Request req(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK, sizeof(ifaddrmsg));
  auto* m = req.Body<ifaddrmsg>();
  m->ifa_family = ip->family;
  m->ifa_prefixlen = static_cast<uint8_t>(prefix_len);
  m->ifa_index = static_cast<uint32_t>(index);
  // An IPv6 address on a TUN link has no neighbour discovery to wait for.
  if (ip->family == AF_INET6) m->ifa_flags = IFA_F_NODAD;
  req.Attr(IFA_LOCAL, ip->bytes, ip->len);
  req.Attr(IFA_ADDRESS, ip->bytes, ip->len);
  return Transact(req);
}

// A route straight onto the link, without gateway or metric. As in AddRoute4, a route that is
// already there brings EEXIST.
Error AddTableRoute(const TableRoute& r) {
  auto dst = ParseAny(r.Dst);
  if (!dst.ok()) return dst.error();
  if (r.PrefixLen < 0 || static_cast<size_t>(r.PrefixLen) > dst->len * 8)
    return Error::New("invalid prefix length " + std::to_string(r.PrefixLen) + " for " + r.Dst);
  Request req(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, sizeof(rtmsg));
  auto* m = req.Body<rtmsg>();
  m->rtm_family = dst->family;
  m->rtm_dst_len = static_cast<uint8_t>(r.PrefixLen);
  m->rtm_table = RT_TABLE_UNSPEC;
  m->rtm_protocol = RTPROT_STATIC;
  m->rtm_scope = RT_SCOPE_LINK;
  m->rtm_type = RTN_UNICAST;
  req.Attr(RTA_DST, dst->bytes, dst->len);
  req.U32(RTA_OIF, static_cast<uint32_t>(r.Index));
  req.U32(RTA_TABLE, r.Table);
  return Transact(req);
}

Error AddRule(const Rule& r) {
  Request req(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, sizeof(fib_rule_hdr));
  auto* m = req.Body<fib_rule_hdr>();
  m->family = r.V6 ? AF_INET6 : AF_INET;
  m->action = r.Unreachable ? FR_ACT_UNREACHABLE : FR_ACT_TO_TBL;
  // Table numbers up to 255 fit this one-byte field: 100 is stored as it is, while 1000 leaves
  // RT_TABLE_UNSPEC here and travels in FRA_TABLE below. A refusing rule names no table in either
  // place.
  m->table = r.Unreachable || r.Table >= 256 ? RT_TABLE_UNSPEC : static_cast<uint8_t>(r.Table);
  for (const auto& [attr, name] : {std::pair{FRA_IIFNAME, &r.IIf}, {FRA_OIFNAME, &r.OIf}}) {
    if (name->empty()) continue;
    // IFNAMSIZ is 16 with the terminating NUL, so a name has at most 15 characters. The NUL is
    // sent too: "lo" takes 3 bytes.
    if (name->size() >= IFNAMSIZ) return Error::New("invalid interface name: " + *name);
    req.Attr(attr, name->c_str(), name->size() + 1);
  }
  // An unset range adds no attribute, so the rule then matches sockets of whatever owner. Both
  // ends belong to the range.
  if (r.UID) {
    fib_rule_uid_range u{r.UID->Start, r.UID->End};
    req.Attr(FRA_UID_RANGE, &u, sizeof u);
  }
  for (const auto& [attr, span] :
       {std::pair{FRA_SPORT_RANGE, &r.SPort}, std::pair{FRA_DPORT_RANGE, &r.DPort}}) {
    if (!*span) continue;
    // Checked while the bounds are still 32 bits wide: 65536 would become port 0 in the 16-bit
    // fields. Start may equal End, for a single port.
    if ((*span)->Start > 65535 || (*span)->End > 65535 || (*span)->Start > (*span)->End)
      return Error::New("invalid port range " + std::to_string((*span)->Start) + ":" +
                        std::to_string((*span)->End));
    fib_rule_port_range pr{static_cast<uint16_t>((*span)->Start),
                           static_cast<uint16_t>((*span)->End)};
    req.Attr(attr, &pr, sizeof pr);
  }
  if (!r.Dst.empty()) {
    auto dst = ParseAny(r.Dst);
    if (!dst.ok()) return dst.error();
    // The family of the rule comes from V6 and not from this text, so the two must agree before
    // the address is attached.
    if ((dst->family == AF_INET6) != r.V6)
      return Error::New("rule address of the other family: " + r.Dst);
    if (r.DstLen < 0 || static_cast<size_t>(r.DstLen) > dst->len * 8)
      return Error::New("invalid prefix length " + std::to_string(r.DstLen) + " for " + r.Dst);
    m->dst_len = static_cast<uint8_t>(r.DstLen);
    req.Attr(FRA_DST, dst->bytes, dst->len);
  }
  req.U32(FRA_PRIORITY, r.Priority);
  if (!r.Unreachable) req.U32(FRA_TABLE, r.Table);
  return Transact(req);
}

namespace {

// Starts from the one-byte table field and lets FRA_TABLE replace it, as RouteOf does for routes.
// A message without FRA_PRIORITY leaves the priority at 0.
RuleView ViewOf(const std::vector<uint8_t>& msg, const fib_rule_hdr& h) {
  RuleView v;
  v.V6 = h.family == AF_INET6;
  v.Table = h.table;
  Attrs(msg, sizeof(fib_rule_hdr), [&](uint16_t type, const uint8_t* p, size_t len) {
    if (type == FRA_PRIORITY) v.Priority = U32At(p, len);
    if (type == FRA_TABLE) v.Table = U32At(p, len);
  });
  return v;
}

}  // namespace

Result<std::vector<RuleView>> ListRules(bool v6) {
  std::vector<RuleView> out;
  // Borrows the walk of DeleteDumped purely to read: the callback records each rule and returns
  // false, so no deletion is sent. Returning true here would remove the rules being listed.
  auto r = DeleteDumped<fib_rule_hdr>(RTM_GETRULE, RTM_DELRULE, v6 ? AF_INET6 : AF_INET,
                                      [&](const std::vector<uint8_t>& msg, const fib_rule_hdr& h) {
                                        out.push_back(ViewOf(msg, h));
                                        return false;
                                      });
  if (!r.ok()) return r.error();
  return out;
}

// Both bounds are included: 9000 to 9010 covers eleven priorities. With from above to nothing
// matches and the count is 0.
Result<int> DelRulesInRange(bool v6, uint32_t from, uint32_t to) {
  return DeleteDumped<fib_rule_hdr>(RTM_GETRULE, RTM_DELRULE, v6 ? AF_INET6 : AF_INET,
                                    [&](const std::vector<uint8_t>& msg, const fib_rule_hdr& h) {
                                      RuleView v = ViewOf(msg, h);
                                      return v.Priority >= from && v.Priority <= to;
                                    });
}

// Matches on the table number alone, so routes of types other than unicast go as well, unlike in
// DelRoutes4.
Result<int> FlushTable(bool v6, uint32_t table) {
  return DeleteDumped<rtmsg>(RTM_GETROUTE, RTM_DELROUTE, v6 ? AF_INET6 : AF_INET,
                             [&](const std::vector<uint8_t>& msg, const rtmsg& m) {
                               uint32_t t = m.rtm_table;
                               Attrs(msg, sizeof(rtmsg),
                                     [&](uint16_t type, const uint8_t* p, size_t len) {
                                       if (type == RTA_TABLE) t = U32At(p, len);
                                     });
                               return t == table;
                             });
}

Result<int> DelRoutes4(const std::function<bool(const Route4&)>& match) {
  return DeleteDumped<rtmsg>(
      RTM_GETROUTE, RTM_DELROUTE, AF_INET, [&](const std::vector<uint8_t>& msg, const rtmsg&) {
        Route4 r;
        // The order matters: match sees a route only after RouteOf has filled it and the table
        // check has passed, so it is not asked about other route types or tables. Routes accepted
        // earlier are already deleted by the time it sees the next one.
        return RouteOf(msg, AF_INET, &r) && r.Table == RT_TABLE_MAIN && match(r);
      });
}

// Without NLM_F_CREATE, RTM_NEWLINK changes an existing link. Flags and change mask stay 0, so the
// link's up or down state is left as it is.
Error SetLinkMtu(int index, int mtu) {
  Request req(RTM_NEWLINK, NLM_F_ACK, sizeof(ifinfomsg));
  req.Body<ifinfomsg>()->ifi_index = index;
  req.U32(IFLA_MTU, static_cast<uint32_t>(mtu));
  return Transact(req);
}

Error SetLinkGSOMaxSize(int index, uint32_t size) {
  Request req(RTM_NEWLINK, NLM_F_ACK, sizeof(ifinfomsg));
  req.Body<ifinfomsg>()->ifi_index = index;
  req.U32(IFLA_GSO_MAX_SIZE, size);
  return Transact(req);
}

Error SetLinkUp(int index) {
  Request req(RTM_NEWLINK, NLM_F_ACK, sizeof(ifinfomsg));
  auto* m = req.Body<ifinfomsg>();
  m->ifi_index = index;
  m->ifi_flags = IFF_UP;
  // The mask of flags to change: with IFF_UP alone, the link's other flags keep their values.
  m->ifi_change = IFF_UP;
  return Transact(req);
}

namespace {

// Owns a non-blocking descriptor attached to the adapter. Both openers set O_NONBLOCK because
// reads and writes try the system call first and wait in fd_ only on EAGAIN; a blocking descriptor
// would hold up the thread itself.
class LinuxTun final : public TunDevice {
 public:
  LinuxTun(int fd, std::string name, int index, size_t header_len)
      : fd_(fd), name_(std::move(name)), index_(index), header_len_(header_len) {}
  ~LinuxTun() override { Close(); }

  net::IoResult Read(std::span<uint8_t> p) override {
    for (;;) {
      // Taken anew on each turn and held through the wait below. A false Use means that the
      // adapter has been closed, which is how a retry notices a Close made in the meantime.
      net::NetFD::Use use(fd_);
      if (!use) return {0, errors::NetClosing};
      if (Error e = fd_.Check(net::NetFD::kRead)) return {0, e};
      ssize_t n = ::read(fd_.Sysfd(), p.data(), p.size());
      if (n >= 0) return {static_cast<size_t>(n), {}};
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return {0, ErrnoError(errno)};
      if (Error e = fd_.Wait(net::NetFD::kRead)) return {0, e};
    }
  }
  // The kernel takes one write as one frame, so there is no loop for a remainder; the count goes
  // to the caller as it is.
  net::IoResult Write(std::span<const uint8_t> p) override {
    for (;;) {
      net::NetFD::Use use(fd_);
      if (!use) return {0, errors::NetClosing};
      ssize_t n = ::write(fd_.Sysfd(), p.data(), p.size());
      if (n >= 0) return {static_cast<size_t>(n), {}};
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return {0, ErrnoError(errno)};
      if (Error e = fd_.Wait(net::NetFD::kWrite)) return {0, e};
    }
  }
  net::IoResult WriteFrame(std::span<const uint8_t> header,
                           std::span<const uint8_t> packet) override {
    if (header.empty()) return Write(packet);
    // A frame must reach the kernel in one call, as two writes would be taken for two packets.
    // writev gathers both parts without the joined copy that the base class makes. It only reads
    // the buffers, so casting const away changes nothing in them.
    iovec iov[2] = {{const_cast<uint8_t*>(header.data()), header.size()},
                    {const_cast<uint8_t*>(packet.data()), packet.size()}};
    for (;;) {
      net::NetFD::Use use(fd_);
      if (!use) return {0, errors::NetClosing};
      ssize_t n = ::writev(fd_.Sysfd(), iov, 2);
      if (n >= 0) return {static_cast<size_t>(n), {}};
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return {0, ErrnoError(errno)};
      if (Error e = fd_.Wait(net::NetFD::kWrite)) return {0, e};
    }
  }
  size_t HeaderLen() const override { return header_len_; }
  // The first Close succeeds and later ones report NetClosing, so the destructor may call it again
  // after an explicit Close.
  Error Close() override { return fd_.Close() ? Error() : errors::NetClosing; }
  const std::string& Name() const override { return name_; }
  int Index() const override { return index_; }

 private:
  net::NetFD fd_;
  std::string name_;
  int index_;
  size_t header_len_;
};

// The offload bits of kernels newer than the system's headers.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif
// The fields add up to it: two of 1 byte (flags, gso_type) and four of 2 bytes (hdr_len, gso_size,
// csum_start, csum_offset), 2 + 8 = 10.
constexpr int kVirtioHeaderLen = 10;  // struct virtio_net_hdr

// Offload on an adapter opened with the virtio header: checksums and TCP segmentation, UDP
// segmentation where the kernel has it (6.2 on).
Error SetOffload(int fd, bool on) {
  if (!on) return ioctl(fd, TUNSETOFFLOAD, 0) < 0 ? ErrnoError(errno) : Error();
  const unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  // The kernel refuses the whole set when it does not know one of the bits, so the request is
  // repeated without the UDP ones. Success therefore does not tell the caller whether UDP
  // segmentation is on.
  if (ioctl(fd, TUNSETOFFLOAD, tcp | TUN_F_USO4 | TUN_F_USO6) == 0) return {};
  if (ioctl(fd, TUNSETOFFLOAD, tcp) == 0) return {};
  // Taken before the next ioctl, which may overwrite errno. That call then switches offload off,
  // so that a refusal leaves the adapter in a known state.
  Error e = ErrnoError(errno);
  ioctl(fd, TUNSETOFFLOAD, 0);
  return e;
}

}  // namespace

namespace {

class LinuxRouteWatch final : public RouteWatch {
 public:
  // Takes over both descriptors: fd receives the events, and requests serves as the template that
  // NewRequestSocket copies. Close ends the first only; requests stays open until destruction, so
  // InWatchedNamespace works after Close too.
  LinuxRouteWatch(int fd, int requests) : fd_(fd), requests_(requests) {}
  ~LinuxRouteWatch() override {
    Close();
    ::close(requests_);
  }

  void InWatchedNamespace(const std::function<void()>& fn) override {
    // The previous value is put back afterwards, so calls can be nested. The variable belongs to
    // the thread: requests that fn leaves to another thread do not use this socket.
    int saved = t_namespace_socket;
    t_namespace_socket = requests_;
    fn();
    t_namespace_socket = saved;
  }

  Error Next() override {
    // Events carry nothing the callers need: they read the current state afterwards.
    uint8_t buf[8192];
    // Remembers an event while the queue is being emptied. With three messages queued, three
    // receives set it, the fourth fails with EAGAIN and Next returns once for all three. Without
    // the flag the call would go on to wait although there was news.
    bool got = false;
    for (;;) {
      net::NetFD::Use use(fd_);
      if (!use) return errors::NetClosing;
      // A message longer than buf is cut short, which does no harm as its content is not looked
      // at.
      ssize_t n = ::recv(fd_.Sysfd(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        got = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // An overrun socket (ENOBUFS) lost events: that is an event too.
      if (n < 0 && errno == ENOBUFS) {
        got = true;
        continue;
      }
      if (n < 0 && errno != EAGAIN) return ErrnoError(errno);
      if (got) return {};
      if (Error e = fd_.Wait(net::NetFD::kRead)) return e;
    }
  }
  Error Close() override { return fd_.Close() ? Error() : errors::NetClosing; }

 private:
  net::NetFD fd_;
  int requests_;
};

}  // namespace

Result<std::unique_ptr<RouteWatch>> WatchRoutes() {
  // A netlink socket stays in the network namespace of the thread that created it. Both sockets
  // are made in this one call, so events and later requests concern the same namespace.
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return ErrnoError(errno);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  // Binding with groups set is what subscribes the socket; changes made before this point are not
  // reported, so state read earlier may be out of date.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    int err = errno;
    ::close(fd);
    return ErrnoError(err);
  }
  int requests = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (requests < 0) {
    int err = errno;
    ::close(fd);
    return ErrnoError(err);
  }
  // This socket blocks, unlike the event socket, so the time limit keeps a lost reply from holding
  // a request for good.
  timeval tv{2, 0};
  setsockopt(requests, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return std::unique_ptr<RouteWatch>(std::make_unique<LinuxRouteWatch>(fd, requests));
}

Result<TunDevicePtr> CreateTun(const std::string& name, int mtu, TunOffload* offload) {
  // ifr_name holds 16 bytes with the NUL. The bound also keeps the memcpy below inside the field,
  // and the zeroed ifr supplies the terminator.
  if (name.empty() || name.size() >= IFNAMSIZ) return Error::New("invalid interface name: " + name);
  bool want = offload && offload->Enable;
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ErrnoError(errno);
  ifreq ifr{};
  ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (want ? IFF_VNET_HDR : 0));
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  int rc = ioctl(fd, TUNSETIFF, &ifr);
  // Other errors, such as a missing privilege, would fail the second attempt in the same way and
  // go straight to the check below. Clearing want skips the header setup, so HeaderLen() is then
  // 0.
  if (rc < 0 && want && errno == EINVAL) {
    // A kernel without the virtio header: the adapter runs without offload.
    Error e = ErrnoError(errno);
    offload->Refused = Error::Wrap("open with virtio header: " + e.Text(), e);
    want = false;
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    rc = ioctl(fd, TUNSETIFF, &ifr);
  }
  if (rc < 0) {
    int err = errno;
    close(fd);
    return ErrnoError(err);
  }
  size_t header_len = 0;
  if (want) {
    // The header stays (the framing is fixed at open); only the offload may be refused.
    header_len = kVirtioHeaderLen;
    int size = kVirtioHeaderLen;
    Error e;
    if (ioctl(fd, TUNSETVNETHDRSZ, &size) < 0) e = ErrnoError(errno);
    // Tried only when the header size was accepted. A refusal at either step is noted in Refused
    // but does not fail the call, and header_len remains 10 because frames still carry the header.
    if (!e) e = SetOffload(fd, true);
    if (e) offload->Refused = Error::Wrap("set offload: " + e.Text(), e);
  }
  // The adapter exists from TUNSETIFF on, so its index can be looked up now. If a step from here
  // on fails, closing fd also removes the adapter, which was not made persistent.
  auto index = LinkIndex(name);
  Error e = index.ok() ? SetLinkMtu(*index, mtu) : index.error();
  if (!e) e = SetLinkUp(*index);
  if (e) {
    close(fd);
    return e;
  }
  // From here on the LinuxTun owns fd and closes it.
  return TunDevicePtr(std::make_shared<LinuxTun>(fd, name, *index, header_len));
}

namespace {

// The ioctl fails on a descriptor that is not attached to a TUN or TAP adapter. A negative fd
// never reaches it, so errno would be stale and EBADF is given instead.
Result<ifreq> TunInfo(int fd) {
  ifreq ifr{};
  if (fd < 0 || ioctl(fd, TUNGETIFF, &ifr) < 0) return ErrnoError(fd < 0 ? EBADF : errno);
  return ifr;
}

}  // namespace

Result<std::string> TunNameOfFd(int fd) {
  auto ifr = TunInfo(fd);
  if (!ifr.ok()) return ifr.error();
  return std::string(ifr->ifr_name, strnlen(ifr->ifr_name, IFNAMSIZ));
}

Result<TunDevicePtr> OpenTunFd(int fd, int mtu, TunOffload* offload) {
  auto ifr = TunInfo(fd);
  if (!ifr.ok()) return ifr.error();
  // IFF_TAP would deliver Ethernet frames, and without IFF_NO_PI each packet would have 4 extra
  // bytes in front; Read and Write of LinuxTun account for neither.
  if ((ifr->ifr_flags & (IFF_TUN | IFF_TAP)) != IFF_TUN || !(ifr->ifr_flags & IFF_NO_PI))
    return Error::New("descriptor " + std::to_string(fd) +
                      ": not a layer-3 adapter without packet information");
  std::string name(ifr->ifr_name, strnlen(ifr->ifr_name, IFNAMSIZ));
  bool want = offload && offload->Enable;
  size_t header_len = 0;
  if (ifr->ifr_flags & IFF_VNET_HDR) {
    // The owner's framing: its header size (10 to 32; the fields read are the first 10).
    int size = kVirtioHeaderLen;
    if (ioctl(fd, TUNGETVNETHDRSZ, &size) < 0 || size < kVirtioHeaderLen || size > 32)
      return Error::New("descriptor " + std::to_string(fd) + ": unusable virtio header size");
    header_len = static_cast<size_t>(size);
    // Called with want false as well, to switch off an offload that the owner may have left on. A
    // failure is recorded only when offload was wanted, which also guarantees that offload is not
    // null here.
    if (Error e = SetOffload(fd, want); e && want)
      offload->Refused = Error::Wrap("set offload: " + e.Text(), e);
  } else if (want) {
    offload->Refused = Error::New("the descriptor was opened without the virtio header");
  }
  // Made after the checks above, so their early returns have nothing to close. From here on each
  // failure closes own and leaves the caller's fd open.
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return ErrnoError(errno);
  // The descriptor's file status is shared with the original: non-blocking for both.
  int flags = fcntl(own, F_GETFL);
  if (flags < 0 || fcntl(own, F_SETFL, flags | O_NONBLOCK) < 0) {
    int err = errno;
    close(own);
    return ErrnoError(err);
  }
  // Looked up by the name the kernel gave for the descriptor. Unlike in CreateTun, a failure here
  // closes just the duplicate, and the adapter lives on through the owner's descriptor.
  auto index = LinkIndex(name);
  Error e = index.ok() ? SetLinkMtu(*index, mtu) : index.error();
  if (!e) e = SetLinkUp(*index);
  if (e) {
    close(own);
    return e;
  }
  return TunDevicePtr(std::make_shared<LinuxTun>(own, name, *index, header_len));
}

}  // namespace torvane::platform
