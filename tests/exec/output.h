// Reading a command's output in the process tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/process.h"

namespace corvane::exec {

// A whole output stream.
inline std::string drain(Command& c, Output which) {
  std::string out;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto n = c.read(which, buf);
    if (!n) {
      EXPECT_TRUE(base::is(n.error(), base::kEOF)) << n.error().text();
      return out;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Reads one stream until it has produced a whole line; the line without its
// end (a CR before the LF included).
inline std::string readLine(Command& c, Output which) {
  std::string out;
  std::vector<std::uint8_t> buf(1);
  while (out.empty() || out.back() != '\n') {
    auto n = c.read(which, buf);
    if (!n) break;
    out.push_back(static_cast<char>(buf[0]));
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return out;
}

}  // namespace corvane::exec
