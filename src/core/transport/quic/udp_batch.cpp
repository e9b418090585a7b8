#include "core/transport/quic/udp_batch.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/common/net/sockaddr.h"
#include "core/common/net/socket.h"
#include "core/common/pool/pool.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace torvane::transport::quic::detail {

namespace {

// A GSO train: at most this many segments (the kernel's limit), and what one IP datagram holds
// after the IPv6 and UDP headers.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxTrainBytes = 65535 - 40 - 8;
// Messages handed to one sendmmsg.
constexpr size_t kMaxMessages = 64;
// Receive: slots of one recvmmsg, each big enough for a coalesced train. With GRO one slot holds
// up to 64 datagrams, so two slots are taken per call: one wake-up then hands on about half of
// what a connection's queue of unread RFC 9221 datagrams (256) holds before the reader yields.
constexpr size_t kRecvSlots = 8;
constexpr size_t kRecvSlotsGro = 2;
constexpr size_t kRecvSlotSize = 65536;
// The socket buffers asked for in each direction.
constexpr int kSocketBuffer = 4 << 20;
constexpr size_t kControlRoom = CMSG_SPACE(sizeof(uint16_t)) + CMSG_SPACE(sizeof(int)) + 16;
constexpr size_t kRecvControlRoom = CMSG_SPACE(sizeof(int)) * 2 + 32;

std::atomic<int> g_gso_faults{0};

bool TakeGsoFault() {
  int n = g_gso_faults.load();
  while (n > 0)
    if (g_gso_faults.compare_exchange_weak(n, n - 1)) return true;
  return false;
}

net::AddrPort DestOf(const net::Addr& to) {
  net::AddrPort ap = to.AddrPort();
  if (!ap.IsValid()) {
    // Addresses that only carry a text (custom addresses) may still name an IP and port.
    if (auto parsed = net::AddrPort::Parse(to.String())) ap = *parsed;
  }
  return ap;
}

}  // namespace

BatchCounters& Counters() {
  static BatchCounters* c = new BatchCounters;
  return *c;
}

void FailGsoForTesting(int times) { g_gso_faults.store(times); }

namespace {
std::mutex g_open_mu;
std::vector<const UdpBatch*>* g_open = new std::vector<const UdpBatch*>;
}  // namespace

uint64_t GsoTrainsSentFrom(const net::Addr& local) {
  std::lock_guard lk(g_open_mu);
  for (const UdpBatch* b : *g_open)
    if (b->Local().AddrPort() == local.AddrPort()) return b->TrainsSent();
  return 0;
}

UdpBatch::UdpBatch(net::PacketConnPtr pc, std::shared_ptr<const DatagramCodec> codec, int family,
                   Options opts)
    : pc_(std::move(pc)),
      codec_(std::move(codec)),
      family_(family),
      opts_(opts),
      local_(pc_->LocalAddr()) {
  std::lock_guard lk(g_open_mu);
  g_open->push_back(this);
}

UdpBatch::~UdpBatch() {
  std::lock_guard lk(g_open_mu);
  g_open->erase(std::find(g_open->begin(), g_open->end(), this));
}

namespace {
net::UDPConn* Udp(const net::PacketConnPtr& pc) { return dynamic_cast<net::UDPConn*>(pc.get()); }
}  // namespace

