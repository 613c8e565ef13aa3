// Helpers for tests that write streams the agent may refuse.
#pragma once

#include "base/error.h"
#include "quic/quic.h"

namespace corvane::testsupport {

// A write or finish that succeeded or met the agent's refusal of the stream
// (it may stop or reset a stream, and the stream may have closed, before the
// test has finished writing it; the refusal itself is what such tests look
// at).
template <class R>
bool doneOrRefused(const R& r) {
  return r || base::is(r.error(), quic::kStreamStopped) ||
         base::is(r.error(), quic::kStreamReset) || base::is(r.error(), quic::kStreamShut);
}

}  // namespace corvane::testsupport
