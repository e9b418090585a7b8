#pragma once
// Walking a buffer of netlink messages. The C library's NLMSG_OK compares the signed remaining
// length with the unsigned message length; this is the same test with the signs kept apart.
#include <linux/netlink.h>

namespace torvane::net {

// Whether a whole netlink message starts at `h` within the `len` bytes left (`len` goes negative
// once NLMSG_NEXT steps past the end).
inline bool NetlinkMessageFits(const nlmsghdr* h, int len) {
  return len >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
         h->nlmsg_len <= static_cast<unsigned>(len);
}

}  // namespace torvane::net