std::unique_ptr<UdpBatch> UdpBatch::Open(const net::PacketConnPtr& outer, Options opts) {
  // A codec over a system socket: the batch works on the socket and applies the codec.
  net::PacketConnPtr pc = outer;
  std::shared_ptr<const DatagramCodec> codec;
  if (auto* coded = dynamic_cast<CodedPacketConn*>(outer.get())) {
    pc = coded->Inner();
    codec = coded->Codec();
    if (!codec) return nullptr;
  }
  net::UDPConn* u = Udp(pc);
  if (!u || u->Connected()) return nullptr;
  int family = -1;
  bool gso = false, gro = false;
  const bool ok = u->WithSystemFd([&](int fd) {
    socklen_t len = sizeof family;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &len) != 0) family = -1;
    if (opts.gso) {
      int v = 0;
      len = sizeof v;
      gso = getsockopt(fd, SOL_UDP, UDP_SEGMENT, &v, &len) == 0;
    }
    // Room for a burst of a fast path: with the system's default of about 200 KiB a reader that
    // is a moment late overflows it, and every datagram dropped there is a loss to the sender's
    // congestion controller. Only raised (the system caps it at its maximum), never lowered.
    for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
      int have = 0;
      len = sizeof have;
      // The system reports twice what was asked (its bookkeeping overhead).
      if (getsockopt(fd, SOL_SOCKET, opt, &have, &len) == 0 && have / 2 < kSocketBuffer)
        (void)setsockopt(fd, SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer);
    }
    // Coalesced receives pay off with or without our own GSO; they are split again here.
    const int one = 1;
    gro = setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
    if (opts.ecn) {
      (void)setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &one, sizeof one);
      if (family == AF_INET6) (void)setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &one, sizeof one);
    }
  });
  if (!ok || (family != AF_INET && family != AF_INET6)) return nullptr;
  auto b = std::unique_ptr<UdpBatch>(new UdpBatch(pc, std::move(codec), family, opts));
  b->gso_ = gso;
  b->gro_ = gro;
  return b;
}

