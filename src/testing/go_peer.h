#pragma once
// Test peers written in Go for protocols Debian packages no program of: built offline in GOPATH
// mode against Debian's Go library packages (/usr/share/gocode).
#include <string>

#include "testing/command.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace torvane::testing {

// Builds source (a main package) into dir/name; the program's path, or empty when Go or a
// package it imports is missing.
inline std::string BuildGoPeer(const TempDir& dir, const std::string& name, const char* source) {
  if (!HaveProgram("go")) return "";
  const std::string src = dir.Write(name + ".go", source);
  const std::string bin = dir / name;
  auto r = Run("cd " + dir.Path() + " && GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS= " +
               "GOPROXY=off go build -o " + bin + " " + src + " 2>&1");
  return r.status == 0 ? bin : "";
}

}  // namespace torvane::testing
