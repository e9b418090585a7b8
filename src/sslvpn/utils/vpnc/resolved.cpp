/*
 * Talks to systemd-resolved over the system bus to set, revert and read the DNS of single links.
 * The public calls are independent: each opens its own connection, builds a message, sends it and
 * closes again, so no state is shared between them. LinkDomains needs no bus; it turns the
 * session's domain lists into what SetLink then sends. Failures come back as errors with a
 * "resolved ..." text, except in Available, which answers false.
 */
#include "sslvpn/utils/vpnc/resolved.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstring>

#include "core/common/encoding/format.h"

namespace torvane::sslvpn::vpnc::resolved {
namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
// In microseconds, the unit sd_bus_call takes: a resolved that does not answer holds the caller
// for at most five seconds a call.
constexpr uint64_t kCallTimeoutUsec = 5'000'000;

Error BusError(const std::string& what, int r, const sd_bus_error* e = nullptr) {
  std::string text = "resolved " + what + ": ";
  // Without a message from the bus the text comes from r, which sd-bus returns as a negative
  // errno.
  text += (e && e->message) ? e->message : std::strerror(-r);
  return Error::New(text);
}

// One connection to the system bus for a few calls.
class Bus {
 public:
  // The constructor cannot return the result, so it is kept here; check Status before using Get.
  Bus() { r_ = sd_bus_open_system(&bus_); }
  ~Bus() {
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  // A copy would close and release the same connection a second time.
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  int Status() const { return r_; }
  sd_bus* Get() const { return bus_; }

 private:
  sd_bus* bus_ = nullptr;
  int r_ = 0;
};

// Releases the message on each way out, early returns included. Pass it by reference: a copy would
// drop the same reference twice.
struct Message {
  sd_bus_message* m = nullptr;
  ~Message() {
    if (m) sd_bus_message_unref(m);
  }
};

Error Call(Bus& bus, const char* method, Message& call) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  Message reply;
  int r = sd_bus_call(bus.Get(), call.m, kCallTimeoutUsec, &err, &reply.m);
  // The text is built before err is freed, because BusError reads the message err owns. The
  // reply's content is not used; only success or failure counts.
  Error e = r < 0 ? BusError(method, r, &err) : Error();
  sd_bus_error_free(&err);
  return e;
}

// The domain without a leading "~" or "." and without a trailing "." ("" for the root).
std::string Bare(std::string d) {
  while (!d.empty() && (d.front() == '~' || d.front() == '.')) d.erase(0, 1);
  while (!d.empty() && d.back() == '.') d.pop_back();
  return d;
}

// A host name resolved takes: labels of letters, digits, "-" and "_", 1 to 63 bytes each, 253 in
// all. One bad name from the gateway would make resolved refuse the whole list.
bool ValidName(const std::string& d) {
  if (d.empty() || d.size() > 253) return false;
  size_t label = 0;
  for (char ch : d) {
    if (ch == '.') {
      // A dot with nothing before it means an empty label, as in "x..example".
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (!ok || ++label > 63) return false;
  }
  // Zero here means the name ended in a dot; Bare has already removed such dots for LinkDomains.
  return label > 0;
}

}  // namespace

std::vector<Domain> LinkDomains(const session::ConnSession& cs) {
  std::vector<Domain> out;
  // Keeps one entry for each cleaned name, in the order of first mention. A repeat can turn a
  // routing entry into a search domain but not back, so the default domain has to be added last.
  auto add = [&out](const std::string& raw, bool routing) {
    std::string d = Bare(raw);
    if (!ValidName(d)) return;
    auto same = [&d](const Domain& x) { return x.first == d; };
    auto at = std::find_if(out.begin(), out.end(), same);
    if (at == out.end())
      out.emplace_back(d, routing);
    else if (!routing)
      at->second = false;  // a search domain also routes
  };
  for (const auto& d : cs.SplitDNS) add(d, true);
  for (const auto& d : cs.DynamicSplitIncludeDomains) add(d, true);
  // Read before the default domain goes in: with only a default domain the list is not empty, yet
  // "." must still be added so that every query reaches the tunnel.
  const bool routed = !out.empty();
  add(cs.DefaultDomain, false);
  if (!routed) out.emplace_back(".", true);
  return out;
}

bool Available() {
  Bus bus;
  if (bus.Status() < 0) return false;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  Message reply;
  // The bus daemon answers this question itself, so asking does not start resolved.
  int r = sd_bus_call_method(bus.Get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "NameHasOwner", &err, &reply.m, "s", kService);
  sd_bus_error_free(&err);
  // sd-bus stores a D-Bus boolean as an int; a bool variable would be too small for it.
  int has = 0;
  if (r < 0 || sd_bus_message_read(reply.m, "b", &has) < 0) return false;
  return has != 0;
}

Error SetLink(int ifindex, const std::vector<std::string>& servers,
              const std::vector<Domain>& domains) {
  // Filtered here because SetLinkDNS fails the whole list over one bad address, and would accept
  // IPv6 ones.
  std::vector<std::string> v4;
  for (const auto& s : servers) {
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) == 1) v4.push_back(s);
  }
  // These are two bus calls: if the second fails, the servers are already set and the caller has
  // to revert the link, as SetDns does.
  if (Error e = SetLinkDNS(ifindex, v4)) return e;
  return SetLinkDomains(ifindex, domains);
}