Error UdpBatch::Send(std::span<OutDatagram> out) {
  net::UDPConn* u = Udp(pc_);
  net::NetFD& fd = u->Core().fd();
  net::NetFD::Use use(fd);
  if (!use) return u->Core().OpErr("write", errors::NetClosing);

  struct Meta {
    size_t first = 0, count = 0;
  };
  std::array<mmsghdr, kMaxMessages> msgs;
  std::array<Meta, kMaxMessages> meta;
  std::array<net::SockAddr, kMaxMessages> addrs;
  alignas(cmsghdr) std::array<std::array<char, kControlRoom>, kMaxMessages> ctl;
  std::vector<iovec> iov(std::min(out.size(), kMaxMessages * kMaxSegments));
  // With a codec every datagram goes out encoded, from a pooled buffer of its own; the trains
  // stay as they were (each datagram grows by the same overhead).
  std::vector<pool::Buffer> encoded;
  if (codec_) {
    encoded.reserve(out.size());
    const size_t extra = codec_->Overhead();
    for (const OutDatagram& d : out) {
      pool::Buffer b;
      if (d.len > 0) {
        b = pool::Get(static_cast<int64_t>(d.len + extra));
        codec_->Encode(std::span<const uint8_t>(d.buf.data(), d.len),
                       b.room().first(d.len + extra));
        b.resize(d.len + extra);
      }
      encoded.push_back(std::move(b));
    }
  }
  const auto bytes_of = [&](size_t k) -> uint8_t* {
    return codec_ ? encoded[k].data() : const_cast<uint8_t*>(out[k].buf.data());
  };
  const auto len_of = [&](size_t k) -> size_t { return codec_ ? encoded[k].size() : out[k].len; };

  size_t i = 0;
  size_t plain_until = 0;  // datagrams before this index go one per message (a train failed)
  while (i < out.size()) {
    // Gather up to kMaxMessages messages, each a train or one datagram.
    size_t nmsg = 0, niov = 0, j = i;
    while (j < out.size() && nmsg < kMaxMessages && niov < iov.size()) {
      const OutDatagram& head = out[j];
      const net::AddrPort dest = DestOf(head.to);
      net::SockAddr& sa = addrs[nmsg];
      if (len_of(j) == 0 || !net::ToSockAddr(dest, family_, sa)) {
        ++j;  // nowhere to send it: dropped
        continue;
      }
      const size_t seg = len_of(j);
      size_t count = 1, total = seg;
      iov[niov + 0] = iovec{bytes_of(j), seg};
      if (gso_ && j >= plain_until) {
        while (j + count < out.size() && count < kMaxSegments && niov + count < iov.size()) {
          const OutDatagram& d = out[j + count];
          const size_t dlen = len_of(j + count);
          if (dlen == 0 || dlen > seg || total + dlen > kMaxTrainBytes || d.ecn != head.ecn ||
              DestOf(d.to) != dest)
            break;
          iov[niov + count] = iovec{bytes_of(j + count), dlen};
          total += dlen;
          ++count;
          if (dlen < seg) break;  // only the last segment may be shorter
        }
      }
      msghdr& h = msgs[nmsg].msg_hdr;
      h = msghdr{};
      h.msg_name = sa.get();
      h.msg_namelen = sa.len;
      h.msg_iov = &iov[niov];
      h.msg_iovlen = count;
      size_t clen = 0;
      char* cbuf = ctl[nmsg].data();
      std::memset(cbuf, 0, kControlRoom);
      h.msg_control = cbuf;
      h.msg_controllen = kControlRoom;
      cmsghdr* cm = CMSG_FIRSTHDR(&h);
      if (count > 1) {
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t s = static_cast<uint16_t>(seg);
        std::memcpy(CMSG_DATA(cm), &s, sizeof s);
        clen += CMSG_SPACE(sizeof(uint16_t));
        cm = CMSG_NXTHDR(&h, cm);
      }
      if (opts_.ecn && head.ecn != kEcnNotEct) {
        // An IPv4 destination (also mapped on an IPv6 socket) takes the TOS byte.
        const bool v4 = family_ == AF_INET || dest.Addr().Is4() || dest.Addr().Is4In6();
        cm->cmsg_level = v4 ? IPPROTO_IP : IPPROTO_IPV6;
        cm->cmsg_type = v4 ? IP_TOS : IPV6_TCLASS;
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        const int tos = head.ecn;
        std::memcpy(CMSG_DATA(cm), &tos, sizeof tos);
        clen += CMSG_SPACE(sizeof(int));
      }
      h.msg_controllen = clen;
      if (clen == 0) h.msg_control = nullptr;
      meta[nmsg] = Meta{j, count};
      ++nmsg;
      niov += count;
      j += count;
    }

    size_t sent = 0;
    bool regroup = false;
    while (sent < nmsg) {
      int r;
      if (meta[sent].count > 1 && TakeGsoFault()) {
        r = -1;
        errno = EIO;
      } else {
        r = ::sendmmsg(fd.Sysfd(), &msgs[sent], static_cast<unsigned>(nmsg - sent), 0);
      }
      Counters().send_calls.fetch_add(1, std::memory_order_relaxed);
      if (r > 0) {
        for (size_t k = sent; k < sent + static_cast<size_t>(r); ++k) {
          Counters().datagrams_sent.fetch_add(meta[k].count, std::memory_order_relaxed);
          if (meta[k].count > 1) {
            trains_.fetch_add(1, std::memory_order_relaxed);
            Counters().gso_trains.fetch_add(1, std::memory_order_relaxed);
            Counters().gso_segments.fetch_add(meta[k].count, std::memory_order_relaxed);
          }
        }
        sent += static_cast<size_t>(r);
        continue;
      }
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN) {
        if (Error w = fd.Wait(net::NetFD::kWrite)) return u->Core().OpErr("write", w);
        continue;
      }
      if (meta[sent].count > 1) {
        // The device cannot segment (EIO: no checksum offload): GSO stays off on this socket.
        // Any other refusal of a train: its datagrams go one by one this time.
        if (e == EIO) {
          gso_ = false;
          Counters().gso_fallbacks.fetch_add(1, std::memory_order_relaxed);
        }
        plain_until = meta[sent].first + meta[sent].count;
        i = meta[sent].first;
        regroup = true;
        break;
      }
      ++sent;  // refused (no route, filtered, too big): dropped as the network would
    }
    if (!regroup) i = j;
  }
  return Error();
}

