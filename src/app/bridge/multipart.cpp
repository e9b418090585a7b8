/*
 * Turns a multipart body that arrives in arbitrary chunks into begin, data and end callbacks for
 * each part. Feed appends the bytes to one buffer and calls Step until it can go no further
 * without more input; Step handles one state at a time, erasing what it has consumed. The states
 * run from preamble to boundary line, headers and data, then back to the boundary line until the
 * closing delimiter ends the parse. Finish must be called after the last Feed, since only it
 * reports a body that was cut short.
 */
#include "app/bridge/multipart.h"

#include <algorithm>
#include <cctype>

#include "app/bridge/http.h"

namespace torvane::app::bridge {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters of a header value such as `form-data; name="a"; filename="b.txt"`, keys lower
// case.
std::map<std::string, std::string> Params(std::string_view value) {
  // For the value `form-data; name="a"; filename="b.txt"` the result is name → a and filename →
  // b.txt; the text before the first semicolon is skipped. A repeated key keeps its last value,
  // and a piece with no "=" after it ends the scan.
  std::map<std::string, std::string> out;
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    i++;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) i++;
    size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key(TrimBlanks(value.substr(i, eq - i)));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t j = eq + 1;
    std::string v;
    // Inside quotes a semicolon is ordinary text and a backslash makes the next character literal,
    // so "x\";y" gives x";y. After the closing quote the scan jumps to the next semicolon.
    if (j < value.size() && value[j] == '"') {
      j++;
      while (j < value.size() && value[j] != '"') {
        if (value[j] == '\\' && j + 1 < value.size()) j++;
        v += value[j++];
      }
      j = value.find(';', j);
    } else {
      size_t end = value.find(';', j);
      v = std::string(TrimBlanks(
          value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      j = end;
    }
    out[key] = v;
    // When no semicolon is left, j is npos and the loop ends.
    i = j;
  }
  return out;
}

}  // namespace

Result<std::string> MultipartBoundary(std::string_view content_type) {
  auto params = Params(content_type);
  auto it = params.find("boundary");
  if (it == params.end() || it->second.empty())
    return Error::New("no multipart boundary param in Content-Type");
  if (it->second.size() > 70) return Error::New("multipart boundary longer than 70 bytes");
  return it->second;
}

MultipartParser::MultipartParser(std::string boundary, Callbacks callbacks)
    : delimiter_("\r\n--" + boundary), cb_(std::move(callbacks)) {
  // The first boundary may open the body without a line break before it.
  buf_ = "\r\n";
}

Error MultipartParser::Feed(std::string_view bytes) {
  // The first error sticks: later calls return it again without looking at their bytes, and Finish
  // returns it too.
  if (err_) return err_;
  if (state_ == State::kDone) return {};  // the epilogue is ignored
  buf_.append(bytes);
  bool progressed = true;
  // Step sets progressed when it moves to another state. If it leaves it false without an error,
  // the buffer holds too little to decide and the loop waits for the next Feed.
  while (progressed && !err_ && state_ != State::kDone) {
    progressed = false;
    err_ = Step(progressed);
  }
  return err_;
}

