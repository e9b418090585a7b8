#pragma once
// A streaming multipart/form-data parser: bytes go in as they arrive, parts come out as a head
// (its header fields) followed by their data in pieces, so that a file part can be written as
// it is read. Header blocks are bounded; a body that ends before the closing boundary is an
// error.
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/common/runtime/error.h"

namespace torvane::app::bridge {

// The boundary parameter of a multipart Content-Type, or an error.
Result<std::string> MultipartBoundary(std::string_view content_type);

// Content-Disposition parameters of a part: "name" and "filename" ("" when absent).
struct PartHead {
  std::map<std::string, std::string> headers;  // canonical names
  std::string name;
  std::string filename;
  bool has_filename = false;
};

class MultipartParser {
 public:
  struct Callbacks {
    std::function<Error(const PartHead&)> begin;
    std::function<Error(std::string_view)> data;
    std::function<Error()> end;
  };
  MultipartParser(std::string boundary, Callbacks callbacks);

  // Feeds the next bytes of the body; an error stops the parser.
  Error Feed(std::string_view bytes);
  // The body has ended: an error unless the closing boundary was seen.
  Error Finish();
  bool Done() const { return state_ == State::kDone; }

  static constexpr size_t kMaxHeaderBytes = 16 * 1024;
  static constexpr size_t kMaxParts = 10000;

 private:
  enum class State { kPreamble, kAfterBoundary, kHeaders, kData, kDone };
  Error Step(bool& progressed);

  std::string delimiter_;  // "\r\n--" + boundary
  Callbacks cb_;
  State state_ = State::kPreamble;
  std::string buf_;
  size_t parts_ = 0;
  Error err_;
};

}  // namespace torvane::app::bridge