Error UdpBatch::Receive(const Sink& sink, const std::function<void()>& done) {
  net::UDPConn* u = Udp(pc_);
  net::NetFD& fd = u->Core().fd();
  net::NetFD::Use use(fd);
  if (!use) return u->Core().OpErr("read", errors::NetClosing);
  for (;;) {
    if (Error e = fd.Check(net::NetFD::kRead)) return u->Core().OpErr("read", e);
    {
      // The slots are taken only while reading: an idle endpoint holds no receive buffers.
      std::array<pool::Buffer, kRecvSlots> bufs;
      std::array<mmsghdr, kRecvSlots> msgs{};
      std::array<iovec, kRecvSlots> iov;
      std::array<sockaddr_storage, kRecvSlots> from;
      alignas(cmsghdr) std::array<std::array<char, kRecvControlRoom>, kRecvSlots> ctl;
      for (size_t k = 0; k < (gro_ ? kRecvSlotsGro : kRecvSlots); ++k) {
        bufs[k] = pool::Get(kRecvSlotSize);
        iov[k] = iovec{bufs[k].data(), kRecvSlotSize};
        msghdr& h = msgs[k].msg_hdr;
        h.msg_name = &from[k];
        h.msg_namelen = sizeof from[k];
        h.msg_iov = &iov[k];
        h.msg_iovlen = 1;
        h.msg_control = ctl[k].data();
        h.msg_controllen = kRecvControlRoom;
      }
      const int n =
          ::recvmmsg(fd.Sysfd(), msgs.data(), gro_ ? kRecvSlotsGro : kRecvSlots, 0, nullptr);
      if (n > 0) {
        Counters().recv_calls.fetch_add(1, std::memory_order_relaxed);
        for (int k = 0; k < n; ++k) {
          const msghdr& h = msgs[k].msg_hdr;
          const size_t len = msgs[k].msg_len;
          if (h.msg_flags & MSG_TRUNC) continue;  // longer than a slot: never handed on cut
          size_t seg = len;
          uint8_t ecn = kEcnNotEct;
          for (cmsghdr* cm = CMSG_FIRSTHDR(const_cast<msghdr*>(&h)); cm;
               cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), cm)) {
            if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
              int s = 0;
              std::memcpy(&s, CMSG_DATA(cm), sizeof s);
              if (s > 0) seg = static_cast<size_t>(s);
            } else if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_TOS) {
              ecn = *reinterpret_cast<const uint8_t*>(CMSG_DATA(cm)) & 3;
            } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_TCLASS) {
              int tc = 0;
              std::memcpy(&tc, CMSG_DATA(cm), sizeof tc);
              ecn = static_cast<uint8_t>(tc & 3);
            }
          }
          const net::Addr sender = net::Addr::UDP(
              net::FromSockAddr(reinterpret_cast<const sockaddr*>(&from[k]), h.msg_namelen));
          if (!opts_.ecn) ecn = kEcnNotEct;
          if (ecn != kEcnNotEct) Counters().ecn_marked_received.fetch_add(1);
          if (seg < len) Counters().gro_datagrams.fetch_add((len + seg - 1) / seg);
          for (size_t off = 0; off < len; off += seg) {
            Counters().datagrams_received.fetch_add(1, std::memory_order_relaxed);
            uint8_t* data = bufs[k].data() + off;
            size_t n = std::min(seg, len - off);
            if (codec_) {
              // Decoded where it lies; one that does not decode is skipped.
              if (!codec_->DecodeInPlace(std::span<uint8_t>(data, n))) continue;
              data += codec_->Overhead();
              n -= codec_->Overhead();
            }
            sink(data, n, sender, ecn);
          }
        }
        done();
        return Error();
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return u->Core().OpErr("read", ErrnoError(errno));
    }
    if (Error e = fd.Wait(net::NetFD::kRead)) return u->Core().OpErr("read", e);
  }
}

}  // namespace torvane::transport::quic::detail