Error SetLinkDNS(int ifindex, const std::vector<std::string>& servers) {
  Bus bus;
  if (bus.Status() < 0) return BusError("bus", bus.Status());
  Message m;
  int r = sd_bus_message_new_method_call(bus.Get(), &m.m, kService, kPath, kManager, "SetLinkDNS");
  // r holds the first failure; the remaining steps run only while it is not negative, so one check
  // at the end is enough.
  if (r >= 0) r = sd_bus_message_append(m.m, "i", ifindex);
  // An array of structs, each with an address family and the address as bytes in network order,
  // the form inet_pton writes.
  if (r >= 0) r = sd_bus_message_open_container(m.m, 'a', "(iay)");
  for (const auto& s : servers) {
    // Room for IPv6; an IPv4 address fills the first 4 bytes and len says how many are sent.
    unsigned char bytes[16];
    int family = AF_INET;
    size_t len = 4;
    if (inet_pton(AF_INET, s.c_str(), bytes) != 1) {
      if (inet_pton(AF_INET6, s.c_str(), bytes) != 1)
        return Error::New("resolved SetLinkDNS: invalid address " + s);
      family = AF_INET6;
      len = 16;
    }
    if (r >= 0) r = sd_bus_message_open_container(m.m, 'r', "iay");
    if (r >= 0) r = sd_bus_message_append(m.m, "i", family);
    if (r >= 0) r = sd_bus_message_append_array(m.m, 'y', bytes, len);
    if (r >= 0) r = sd_bus_message_close_container(m.m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m.m);
  if (r < 0) return BusError("SetLinkDNS", r);
  return Call(bus, "SetLinkDNS", m);
}

Error SetLinkDomains(int ifindex, const std::vector<Domain>& domains) {
  Bus bus;
  if (bus.Status() < 0) return BusError("bus", bus.Status());
  Message m;
  int r =
      sd_bus_message_new_method_call(bus.Get(), &m.m, kService, kPath, kManager, "SetLinkDomains");
  if (r >= 0) r = sd_bus_message_append(m.m, "i", ifindex);
  if (r >= 0) r = sd_bus_message_open_container(m.m, 'a', "(sb)");
  // An empty list still sends an empty array, which clears the domains the link had.
  for (const auto& [name, routing] : domains)
    if (r >= 0) r = sd_bus_message_append(m.m, "(sb)", name.c_str(), routing ? 1 : 0);
  if (r >= 0) r = sd_bus_message_close_container(m.m);
  if (r < 0) return BusError("SetLinkDomains", r);
  return Call(bus, "SetLinkDomains", m);
}

Error RevertLink(int ifindex) {
  Bus bus;
  if (bus.Status() < 0) return BusError("bus", bus.Status());
  Message m;
  int r = sd_bus_message_new_method_call(bus.Get(), &m.m, kService, kPath, kManager, "RevertLink");
  if (r >= 0) r = sd_bus_message_append(m.m, "i", ifindex);
  if (r < 0) return BusError("RevertLink", r);
  return Call(bus, "RevertLink", m);
}

Error FlushCaches() {
  Bus bus;
  if (bus.Status() < 0) return BusError("bus", bus.Status());
  Message m;
  int r = sd_bus_message_new_method_call(bus.Get(), &m.m, kService, kPath, kManager, "FlushCaches");
  if (r < 0) return BusError("FlushCaches", r);
  return Call(bus, "FlushCaches", m);
}

namespace {

// One property of the manager object, its reply positioned at the variant's content.
Error GetProperty(Bus& bus, const char* name, const char* type, Message& reply) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus.Get(), kService, kPath, "org.freedesktop.DBus.Properties", "Get",
                             &err, &reply.m, "ss", kManager, name);
  Error e = r < 0 ? BusError(std::string("property ") + name, r, &err) : Error();
  sd_bus_error_free(&err);
  if (e) return e;
  // Get wraps the value in a variant. Entering it with the expected type fails when the property
  // has another one, before any field is read.
  r = sd_bus_message_enter_container(reply.m, 'v', type);
  if (r < 0) return BusError(std::string("property ") + name, r);
  return {};
}

}  // namespace

