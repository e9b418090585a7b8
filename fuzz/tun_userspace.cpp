// Packets from the adapter into the user-space stack: what the packet front accepts goes through
// the NAT into the stack (TCP and UDP, fragments through the reader's reassembly), and the raw
// bytes go straight into a second interface of the service as well, which must survive any of them.
// The stack's answers are parsed back by the output path; nothing may crash, assert or leak a
// flow's state.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/component/tunstack/lwip.h"
#include "core/component/tunstack/packet.h"
#include "core/component/tunstack/reassembly.h"
#include "core/component/tunstack/stack.h"
#include "core/component/tunstack/userspace.h"

using namespace torvane;
using namespace torvane::tunstack;

namespace {

class DropTun final : public platform::TunDevice {
 public:
  net::IoResult Read(std::span<uint8_t>) override { return {0, errors::NetClosing}; }
  net::IoResult Write(std::span<const uint8_t> p) override { return {p.size(), {}}; }
  Error Close() override { return {}; }
  const std::string& Name() const override { return name_; }
  int Index() const override { return 1; }

 private:
  std::string name_ = "fuzz0";
};

struct Closer final : Handler {
  void NewConnection(net::ConnPtr conn, const Flow&) override { conn->Close(); }
  void NewPacketConnection(net::PacketConnPtr conn, const Flow&) override { conn->Close(); }
  bool EchoLocally(std::string_view, const Flow&) override { return true; }
};

struct World {
  std::shared_ptr<UserSpace> user;
  lwip::NetifPtr raw;
  Reassembler reassembly;
  int runs = 0;
  World() {
    StartUser();
    lwip::NetifConfig c;
    c.Name = "raw";
    c.Inet4 = *net::Prefix::Parse("10.9.0.1/24");
    c.Inet6 = *net::Prefix::Parse("fd09::1/64");
    c.Output = [](std::vector<uint8_t>& b) { Parse(b); };
    raw = *lwip::Join(c);
  }
  // A fresh stack now and then, so that its NAT tables never fill up for good.
  void StartUser() {
    if (user) user->Close();
    Options o;
    o.Device = std::make_shared<DropTun>();
    o.Inet4Address = {*net::Prefix::Parse("198.18.0.1/30")};
    o.Inet6Address = {*net::Prefix::Parse("fdfe:dcba:9876::1/126")};
    o.Handler = std::make_shared<Closer>();
    user = *StartUserSpace(o, true, true);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  if (++w->runs % 4096 == 0) w->StartUser();
  std::vector<uint8_t> b(data, data + size);
  w->raw->Input(b);
  auto p = Parse(b);
  if (!p) return 0;
  if (p->Fragment) {
    auto whole = w->reassembly.Add(b, *p, Now());
    if (!whole) return 0;
    b = std::move(*whole);
    p = Parse(b);
    if (!p || p->Fragment) return 0;
  }
  if (p->Proto == kProtoTCP) w->user->HandleTCP(b, *p);
  if (p->Proto == kProtoUDP) w->user->HandleUDP(b, *p);
  return 0;
}
