// The shared terminal service of the controller-resource sideband.
//
// One Service exists for the life of the agent once a resource store is
// configured. It keeps the store in memory, admits the controllers that a
// Link has authenticated by their client certificates, and answers their
// request frames: membership (enrol, invite, revoke, list), shared terminals
// (protected sessions of the terminal manager that several controllers of a
// group watch, with numbered history, per-subscriber flow control, a
// catch-up barrier and explicit gaps), and input leases with resize
// ownership.
//
// A Link serves one relay connection: it claims every "cr1_tls" control
// message, runs one tunnel per tunnel identifier with a TLS server over it,
// and moves frames between the TLS session and the service. Each peer has a
// serving task and a writer task, each link a ticking task; all run on the
// link's task group, so nothing of a link runs after its Close returns. The
// service, its terminals and its store outlive links.
//
// Locks, outermost first: a Link's lock, the Service's lock, the terminal
// manager's locks, a queue's or tunnel's own lock. Frames are only queued
// under the service lock, never written, so no request waits on a slow peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/tasks.h"
#include "protocol/protocol.h"
#include "pty/manager.h"
#include "resourcesideband/frame.h"
#include "resourcesideband/identity.h"
#include "resourcesideband/tunnel.h"

namespace corvane::resourcesideband {

// Limits, with their reasons.
// A link serves at most this many tunnels at once.
inline constexpr std::size_t kMaxPeers = 32;
// Frames waiting for one peer; a peer that falls this far behind loses its
// tunnel instead of holding memory or the service.
inline constexpr std::size_t kPeerQueue = 64;
// The service ticks this often: silence, expiry, leases, consumer time-outs.
inline constexpr std::chrono::milliseconds kTick{250};
// A peer must send a valid request at least this often (a "ping" serves).
inline constexpr std::chrono::seconds kSilence{6};
// Leases last this long from being taken, granted or renewed.
inline constexpr std::chrono::seconds kLease{6};
// A subscriber with frames outstanding must acknowledge within this.
inline constexpr std::chrono::seconds kAckTimeout{6};
// Invitations are for enrolling at once.
inline constexpr std::chrono::seconds kInvitationLifetime{300};
// The store holds at most this many members; invitations stop there.
inline constexpr std::size_t kMaxMembers = 256;
// Shared terminals in the directory, exited ones included.
inline constexpr std::size_t kMaxTerminals = 64;
// History per terminal: cost in bytes (base64 text plus 128 per frame) and
// frames.
inline constexpr std::size_t kHistoryCost = 4194304;
inline constexpr std::size_t kHistoryFrames = 8192;
inline constexpr std::size_t kFrameCost = 128;
// Frames sent and not acknowledged per subscription.
inline constexpr std::uint64_t kUnacknowledged = 16;

// What tests may shorten or replace; the defaults are the agent's own.
struct Options {
  std::chrono::milliseconds handshakeLimit{5000};
  std::chrono::milliseconds readLimit{8000};   // between frames
  std::chrono::milliseconds writeLimit{5000};  // per frame
  std::chrono::milliseconds tick = kTick;
  // The wall clock of leases, silence and deadlines (empty: the system's).
  std::function<SystemClock::time_point()> now;
  // The clock of the tunnels' handshake, read and write limits (empty: the
  // steady clock).
  tunnel::Now tunnelNow;
};

class Service;
struct peer;

class Link {
 public:
  ~Link();  // Close()
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Claims every "cr1_tls" message, also those it drops. Never waits.
  bool Handle(const protocol::Message& m);
  // Closes every tunnel, drops every peer and waits for the link's tasks.
  void Close();

  // Tunnels open now (tests).
  [[nodiscard]] std::size_t peers() const;

 private:
  friend class Service;
  Link(std::shared_ptr<Service> service, const base::Context& ctx, protocol::Sender send);
  // Marks the link closed, closes its tunnels and drops its peers.
  void shutdown();
  // The serving task of one peer: handshake, admission, its writer task,
  // then frames until the tunnel ends; cleans up on every way out.
  void serve(const std::shared_ptr<peer>& p);