// Two property reads fill one map, so a link with only servers or only domains gets an entry too.
// An error in either read discards the whole result.
Result<std::map<int, LinkSettings>> ReadLinks() {
  Bus bus;
  if (bus.Status() < 0) return BusError("bus", bus.Status());
  std::map<int, LinkSettings> out;
  {
    Message reply;
    if (Error e = GetProperty(bus, "DNS", "a(iiay)", reply)) return e;
    int r = sd_bus_message_enter_container(reply.m, 'a', "(iiay)");
    while (r > 0) {
      r = sd_bus_message_enter_container(reply.m, 'r', "iiay");
      // 0 is the normal end of the array; only a negative r is reported after the loop.
      if (r <= 0) break;
      int ifindex = 0, family = 0;
      const void* bytes = nullptr;
      size_t len = 0;
      r = sd_bus_message_read(reply.m, "ii", &ifindex, &family);
      if (r >= 0) r = sd_bus_message_read_array(reply.m, 'y', &bytes, &len);
      if (r >= 0) r = sd_bus_message_exit_container(reply.m);
      if (r < 0) break;
      char text[INET6_ADDRSTRLEN] = {};
      // inet_ntop reads 4 or 16 bytes depending on the family, so the length must match first.
      // Entries that do not fit are skipped without an error.
      const bool fits = (family == AF_INET && len == 4) || (family == AF_INET6 && len == 16);
      if (ifindex > 0 && fits && inet_ntop(family, bytes, text, sizeof text))
        out[ifindex].servers.emplace_back(text);
      // Keeps the loop going to the next struct, whether or not this one was stored.
      r = 1;
    }
    if (r < 0) return BusError("property DNS", r);
  }
  {
    Message reply;
    if (Error e = GetProperty(bus, "Domains", "a(isb)", reply)) return e;
    int r = sd_bus_message_enter_container(reply.m, 'a', "(isb)");
    while (r > 0) {
      int ifindex = 0, routing = 0;
      const char* name = nullptr;
      r = sd_bus_message_read(reply.m, "(isb)", &ifindex, &name, &routing);
      // One read takes the whole struct here, so r is 0 at the end of the array and name is only
      // used when r is positive.
      if (r > 0 && ifindex > 0 && name) out[ifindex].domains.emplace_back(name, routing != 0);
    }
    if (r < 0) return BusError("property Domains", r);
  }
  return out;
}

}  // namespace torvane::sslvpn::vpnc::resolved
