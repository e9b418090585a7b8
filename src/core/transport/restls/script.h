#pragma once
// The restls-script: the sizes of a connection's first records and the answers it asks for.
// Lines are separated by commas, each one record:
//
//   L      a record of L bytes (the record's length field: auth header, data and padding)
//   L~R    L plus a random 0 .. R-1, drawn afresh for each connection
//   L?R    L plus a random 0 .. R-1, drawn once per process
//   ...<N  the peer is asked to answer this record with N records (1 to 255)
//
// A record carries as much of the data written as fits its size and is padded to it; data
// beyond goes on in the next records. After the last line records carry data as it comes.
// Sizes below the auth header give records of the header alone.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/error.h"

namespace torvane::transport::restls {

struct ScriptLine {
  enum class Random { None, PerConnection, PerProcess };
  uint32_t size = 0;
  uint32_t range = 0;
  Random random = Random::None;
  uint8_t responses = 0;
  uint32_t process_draw = 0;  // PerProcess: the draw of this process
};

// One record of a connection's script: its size and the answers it asks for.
struct ScriptStep {
  size_t size = 0;
  uint8_t responses = 0;
};

class Script {
 public:
  // Parses the text ("" is no script). Errors name the line: "restls: bad script line %q".
  static Result<Script> Parse(std::string_view text);
  // The steps of one new connection.
  std::vector<ScriptStep> ForConnection() const;
  const std::vector<ScriptLine>& Lines() const { return lines_; }

 private:
  std::vector<ScriptLine> lines_;
};

}  // namespace torvane::transport::restls
