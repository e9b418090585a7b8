/*
 * Lists sockets by joining two sources. DumpSockets asks the kernel over netlink for one family
 * and protocol at a time and collects address, port and inode; SocketOwners then walks /proc once
 * to map those inodes to process ids. ListSockets runs both and writes one line per row, and the
 * public functions differ only in the tables they pass. No state is kept between calls, so a
 * socket that closes between the two steps may appear without an owner.
 */
#include "host/sockets.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/common/encoding/format.h"
#include "core/common/net/addr.h"
#include "core/common/net/netlink_msg.h"

namespace torvane::host {

namespace {

// An inode of 0 means the kernel reported no inode for the socket, so no owner is searched for.
struct SocketRow {
  net::IP local;
  uint16_t port = 0;
  uint32_t inode = 0;
};

// Closes the descriptor on every return path of DumpSockets. Copying is deleted because two owners
// would close the same number twice, possibly hitting a descriptor opened in the meantime.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// idiag_src is 16 bytes in network order for both families; an IPv4 address fills only the first
// 4, so the family decides how many are read.
net::IP LocalAddress(const inet_diag_msg& msg) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(msg.id.idiag_src);
  if (msg.idiag_family == AF_INET) return net::IP::V4(std::span<const uint8_t, 4>(bytes, 4));
  return net::IP::V6(std::span<const uint8_t, 16>(bytes, 16));
}

// Every socket of one family and protocol, in the kernel's order; false when the table cannot
// be read (no such family, no netlink, a malformed answer).
bool DumpSockets(uint8_t family, uint8_t protocol, std::vector<SocketRow>& rows) {
  Fd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (sock.get() < 0) return false;
  timeval tv{2, 0};  // the kernel answers at once; this only guards against a stuck read
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } request{};
  // The length covers header and request together, as netlink expects; the zeroed port id in the
  // address below directs the message to the kernel.
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.req.sdiag_family = family;
  request.req.sdiag_protocol = protocol;
  request.req.idiag_states = ~0u;  // every state, listening and TIME-WAIT included
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return false;

  // Rows are gathered here and handed over only at NLMSG_DONE, so a dump that breaks off halfway
  // adds nothing to the caller's list.
  std::vector<SocketRow> found;
  // Aligned for nlmsghdr because the received bytes are read in place through that type.
  alignas(nlmsghdr) std::array<char, 32768> buffer;
  while (true) {
    ssize_t n = ::recv(sock.get(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // Also reached when the receive timeout expires, which ends this table as unreadable.
    if (n <= 0) return false;
    int len = static_cast<int>(n);
    // One datagram can hold several messages and a dump can span several datagrams. NLMSG_NEXT
    // reduces len as it advances, and the outer loop receives again until the kernel sends its end
    // marker.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); net::NetlinkMessageFits(h, len);
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        rows.insert(rows.end(), found.begin(), found.end());
        return true;
      }
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      // The length is checked before the payload is read as inet_diag_msg; a shorter message is
      // skipped.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (msg->idiag_family != family) continue;
      found.push_back({LocalAddress(*msg), ntohs(msg->id.idiag_sport), msg->idiag_inode});
    }
  }
}

// The owning process of each wanted socket inode, from the "socket:[inode]" links of every
// process's descriptors that this process may read.
std::unordered_map<uint32_t, uint32_t> SocketOwners(const std::unordered_set<uint32_t>& wanted) {
  std::unordered_map<uint32_t, uint32_t> owners;
  // With nothing to look for, the costly walk of /proc is avoided.
  if (wanted.empty()) return owners;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return owners;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    // Keeps only fully numeric names: "self" stops at its first character, and a name such as
    // "12ab" stops after the digits.
    if (end == entry->d_name || *end != '\0') continue;
    std::string fd_dir = Format("/proc/%d/fd", pid);
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;  // gone, or not ours to look at
    while (dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char target[64];
      std::string link = fd_dir + "/" + fd->d_name;
      // readlink adds no terminator, so one byte of the buffer is held back for it.
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long inode = 0;
      if (std::strncmp(target, "socket:[", 8) != 0) continue;
      inode = std::strtoul(target + 8, &end, 10);
      // For "socket:[4711]" parsing starts at offset 8, yields 4711 and must stop at the closing
      // bracket.
      if (*end != ']') continue;
      auto key = static_cast<uint32_t>(inode);
      // emplace keeps the first entry, so a socket shared by several processes, as after a fork,
      // is credited to the one met first in /proc.
      if (wanted.count(key) != 0) owners.emplace(key, static_cast<uint32_t>(pid));
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return owners;
}

// The lines of the given tables, in the order given.
std::string ListSockets(std::initializer_list<std::pair<uint8_t, uint8_t>> tables) {
  std::vector<SocketRow> rows;
  for (auto [family, protocol] : tables) (void)DumpSockets(family, protocol, rows);
  std::unordered_set<uint32_t> inodes;
  for (const SocketRow& r : rows)
    if (r.inode != 0) inodes.insert(r.inode);
  auto owners = SocketOwners(inodes);
  std::string out;
  // Walks the rows instead of the owner map, which keeps the kernel's order and lists sockets
  // without a known owner too, with process id 0.
  for (const SocketRow& r : rows) {
    auto it = r.inode != 0 ? owners.find(r.inode) : owners.end();
    uint32_t pid = it != owners.end() ? it->second : 0;
    out += Format("%s %d %d\n", r.local.String(), r.port, pid);
  }
  return out;
}

}  // namespace

std::string GetTcpNetList() {
  return ListSockets({{AF_INET, IPPROTO_TCP}, {AF_INET6, IPPROTO_TCP}});
}

std::string GetUDpList() { return ListSockets({{AF_INET, IPPROTO_UDP}, {AF_INET6, IPPROTO_UDP}}); }

std::string TorvaneGetProgressInfo() {
  // One walk of /proc for all four tables.
  return ListSockets({{AF_INET, IPPROTO_TCP},
                      {AF_INET6, IPPROTO_TCP},
                      {AF_INET, IPPROTO_UDP},
                      {AF_INET6, IPPROTO_UDP}});
}

}  // namespace torvane::host
