/*
 * Refills the buffer that the message parser drains, and turns parsed heads back into text. Fill
 * makes room, reads once and remembers the error that ended the input, while both head functions
 * leave the fields and the empty line to AppendFields.
 */
#include "core/listener/http/wire.h"

namespace torvane::listener::http::wire {

const Error ErrMalformed = Error::Sentinel("malformed HTTP message");
const Error ErrHeaderTooLarge = Error::Sentinel("HTTP header too large");

Error Reader::Fill(size_t limit, size_t room) {
  if (err_) return err_;
  if (start_ > 0 && start_ == end_) start_ = end_ = 0;
  if (buf_.size() - end_ < room) {
    if (start_ > 0) {
      // Moving the unread bytes to the front regains the space of consumed ones before the buffer
      // is enlarged.
      std::copy(buf_.begin() + start_, buf_.begin() + end_, buf_.begin());
      end_ -= start_;
      start_ = 0;
    }
    if (buf_.size() - end_ < room) {
      if (end_ >= limit + 4096) return err_ = Error::New("HTTP header too large");
      // With 4096 bytes held in a full buffer of 4096 and a room of 4096, the new size is 8192.
      buf_.resize(std::max<size_t>(buf_.size() * 2, end_ + room));
    }
  }
  auto r = conn_->Read(std::span<uint8_t>(buf_.data() + end_, buf_.size() - end_));
  end_ += r.n;
  if (r.n > 0) return Error();
  // A read of zero bytes without an error counts as the end of the input.
  err_ = r.err ? r.err : errors::EOF_;
  return err_;
}

namespace {
void AppendFields(std::string& out, const bhttp::fields& f) {
  for (const auto& field : f) {
    out.append(field.name_string().data(), field.name_string().size());
    out += ": ";
    out.append(field.value().data(), field.value().size());
    out += "\r\n";
  }
  out += "\r\n";
}
}  // namespace

std::string RequestHead(const bhttp::request_header<>& h, std::string_view target) {
  std::string out;
  out.append(h.method_string().data(), h.method_string().size());
  out += ' ';
  out += target;
  out += h.version() == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  AppendFields(out, h);
  return out;
}

std::string ResponseHead(const bhttp::response_header<>& h) {
  std::string out =
      "HTTP/" + std::to_string(h.version() / 10) + "." + std::to_string(h.version() % 10) + " ";
  char code[8];
  std::snprintf(code, sizeof code, "%03u", h.result_int());
  out += code;
  out += ' ';
  out.append(h.reason().data(), h.reason().size());
  out += "\r\n";
  AppendFields(out, h);
  return out;
}

}  // namespace torvane::listener::http::wire
