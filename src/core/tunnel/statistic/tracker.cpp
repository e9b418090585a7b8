/*
 * Counts the bytes an outbound connection carries by forwarding reads and writes to the inner
 * connection and adding what moved to its record and, when asked, to the manager. The factory
 * fills the record, counts the initial bytes, builds the tracker and registers it last. Results
 * and errors of the inner connection pass through unchanged.
 */
#include "core/tunnel/statistic/tracker.h"

#include "core/common/buf/buffer.h"

namespace torvane::tunnel::statistic {

namespace {

std::shared_ptr<TrackerInfo> MakeInfo(const constant::Connection& conn,
                                      constant::MetadataPtr metadata, const constant::RulePtr& rule,
                                      int64_t upload, int64_t download) {
  auto info = std::make_shared<TrackerInfo>();
  info->UUID = utils::NewFastUUIDV4();
  info->Metadata = std::move(metadata);
  info->Start = std::chrono::system_clock::now();
  info->Chain = conn.Chains();
  info->ProviderChain = conn.ProviderChains();
  info->UploadTotal.store(upload);
  info->DownloadTotal.store(download);
  // Without a rule both texts stay empty. Otherwise they are stored as strings, so the record can
  // be read without the rule.
  if (rule) {
    info->Rule = std::string(rule->RuleType().String());
    info->RulePayload = rule->Payload();
  }
  return info;
}

// Adds to the manager only, as MakeInfo has already put the same amounts in the record. With 517
// up and 0 down, only PushUploaded(517) runs.
void PushInitial(Manager& manager, bool push, int64_t upload, int64_t download) {
  if (!push) return;
  if (upload > 0) manager.PushUploaded(upload);
  if (download > 0) manager.PushDownloaded(download);
}

}  // namespace

net::IoResult TcpTracker::Read(std::span<uint8_t> p) {
  net::IoResult r = inner_->Read(p);
  if (r.n > 0) Downloaded(static_cast<int64_t>(r.n));
  return r;
}

net::IoResult TcpTracker::Write(std::span<const uint8_t> p) {
  net::IoResult r = inner_->Write(p);
  if (r.n > 0) Uploaded(static_cast<int64_t>(r.n));
  return r;
}

Error TcpTracker::ReadBuffer(buf::Buffer& b) {
  Error err = inner_->ReadBuffer(b);
  // The count is b's whole length after the read, so b must come in empty for it to equal the
  // bytes received.
  if (b.Len() > 0) Downloaded(static_cast<int64_t>(b.Len()));
  return err;
}

Error TcpTracker::WriteBuffer(buf::Buffer& b) {
  // Taken before the write, so the count doesn't depend on what the write leaves in b.
  const auto n = static_cast<int64_t>(b.Len());
  Error err = inner_->WriteBuffer(b);
  if (n > 0) Uploaded(n);
  return err;
}

net::IoResult UdpTracker::ReadFrom(std::span<uint8_t> p, net::Addr& from) {
  net::IoResult r = inner_->ReadFrom(p, from);
  if (r.n > 0) Downloaded(static_cast<int64_t>(r.n));
  return r;
}

net::IoResult UdpTracker::WriteTo(std::span<const uint8_t> p, const net::Addr& to) {
  net::IoResult r = inner_->WriteTo(p, to);
  if (r.n > 0) Uploaded(static_cast<int64_t>(r.n));
  return r;
}

net::packet::WaitReadResult UdpTracker::WaitReadFrom() {
  net::packet::WaitReadResult r = inner_->WaitReadFrom();
  if (r.data.size() > 0) Downloaded(static_cast<int64_t>(r.data.size()));
  return r;
}

template <class T>
std::shared_ptr<T> NewTracker(typename T::Inner conn, Manager& manager,
                              constant::MetadataPtr metadata, const constant::RulePtr& rule,
                              int64_t uploadTotal, int64_t downloadTotal, bool pushToManager) {
  // Must come before conn and metadata are moved away below. The metadata is shared, so the caller
  // sees the remote destination too.
  if (metadata) metadata->RemoteDst = conn->RemoteDestination();
  auto info = MakeInfo(*conn, std::move(metadata), rule, uploadTotal, downloadTotal);
  PushInitial(manager, pushToManager, uploadTotal, downloadTotal);
  auto t = std::make_shared<T>(std::move(conn), manager, std::move(info), pushToManager);
  // Joining last means that whoever finds the tracker in the manager finds its record already
  // filled.
  manager.Join(t);
  return t;
}

template std::shared_ptr<TcpTracker> NewTracker<TcpTracker>(constant::ConnPtr, Manager&,
                                                            constant::MetadataPtr,
                                                            const constant::RulePtr&, int64_t,
                                                            int64_t, bool);
template std::shared_ptr<UdpTracker> NewTracker<UdpTracker>(constant::PacketConnPtr, Manager&,
                                                            constant::MetadataPtr,
                                                            const constant::RulePtr&, int64_t,
                                                            int64_t, bool);

}  // namespace torvane::tunnel::statistic
