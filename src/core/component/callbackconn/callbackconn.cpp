#include "core/component/callbackconn/callbackconn.h"

#include <atomic>
#include <utility>

#include "core/constant/conn_wrapper.h"

namespace torvane::callbackconn {

namespace {

class FirstWriteCallBackConn final : public constant::PassThroughWrapper {
 public:
  FirstWriteCallBackConn(constant::ConnPtr conn, std::function<void(Error)> fn)
      : PassThroughWrapper(std::move(conn)), callback_(std::move(fn)) {}

  net::IoResult Write(std::span<const uint8_t> p) override {
    net::IoResult r = inner_->Write(p);
    AfterWrite(r.err);
    return r;
  }
  Error WriteBuffer(buf::Buffer& b) override {
    Error err = inner_->WriteBuffer(b);
    AfterWrite(err);
    return err;
  }
  // Writes go through this layer until the first one has told its result.
  bool WriterReplaceable() const override { return written_; }

 private:
  void AfterWrite(const Error& err) {
    if (written_) return;
    written_ = true;
    if (callback_) callback_(err);
  }

  std::function<void(Error)> callback_;
  bool written_ = false;
};

class CloseCallbackConn final : public constant::PassThroughWrapper {
 public:
  CloseCallbackConn(constant::ConnPtr conn, std::function<void()> fn)
      : PassThroughWrapper(std::move(conn)), close_func_(std::move(fn)) {}

  Error Close() override {
    // The first Close runs the function; a plain flag rather than a once-flag keeps the close
    // path free of locks (later Closes need not wait for the function to have finished).
    if (!closed_.exchange(true, std::memory_order_acq_rel) && close_func_) close_func_();
    return inner_->Close();
  }
  // Reads go straight to the connection below.
  Error WaitReadable() override { return inner_->WaitReadable(); }

 private:
  std::function<void()> close_func_;
  std::atomic<bool> closed_{false};
};

class CloseCallbackPacketConn final : public constant::PacketConnWrapper {
 public:
  CloseCallbackPacketConn(constant::PacketConnPtr conn, std::function<void()> fn)
      : PacketConnWrapper(std::move(conn)), close_func_(std::move(fn)) {}

  Error Close() override {
    // The first Close runs the function; a plain flag rather than a once-flag keeps the close
    // path free of locks (later Closes need not wait for the function to have finished).
    if (!closed_.exchange(true, std::memory_order_acq_rel) && close_func_) close_func_();
    return inner_->Close();
  }

 private:
  std::function<void()> close_func_;
  std::atomic<bool> closed_{false};
};

}  // namespace

constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr conn, std::function<void(Error)> fn) {
  return std::make_shared<FirstWriteCallBackConn>(std::move(conn), std::move(fn));
}

constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr conn, std::function<void()> fn) {
  return std::make_shared<CloseCallbackConn>(std::move(conn), std::move(fn));
}

constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr conn,
                                                   std::function<void()> fn) {
  return std::make_shared<CloseCallbackPacketConn>(std::move(conn), std::move(fn));
}

}  // namespace torvane::callbackconn