Error MultipartParser::Step(bool& progressed) {
  switch (state_) {
    case State::kPreamble: {
      size_t at = buf_.find(delimiter_);
      if (at == std::string::npos) {
        // Keep what could be the start of the delimiter.
        if (buf_.size() > delimiter_.size()) buf_.erase(0, buf_.size() - delimiter_.size());
        return {};
      }
      buf_.erase(0, at + delimiter_.size());
      state_ = State::kAfterBoundary;
      progressed = true;
      return {};
    }
    case State::kAfterBoundary: {
      // Two bytes are needed to tell the closing "--" from padding or a line break.
      if (buf_.size() < 2) return {};
      if (buf_.compare(0, 2, "--") == 0) {
        state_ = State::kDone;
        buf_.clear();
        progressed = true;
        return {};
      }
      // Transport padding, then the line break.
      size_t nl = buf_.find("\r\n");
      if (nl == std::string::npos) {
        // A boundary line may be split between chunks, so a missing line break is an error only
        // once more than 256 bytes have gathered.
        if (buf_.size() > 256) return Error::New("multipart: malformed boundary line");
        return {};
      }
      if (!TrimBlanks(std::string_view(buf_).substr(0, nl)).empty())
        return Error::New("multipart: malformed boundary line");
      buf_.erase(0, nl + 2);
      state_ = State::kHeaders;
      progressed = true;
      return {};
    }
    case State::kHeaders: {
      size_t end = buf_.find("\r\n\r\n");
      size_t head_len = 0;
      // The line break of the boundary line is already gone, so a buffer that starts with another
      // one is a part without header fields. It must be tested first, because a blank line found
      // further on would belong to the data.
      if (buf_.compare(0, 2, "\r\n") == 0) {
        end = 0;
        head_len = 2;
      } else if (end != std::string::npos) {
        head_len = end + 4;
      } else {
        if (buf_.size() > kMaxHeaderBytes) return Error::New("multipart: message too large");
        return {};
      }
      // The same limit applies when the whole block arrives at once and the waiting branch above
      // never ran.
      if (end > kMaxHeaderBytes) return Error::New("multipart: message too large");
      // Part number 10000 is still accepted; the next one fails before its begin callback.
      if (++parts_ > kMaxParts) return Error::New("multipart: too many parts");
      PartHead head;
      // block and line are views into buf_, so the buffer may be erased only after the fields have
      // been copied into head.
      std::string_view block(buf_.data(), end);
      while (!block.empty()) {
        size_t nl = block.find("\r\n");
        std::string_view line = block.substr(0, nl);
        block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
          return Error::New("malformed MIME header line: " + std::string(line));
        head.headers[CanonicalHeaderName(TrimBlanks(line.substr(0, colon)))] =
            std::string(TrimBlanks(line.substr(colon + 1)));
      }
      auto cd = head.headers.find("Content-Disposition");
      if (cd != head.headers.end()) {
        auto params = Params(cd->second);
        head.name = params["name"];
        // The presence test keeps filename="" apart from a part that has no filename parameter;
        // both leave filename empty.
        if (params.count("filename")) {
          head.filename = params["filename"];
          head.has_filename = true;
        }
      }
      // The buffer and state move on before the callback runs, so the part's data is next in line
      // once begin returns.
      buf_.erase(0, head_len);
      state_ = State::kData;
      progressed = true;
      if (cb_.begin) return cb_.begin(head);
      return {};
    }
    case State::kData: {
      // A delimiter counts only when "--" or blanks and a line break follow it; anything else
      // is data that happens to hold the boundary text.
      size_t from = 0;
      for (;;) {
        size_t at = buf_.find(delimiter_, from);
        if (at == std::string::npos) {
          // Everything but a possible start of the delimiter is data.
          size_t keep = std::min(buf_.size(), delimiter_.size() + 256);
          // The tail kept back has room for a delimiter and 256 blanks. With boundary "abc" the
          // delimiter is 7 bytes, so 263 stay, and a buffer of 1000 bytes hands on 737.
          if (buf_.size() > keep) {
            size_t n = buf_.size() - keep;
            Error e = cb_.data ? cb_.data(std::string_view(buf_.data(), n)) : Error();
            buf_.erase(0, n);
            return e;
          }
          return {};
        }
        size_t after = at + delimiter_.size();
        size_t k = after;
        while (k < buf_.size() && (buf_[k] == ' ' || buf_[k] == '\t')) k++;
        if (k - after > 256) {
          from = at + 1;
          continue;
        }
        // Once the earlier data is handed on, the candidate sits at offset 0 and is found there
        // again by the next call.
        if (k + 2 > buf_.size()) {
          // Not enough bytes to tell yet: hand on the data before it and wait.
          if (at > 0) {
            Error e = cb_.data ? cb_.data(std::string_view(buf_.data(), at)) : Error();
            buf_.erase(0, at);
            return e;
          }
          return {};
        }
        // The closing "--" must follow the delimiter directly; after blanks only a line break
        // makes a boundary.
        bool closing = k == after && buf_.compare(k, 2, "--") == 0;
        if (!closing && buf_.compare(k, 2, "\r\n") != 0) {
          from = at + 1;
          continue;
        }
        // The remaining data goes out before end is called, and if data fails, end is not called
        // for this part.
        Error e = (at > 0 && cb_.data) ? cb_.data(std::string_view(buf_.data(), at)) : Error();
        if (e) return e;
        // Only the delimiter is removed; the "--" or the padding and line break stay for
        // kAfterBoundary to read.
        buf_.erase(0, after);
        state_ = State::kAfterBoundary;
        progressed = true;
        return cb_.end ? cb_.end() : Error();
      }
    }
    case State::kDone: return {};
  }
  return {};
}

Error MultipartParser::Finish() {
  if (err_) return err_;
  // A part that was still open gets no end callback, so the caller has to treat its output as
  // incomplete.
  if (state_ != State::kDone) return Error::New("multipart: NextPart: unexpected EOF");
  return {};
}

}  // namespace torvane::app::bridge
