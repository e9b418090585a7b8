#pragma once
// Trackers: outbound connections wrapped so that every byte they carry counts into their own
// record and, when asked, into the manager's totals and rates; registered with the manager from
// construction until Close. Upload is what goes to the outbound, download what comes back.
#include <memory>
#include <string>

#include "core/constant/conn_wrapper.h"
#include "core/constant/rule.h"
#include "core/tunnel/statistic/manager.h"

namespace torvane::tunnel::statistic {

class Tracker {
 public:
  virtual ~Tracker() = default;
  // The id as the control API shows it (made on each call) and as the manager keys it.
  virtual std::string ID() const = 0;
  virtual const utils::UUID& Key() const = 0;
  virtual std::shared_ptr<TrackerInfo> Info() const = 0;
  // Leaves the manager, then closes the connection (its error is returned).
  virtual Error CloseTracker() = 0;
};

// What both trackers share: the connection wrapper (Wrapper: constant::ConnWrapper or
// constant::PacketConnWrapper), the manager, the record and whether bytes count into the
// manager's totals too.
template <class Wrapper>
class CountingTracker : public Wrapper, public Tracker {
 public:
  template <class ConnPtr>
  CountingTracker(ConnPtr conn, Manager& manager, std::shared_ptr<TrackerInfo> info,
                  bool pushToManager)
      : Wrapper(std::move(conn)), manager_(manager), info_(std::move(info)), push_(pushToManager) {}

  Error Close() override { return CloseTracker(); }
  std::string ID() const override { return info_->UUID.String(); }
  const utils::UUID& Key() const override { return info_->UUID; }
  std::shared_ptr<TrackerInfo> Info() const override { return info_; }
  Error CloseTracker() override {
    manager_.Leave(*this);
    return this->inner_->Close();
  }

 protected:
  void Uploaded(int64_t n) {
    info_->UploadTotal.fetch_add(n, std::memory_order_relaxed);
    if (push_) manager_.PushUploaded(n);
  }
  void Downloaded(int64_t n) {
    info_->DownloadTotal.fetch_add(n, std::memory_order_relaxed);
    if (push_) manager_.PushDownloaded(n);
  }

  Manager& manager_;
  std::shared_ptr<TrackerInfo> info_;
  bool push_;
};

class TcpTracker final : public CountingTracker<constant::ConnWrapper>,
                         public std::enable_shared_from_this<TcpTracker> {
 public:
  using Inner = constant::ConnPtr;
  using CountingTracker::CountingTracker;

  net::IoResult Read(std::span<uint8_t> p) override;
  net::IoResult Write(std::span<const uint8_t> p) override;
  Error ReadBuffer(buf::Buffer& b) override;
  Error WriteBuffer(buf::Buffer& b) override;
  // Counting happens here: a copier steps past this layer only as one that counts, telling it
  // what moved (so two plain sockets below still splice); it holds no bytes of its own, so a
  // copier may wait below it for the next ones.
  Error WaitReadable() override { return inner_->WaitReadable(); }
  bool CountsOnly() const override { return true; }
  void CountRead(int64_t n) override {
    if (n > 0) Downloaded(n);
  }
  void CountWrite(int64_t n) override {
    if (n > 0) Uploaded(n);
  }
};

class UdpTracker final : public CountingTracker<constant::PacketConnWrapper>,
                         public std::enable_shared_from_this<UdpTracker> {
 public:
  using Inner = constant::PacketConnPtr;
  using CountingTracker::CountingTracker;

  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override;
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override;
  net::packet::WaitReadResult WaitReadFrom() override;
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
};

// Wraps conn in a tracker T (TcpTracker for a stream, UdpTracker for a packet connection): sets
// the metadata's remote destination from the connection, records chains, rule and the initial
// totals (which count into the manager when pushToManager is on), and joins the manager. rule
// may be none.
template <class T>
std::shared_ptr<T> NewTracker(typename T::Inner conn, Manager& manager,
                              constant::MetadataPtr metadata, const constant::RulePtr& rule,
                              int64_t uploadTotal, int64_t downloadTotal, bool pushToManager);
inline constexpr auto NewTCPTracker = &NewTracker<TcpTracker>;
inline constexpr auto NewUDPTracker = &NewTracker<UdpTracker>;

}  // namespace torvane::tunnel::statistic
