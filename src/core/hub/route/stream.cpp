#include "core/hub/route/stream.h"

#include "core/hub/route/common.h"

namespace torvane::hub::route {

Result<StreamOut> StreamOut::Open(httpserver::Request& req, httpserver::ResponseWriter& w) {
  StreamOut out;
  if (IsWebSocketRequest(req)) {
    auto ws = httpserver::UpgradeWebSocket(req, w);
    if (!ws.ok()) return ws.error();
    out.ws_ = *ws;
    out.gone_ = out.ws_->WatchClient();
    return out;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(httpserver::kStatusOK);
  if (Error e = w.Flush()) return e;
  out.plain_ = &w;
  out.gone_ = w.ClientGone();
  return out;
}

StreamOut::~StreamOut() {
  // The route owns a taken-over connection and closes it when its stream ends.
  if (ws_) {
    ws_->Close();
    gone_->Wait();  // the client reader has ended
  }
}

Error StreamOut::Send(std::string_view message) {
  if (ws_) return ws_->WriteText(message);
  if (Error e = plain_->Write(message)) return e;
  return plain_->Flush();
}

}  // namespace torvane::hub::route
