// The pipe name when the configuration names none, on Windows.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "ipc/broker.h"
#include "support/windows.h"

namespace corvane::ipc {
namespace {

using testsupport::ScopedVariable;

TEST(DefaultPath, PipeNamedAfterTheUserUnlessOverridden) {
  const auto digest = base::sha256("Ann Lee");
  const std::string hash = base::hexEncode(std::span(digest).first(4));
  struct Case {
    const wchar_t* socket;  // CORVANE_SOCKET, nullptr for unset
    const wchar_t* user;    // USERNAME
    std::string want;
  };
  const Case kCases[] = {
      {nullptr, L"ann", "\\\\.\\pipe\\corvane-ann"},
      {nullptr, L"ANN", "\\\\.\\pipe\\corvane-ann"},
      {nullptr, L"Ann Lee", "\\\\.\\pipe\\corvane-ann_lee-" + hash},
      {nullptr, nullptr, "\\\\.\\pipe\\corvane-current-user"},
      {L"", L"ann", "\\\\.\\pipe\\corvane-ann"},  // empty: as if unset
      {L"\\\\.\\pipe\\custom", L"ann", "\\\\.\\pipe\\custom"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    const ScopedVariable socket(L"CORVANE_SOCKET", c.socket);
    const ScopedVariable user(L"USERNAME", c.user);
    EXPECT_EQ(DefaultPath(), c.want);
  }
}

TEST(DefaultPath, UserNameOutsideTheAnsiCodePageArrivesWhole) {
  // "José": read as UTF-16, one character becomes one '_', and the hash is
  // over the UTF-8 form.
  const ScopedVariable socket(L"CORVANE_SOCKET", nullptr);
  const ScopedVariable user(L"USERNAME", L"Jos\u00e9");
  const auto digest = base::sha256("Jos\xC3\xA9");
  const std::string hash = base::hexEncode(std::span(digest).first(4));
  EXPECT_EQ(DefaultPath(), "\\\\.\\pipe\\corvane-jos_-" + hash);
}

}  // namespace
}  // namespace corvane::ipc
