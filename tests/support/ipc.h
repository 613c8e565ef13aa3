// A local tool on the agent's local endpoint: one connection, one request,
// its answers read as messages.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "ipc/endpoint.h"
#include "ipc/request.h"
#include "protocol/protocol.h"

namespace corvane::testsupport {

class LocalTool {
 public:
  static std::unique_ptr<LocalTool> dial(const std::string& path) {
    auto c = ipc::dial(path);
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return nullptr;
    return std::unique_ptr<LocalTool>(new LocalTool(std::move(*c)));
  }
  base::Status send(const protocol::Message& m) { return protocol::Encode(*conn_, m); }
  base::Status sendRaw(std::string_view bytes) { return conn_->write(base::asBytes(bytes)); }
  // The next answer; base::kEOF once the agent has closed the connection.
  base::Result<protocol::Message> next() {
    auto line = reader_.readBoundedLine();
    if (!line) return line.error();
    return ipc::parseRequest(*line);
  }
  // The next answer, which must be there.
  protocol::Message answer() {
    auto m = next();
    EXPECT_TRUE(m) << m.error().text();
    return m ? *m : protocol::Message{};
  }
  // True when the agent closes the connection without another answer.
  bool closedByAgent() {
    auto m = next();
    return !m && (base::is(m.error(), base::kEOF) ||
                  m.error().text().find("reset") != std::string::npos);
  }
  // Tells the agent that nothing more comes; answers can still be read.
  void finishWriting() { conn_->closeWrite(); }

 private:
  explicit LocalTool(std::unique_ptr<ipc::Conn> c) : conn_(std::move(c)), reader_(*conn_) {
    // Bounds a failing test; a passing one never comes near it.
    conn_->setDeadline(ipc::Conn::Clock::now() + std::chrono::seconds(60));
  }
  std::unique_ptr<ipc::Conn> conn_;
  ipc::LineReader reader_;
};

}  // namespace corvane::testsupport
