#include "core/rules/process/process.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "core/common/encoding/format.h"
#include "core/common/net/netlink_msg.h"
#include "core/common/runtime/runtime.h"
#include "core/constant/enum_text.h"

namespace torvane::process {

const Error ErrInvalidNetwork = Error::Sentinel("invalid network");
const Error ErrPlatformNotSupport = Error::Sentinel("not support on this platform");
const Error ErrNotFound = Error::Sentinel("process not found");

namespace {
constexpr std::array<std::string_view, 3> kFindProcessModes = {"strict", "always", "off"};
}  // namespace

std::string_view FindProcessMode::String() const {
  return constant::TextOf(kFindProcessModes, value, "strict");
}

Error FindProcessMode::Set(std::string_view text) {
  auto v = constant::LookupFolded(kFindProcessModes, text);
  if (!v) return Error::New("invalid find process mode");
  value = static_cast<int32_t>(*v);
  return {};
}

namespace {

constexpr int kTcpEstablished = 1;  // TCP_ESTABLISHED of the kernel's state numbering

struct Socket {
  uint32_t inode = 0;
  uint32_t uid = 0;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The address of a diag row's address field, unmapped.
net::IP DiagIP(int family, const uint32_t* a) {
  if (family == AF_INET)
    return net::IP::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(a), 4));
  return net::IP::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(a), 16))
      .Unmap();
}

// Whether a socket's local address (as the kernel reports it for family) is the one searched:
// equal once unmapped, or, for UDP, the unspecified address of a socket bound to every address.
bool AddressMatches(int family, const uint32_t* src, const net::IP& want, bool udp) {
  const net::IP have = DiagIP(family, src);
  if (have == want) return true;
  return udp && have.IsUnspecified();
}

// Whether a socket's remote end is the one searched. An unknown remote matches every socket; an
// unconnected UDP socket (no remote end) matches any remote.
bool RemoteMatches(int family, const inet_diag_sockid& id, const net::AddrPort& want, bool udp) {
  if (!want.IsValid()) return true;
  const net::IP have = DiagIP(family, id.idiag_dst);
  const uint16_t port = ntohs(id.idiag_dport);
  if (udp && port == 0 && have.IsUnspecified()) return true;
  return port == want.Port() && have == want.Addr().Unmap().WithZone("");
}

// Dumps the sockets of one family and protocol whose local port is port and returns the first
// whose local address matches, and whose remote end is remote where that is given.
Result<std::optional<Socket>> Search(int family, int protocol, const net::IP& ip, uint16_t port,
                                     const net::AddrPort& remote) {
  Fd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return ErrnoError(errno);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof(msg);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = static_cast<uint8_t>(protocol);
  msg.req.idiag_states = protocol == IPPROTO_TCP ? (1u << kTcpEstablished) : ~0u;
  msg.req.id.idiag_sport = htons(port);  // a dump ignores it; the rows are filtered below

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd.get(), &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) <
      0)
    return ErrnoError(errno);

  const bool udp = protocol == IPPROTO_UDP;
  std::optional<Socket> found;
  std::vector<uint8_t> buf(32768);
  for (;;) {
    ssize_t n = recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    if (n == 0) return found;
    auto* h = reinterpret_cast<nlmsghdr*>(buf.data());
    int len = static_cast<int>(n);
    for (; net::NetlinkMessageFits(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return found;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return e->error == 0 ? Result<std::optional<Socket>>(found) : ErrnoError(-e->error);
      }
      if (found || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(d->id.idiag_sport) != port) continue;
      if (!AddressMatches(family, d->id.idiag_src, ip, udp)) continue;
      if (!RemoteMatches(family, d->id, remote, udp)) continue;
      found = Socket{d->idiag_inode, d->idiag_uid};
    }
  }
}

// The process that holds the socket inode among its descriptors, or 0.
int32_t PidOfInode(uint32_t inode) {
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  int32_t pid = 0;
  while (pid == 0) {
    dirent* e = readdir(proc);
    if (e == nullptr) break;
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (fds == nullptr) continue;  // another user's process, or gone
    char link[64];
    while (dirent* f = readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      const std::string path = fdDir + "/" + f->d_name;
      ssize_t n = readlink(path.c_str(), link, sizeof(link) - 1);
      if (n <= 0) continue;
      if (std::string_view(link, static_cast<size_t>(n)) == target) {
        pid = static_cast<int32_t>(std::strtol(e->d_name, nullptr, 10));
        break;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return pid;
}

Result<std::string> ExecPath(int32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::vector<char> buf(4096);
  ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return ErrnoError(errno);
  return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace

Result<Owner> FindProcessNameHere(std::string_view network, const net::IP& address, uint16_t port,
                                  const net::AddrPort& remote);

// The netlink query and the /proc walk block: they run on the blocking pool.
Result<Owner> FindProcessName(std::string_view network, const net::IP& address, uint16_t port,
                              const net::AddrPort& remote) {
  return runtime::RunBlocking([&] { return FindProcessNameHere(network, address, port, remote); });
}

Result<Owner> FindProcessNameHere(std::string_view network, const net::IP& address, uint16_t port,
                                  const net::AddrPort& remote) {
  int protocol = 0;
  if (network == "tcp")
    protocol = IPPROTO_TCP;
  else if (network == "udp")
    protocol = IPPROTO_UDP;
  else
    return ErrInvalidNetwork;

  const net::IP ip = address.Unmap().WithZone("");
  std::optional<Socket> sock;
  const int families[2] = {ip.Is4() ? AF_INET : AF_INET6, AF_INET6};
  for (int i = 0; i < (ip.Is4() ? 2 : 1) && !sock; ++i) {
    auto r = Search(families[i], protocol, ip, port, remote);
    if (!r.ok()) return r.error();
    sock = *r;
  }
  if (!sock) return ErrNotFound;
  const int32_t pid = PidOfInode(sock->inode);
  if (pid == 0) return ErrNotFound;
  auto path = ExecPath(pid);
  if (!path.ok()) return path.error();
  return Owner{sock->uid, std::move(*path)};
}

Result<std::string> FindPackageName(const constant::Metadata&) { return ErrPlatformNotSupport; }

}  // namespace torvane::process