  const std::shared_ptr<Service> service_;
  const protocol::Sender send_;
  mutable std::mutex mu_;                             // guards peers_, closed_
  std::map<std::string, std::shared_ptr<peer>> peers_;  // by tunnel identifier
  bool closed_ = false;
  base::TaskGroup tasks_;  // declared last: gone before what its tasks use
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Loads the store at path for the machine identity, builds the TLS
  // configuration and an empty service. ptys must outlive the service's
  // terminals' use of it (the supervisor keeps both for the run).
  [[nodiscard]] static base::Result<std::shared_ptr<Service>> NewService(
      const std::string& path, std::string_view machineID, pty::Manager& ptys, Options opts = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // A link for one relay connection; its ticking task runs until ctx ends
  // (which closes the link) or Close.
  [[nodiscard]] std::unique_ptr<Link> Attach(const base::Context& ctx, protocol::Sender send);

 private:
  friend class Link;
  struct sharedPTY;
  using FramePtr = std::shared_ptr<const Frame>;

  Service(std::string path, Store store, std::shared_ptr<TLSCredentials> tls, pty::Manager& ptys,
          Options opts);

  [[nodiscard]] SystemClock::time_point now() const;

  // Called by links.
  [[nodiscard]] bool admit(const std::shared_ptr<peer>& p, const std::string& fp);
  void drop(const std::shared_ptr<peer>& p);
  void tick();
  void handle(const std::shared_ptr<peer>& p, const Frame& f);

  // Everything below runs with mu_ held.
  [[nodiscard]] bool offer(peer& p, FramePtr f);
  bool offer(peer& p, Frame f) { return offer(p, std::make_shared<const Frame>(std::move(f))); }
  void retire(peer& p, std::string_view op);
  void releaseLeases(peer& p);
  void takeLease(sharedPTY& t);
  [[nodiscard]] Frame info(const sharedPTY& t) const;
  void state(sharedPTY& t);
  void pump(peer& p, sharedPTY& t);
  void pumpAll(sharedPTY& t);
  void gap(peer& p, const std::string& incarnation, std::string_view reason);
  void append(sharedPTY& t, Frame f, std::size_t cost);
  void output(const std::string& incarnation, std::string_view kind, base::Bytes data,
              std::int64_t code);
  [[nodiscard]] static std::string resourceKey(const member& m);
  [[nodiscard]] bool ready(const peer& p, const sharedPTY& t) const;

  // Request operations: fill the result (r.Error on failure).
  void list(const peer& p, Frame& r);
  void enroll(peer& p, Frame& r);
  void invite(const peer& p, const Frame& f, Frame& r);
  void revoke(const peer& p, const Frame& f, Frame& r);
  // Returns false when the answer was already given (a repeated create).
  [[nodiscard]] bool create(peer& p, const Frame& f, Frame& r);
  void closeTerminal(const peer& p, sharedPTY& t, Frame& r);
  void join(peer& p, sharedPTY& t, const Frame& f, Frame& r);
  void ackOrSync(peer& p, sharedPTY& t, const Frame& f, Frame& r);
  void leave(peer& p, sharedPTY& t, Frame& r);
  void ping(const peer& p);
  void leaseRequest(peer& p, sharedPTY& t, Frame& r);
  void leaseRelease(const peer& p, sharedPTY& t, Frame& r);
  void leaseAnswer(const peer& p, sharedPTY& t, const Frame& f, Frame& r);
  void resizeGrant(const peer& p, sharedPTY& t, const Frame& f, Frame& r);
  void input(const std::shared_ptr<peer>& p, sharedPTY& t, const Frame& f, Frame& r);
  void resize(peer& p, sharedPTY& t, const Frame& f, Frame& r);
  [[nodiscard]] bool leaseValid(const peer& p, const sharedPTY& t, const Frame& f) const;

  const std::string path_;
  const std::shared_ptr<TLSCredentials> tls_;
  pty::Manager& ptys_;
  const Options opts_;

  mutable std::mutex mu_;
  Store store_;
  std::map<std::string, std::unique_ptr<sharedPTY>> sessions_;  // by incarnation
  std::map<std::string, std::shared_ptr<peer>> active_;         // by resource key
  std::map<std::string, std::shared_ptr<peer>> peers_;          // by tunnel identifier
  std::uint64_t serial_ = 0;
};

}  // namespace corvane::resourcesideband
