#include "resourcesideband/service.h"

#include <algorithm>

#include "base/completion.h"
#include "base/log.h"

namespace corvane::resourcesideband {

using base::Error;
using base::Result;
using base::Status;
using protocol::textMember;

namespace {

// Tunnel identifiers: exactly 32 characters of the name alphabet.
constexpr std::size_t kSidLength = 32;

bool validSid(std::string_view sid) { return sid.size() == kSidLength && validName(sid); }

// The same instant one calendar year later; 29 February becomes 1 March.
SystemClock::time_point oneYearFrom(SystemClock::time_point t) {
  namespace chr = std::chrono;
  const auto midnight = chr::floor<chr::days>(t);
  const chr::year_month_day ymd{midnight};
  const chr::year_month_day first{ymd.year() + chr::years(1), ymd.month(), chr::day(1)};
  return chr::sys_days(first) + (ymd.day() - chr::day(1)) + (t - midnight);
}

}  // namespace

// One subscription of a peer to a shared terminal.
struct subscription {
  std::uint64_t next = 1;     // sequence number of the next history frame to send
  std::uint64_t ack = 0;      // highest acknowledged
  std::uint64_t sent = 0;     // highest sent
  std::uint64_t barrier = 0;  // the terminal's seq when the barrier went out
  bool barrierSent = false;
  bool ready = false;  // confirmed the barrier with "sync"
  SystemClock::time_point lastAck;
};

// One tunnel's controller. The tunnel, the identifiers and the outgoing
// queue are fixed at creation; everything else is guarded by the service's
// lock.
struct peer {
  peer(std::string sidIn, std::string sourceIn, protocol::Sender send, tunnel::Now now)
      : tun(std::make_shared<tunnel>(sidIn, std::move(send), std::move(now))),
        sid(std::move(sidIn)),
        source(std::move(sourceIn)) {}

  const std::shared_ptr<tunnel> tun;
  const std::string sid;
  const std::string source;  // the "controller_id" that opened the tunnel
  base::BoundedQueue<std::shared_ptr<const Frame>> out{kPeerQueue};
  base::Completion writerDone;

  std::string cert;  // fingerprint of the client certificate
  member identity;   // the member record at admission
  std::string generation;
  bool live = false;
  SystemClock::time_point lastSeen;
  std::map<std::string, subscription> subscriptions;  // by incarnation
};

// One shared terminal.
struct Service::sharedPTY {
  struct entry {
    std::uint64_t seq = 0;
    FramePtr frame;
    std::size_t cost = 0;
  };

  std::int64_t id = 0;
  std::string incarnation;
  std::string group;
  std::string cwd;
  std::string state = "running";
  std::int64_t cols = 0;
  std::int64_t rows = 0;
  std::int64_t code = 0;
  std::int64_t initialCols = 0;
  std::int64_t initialRows = 0;
  std::uint64_t seq = 0;
  std::deque<entry> history;  // consecutive sequence numbers, oldest first
  std::size_t bytes = 0;
  std::string owner;
  std::string resizeOwner;
  std::uint64_t epoch = 1;
  SystemClock::time_point leaseUntil{};
  std::set<std::string> pending;
  std::map<std::string, Frame> creates;  // by create key
  Frame createRequest;
};

// ---- Link -------------------------------------------------------------------

Link::Link(std::shared_ptr<Service> service, const base::Context& ctx, protocol::Sender send)
    : service_(std::move(service)), send_(std::move(send)), tasks_(ctx) {}

Link::~Link() { Close(); }

std::size_t Link::peers() const {
  std::lock_guard lock(mu_);
  return peers_.size();
}

bool Link::Handle(const protocol::Message& m) {
  if (textMember(m, "type") != kTunnelType) return false;
  const std::string sid = textMember(m, "sid");
  const std::string controller = textMember(m, "controller_id");
  const std::string data = textMember(m, "data");
  if (!validSid(sid) || controller.empty()) return true;
  std::lock_guard lock(mu_);
  if (closed_) return true;
  std::shared_ptr<peer> p;
  if (auto it = peers_.find(sid); it != peers_.end()) {
    p = it->second;
  } else {
    if (peers_.size() >= kMaxPeers) return true;
    p = std::make_shared<peer>(sid, controller, send_, service_->opts_.tunnelNow);
    p->tun->setOnClose([q = p.get()] { q->out.close(); });
    peers_[sid] = p;
    if (Status st = tasks_.start([this, p](const base::Context&) { serve(p); }); !st) {
      peers_.erase(sid);
      base::log().warn("sideband peer not served", {base::errAttr(st.error())});
      return true;
    }
  }
  if (controller != p->source) return true;
  if (!p->tun->feed(data)) {
    [[maybe_unused]] const Status st = p->tun->Close();
  }
  return true;
}

void Link::shutdown() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  for (auto& [sid, p] : peers_) {
    [[maybe_unused]] const Status st = p->tun->Close();
    service_->drop(p);
  }
}

void Link::Close() {
  shutdown();
  tasks_.close();
}

void Link::serve(const std::shared_ptr<peer>& p) {
  const Options& o = service_->opts_;
  auto tls = TLSServer::New(service_->tls_, p->tun);
  bool writing = false;
  if (tls) {
    auto fp = (*tls)->Handshake(o.handshakeLimit);
    if (!fp) {
      base::log().debug("sideband handshake failed", {{"sid", p->sid}, base::errAttr(fp.error())});
    } else if (!service_->admit(p, *fp)) {
      base::log().info("sideband peer not admitted", {{"sid", p->sid}, {"certificate", *fp}});
    } else if (Status st = tasks_.start([this, p, w = &(*tls)->writer()](const base::Context& c) {
                 const Options& opts = service_->opts_;
                 for (;;) {
                   auto f = p->out.take(c);
                   if (!f || p->tun->closed()) break;
                   p->tun->SetWriteDeadline(p->tun->now() + opts.writeLimit);
                   if (Status ws = writeFrame(*w, **f); !ws) break;
                   if ((*f)->Op == "replaced" || (*f)->Op == "revoked") break;
                 }
                 [[maybe_unused]] const Status cs = p->tun->Close();
                 p->writerDone.raise();
               });
               !st) {
      base::log().warn("sideband writer not started", {base::errAttr(st.error())});
    } else {
      writing = true;
      FrameReader reader((*tls)->reader());
      for (;;) {
        p->tun->SetReadDeadline(p->tun->now() + o.readLimit);
        auto f = readFrame(reader);
        if (!f) {
          base::log().debug("sideband peer ended", {{"sid", p->sid}, base::errAttr(f.error())});
          break;
        }
        service_->handle(p, *f);
      }
    }
  }
  [[maybe_unused]] const Status st = p->tun->Close();
  // The writer uses the TLS session: it must be done before the session goes.
  if (writing) p->writerDone.wait(base::Context::background());
  service_->drop(p);
  std::lock_guard lock(mu_);
  if (auto it = peers_.find(p->sid); it != peers_.end() && it->second == p) peers_.erase(it);
}

// ---- Service: construction, admission, the tick ------------------------------

Service::Service(std::string path, Store store, std::shared_ptr<TLSCredentials> tls,
                 pty::Manager& ptys, Options opts)
    : path_(std::move(path)),
      tls_(std::move(tls)),
      ptys_(ptys),
      opts_(std::move(opts)),
      store_(std::move(store)) {}

Service::~Service() = default;

Result<std::shared_ptr<Service>> Service::NewService(const std::string& path,
                                                     std::string_view machineID,
                                                     pty::Manager& ptys, Options opts) {
  CORVANE_ASSIGN_OR_RETURN(Store store, loadStore(path, machineID));
  CORVANE_ASSIGN_OR_RETURN(std::shared_ptr<TLSCredentials> tls,
                           pair(store.ServerCert, store.ServerKey));
  CORVANE_RETURN_IF_ERROR(tls->trustOnly(store.CA));
  return std::shared_ptr<Service>(
      new Service(path, std::move(store), std::move(tls), ptys, std::move(opts)));
}

std::unique_ptr<Link> Service::Attach(const base::Context& ctx, protocol::Sender send) {
  std::unique_ptr<Link> link(new Link(shared_from_this(), ctx, std::move(send)));
  Link* l = link.get();
  const std::chrono::milliseconds every = opts_.tick;
  if (Status st = l->tasks_.start([l, every](const base::Context& c) {
        while (c.sleepFor(every)) l->service_->tick();
        l->shutdown();
      });
      !st) {
    // Without its tick a link would keep silent peers and stale leases.
    base::log().warn("sideband link not started", {base::errAttr(st.error())});
    l->shutdown();
  }
  return link;
}

SystemClock::time_point Service::now() const {
  return opts_.now ? opts_.now() : SystemClock::now();
}

std::string Service::resourceKey(const member& m) { return m.Group + "/" + m.Resource; }

bool Service::admit(const std::shared_ptr<peer>& p, const std::string& fp) {
  std::lock_guard lock(mu_);
  const SystemClock::time_point t = now();
  auto it = store_.Members.find(fp);
  if (it == store_.Members.end() || it->second.Revoked || it->second.expiredAt(t)) return false;
  p->cert = fp;
  p->identity = it->second;
  p->generation = std::to_string(++serial_);
  p->live = true;
  p->lastSeen = t;
  peers_[p->sid] = p;
  if (!p->identity.Invitation) {
    const std::string key = resourceKey(p->identity);
    if (auto a = active_.find(key); a != active_.end() && a->second != p && a->second->live) {
      retire(*a->second, "replaced");
    }
    active_[key] = p;
  }
  Frame w;
  w.Op = "welcome";
  w.Capability = std::string(kProtocol);
  w.Agent = store_.Agent;
  w.Group = p->identity.Group;
  w.Resource = p->identity.Resource;
  w.Generation = p->generation;
  [[maybe_unused]] const bool queued = offer(*p, std::move(w));
  return true;
}

void Service::drop(const std::shared_ptr<peer>& p) {
  std::lock_guard lock(mu_);
  p->live = false;
  if (!p->cert.empty()) {
    if (auto a = active_.find(resourceKey(p->identity)); a != active_.end() && a->second == p) {
      active_.erase(a);
    }
  }
  if (auto it = peers_.find(p->sid); it != peers_.end() && it->second == p) peers_.erase(it);
  releaseLeases(*p);
  p->subscriptions.clear();
}

void Service::tick() {
  std::lock_guard lock(mu_);
  const SystemClock::time_point t = now();
  for (auto& [sid, p] : peers_) {
    if (!p->live) continue;
    if (t - p->lastSeen > kSilence || p->identity.expiredAt(t)) {
      retire(*p, "revoked");
      continue;
    }
    std::vector<std::string> late;
    for (const auto& [inc, sub] : p->subscriptions) {
      if (sub.sent > sub.ack && t - sub.lastAck > kAckTimeout) late.push_back(inc);
    }
    for (const auto& inc : late) gap(*p, inc, "consumer_timeout");
  }
  for (auto& [inc, term] : sessions_) {
    if (!term->owner.empty() && t > term->leaseUntil) {
      takeLease(*term);
      state(*term);
    }
  }
}

// ---- Queuing, retirement, terminal delivery (mu_ held) ----------------------

bool Service::offer(peer& p, FramePtr f) {
  if (p.tun->closed()) return false;
  if (p.out.tryPut(std::move(f))) return true;
  // A peer this far behind is not waited for.
  p.live = false;
  [[maybe_unused]] const Status st = p.tun->Close();
  return false;
}

void Service::retire(peer& p, std::string_view op) {
  p.live = false;
  Frame f;
  f.Op = std::string(op);
  f.Generation = p.generation;
  [[maybe_unused]] const bool queued = offer(p, std::move(f));
  releaseLeases(p);
  p.subscriptions.clear();
}

void Service::releaseLeases(peer& p) {
  for (const auto& [inc, sub] : p.subscriptions) {
    auto it = sessions_.find(inc);
    if (it != sessions_.end() && !it->second->owner.empty() &&
        it->second->owner == p.identity.Resource) {
      takeLease(*it->second);
    }
  }
}

void Service::takeLease(sharedPTY& t) {
  t.owner.clear();
  ++t.epoch;
  t.leaseUntil = {};
}

Frame Service::info(const sharedPTY& t) const {
  Frame f;
  f.Incarnation = t.incarnation;
  f.CWD = t.cwd;
  f.State = t.state;
  f.Cols = t.cols;
  f.Rows = t.rows;
  f.Seq = std::to_string(t.seq);
  f.Epoch = std::to_string(t.epoch);
  f.Owner = t.owner;
  f.ResizeOwner = t.resizeOwner;
  return f;
}

void Service::state(sharedPTY& t) {
  Frame f = info(t);
  f.Op = "state";
  auto shared = std::make_shared<const Frame>(std::move(f));
  for (auto& [key, p] : active_) {
    if (p->live && p->subscriptions.count(t.incarnation) != 0) {
      [[maybe_unused]] const bool queued = offer(*p, shared);
    }
  }
}

void Service::pump(peer& p, sharedPTY& t) {
  if (!p.live) return;
  auto it = p.subscriptions.find(t.incarnation);
  if (it == p.subscriptions.end()) return;
  subscription& sub = it->second;
  if (!t.history.empty() && sub.next < t.history.front().seq) {
    gap(p, t.incarnation, "history_evicted");
    return;
  }
  if (!t.history.empty() && sub.next <= t.history.back().seq) {
    // Sequence numbers in the history are consecutive.
    for (std::size_t i = static_cast<std::size_t>(sub.next - t.history.front().seq);
         i < t.history.size(); ++i) {
      if (sub.sent - sub.ack >= kUnacknowledged) break;
      if (!offer(p, t.history[i].frame)) return;
      sub.sent = t.history[i].seq;
      sub.next = sub.sent + 1;
    }
  }
  if (!sub.barrierSent && t.seq < sub.next) {
    sub.barrier = t.seq;
    sub.barrierSent = true;
    Frame b;
    b.Op = "barrier";
    b.Incarnation = t.incarnation;
    b.Seq = std::to_string(t.seq);
    b.Cols = t.cols;
    b.Rows = t.rows;
    [[maybe_unused]] const bool queued = offer(p, std::move(b));
  }
}

void Service::pumpAll(sharedPTY& t) {
  for (auto& [key, p] : active_) pump(*p, t);
}

void Service::gap(peer& p, const std::string& incarnation, std::string_view reason) {
  p.subscriptions.erase(incarnation);
  if (auto it = sessions_.find(incarnation); it != sessions_.end()) {
    sharedPTY& t = *it->second;
    if (!t.owner.empty() && t.owner == p.identity.Resource) {
      takeLease(t);
      state(t);
    }
  }
  Frame f;
  f.Op = "gap";
  f.Incarnation = incarnation;
  f.Error = std::string(reason);
  [[maybe_unused]] const bool queued = offer(p, std::move(f));
}

void Service::append(sharedPTY& t, Frame f, std::size_t cost) {
  ++t.seq;
  f.Seq = std::to_string(t.seq);
  t.history.push_back({t.seq, std::make_shared<const Frame>(std::move(f)), cost});
  t.bytes += cost;
  while (t.bytes > kHistoryCost || t.history.size() > kHistoryFrames) {
    t.bytes -= t.history.front().cost;
    t.history.pop_front();
  }
}

void Service::output(const std::string& incarnation, std::string_view kind, base::Bytes data,
                     std::int64_t code) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(incarnation);
  if (it == sessions_.end() || it->second->state != "running") return;
  sharedPTY& t = *it->second;
  for (std::size_t off = 0; off < data.size(); off += kMaxChunk) {
    const std::size_t n = std::min(kMaxChunk, data.size() - off);
    Frame f;
    f.Op = "output";
    f.Incarnation = incarnation;
    f.Data = base::base64Encode(std::span<const std::uint8_t>(data).subspan(off, n));
    const std::size_t cost = f.Data.size() + kFrameCost;
    append(t, std::move(f), cost);
  }
  if (kind == "exit") {
    t.state = "exited";
    t.code = code;
    takeLease(t);
    Frame f;
    f.Op = "exit";
    f.Incarnation = incarnation;
    f.Code = code;
    append(t, std::move(f), kFrameCost);
  }
  pumpAll(t);
}

bool Service::ready(const peer& p, const sharedPTY& t) const {
  auto it = p.subscriptions.find(t.incarnation);
  return it != p.subscriptions.end() && it->second.ready;
}

// ---- Requests ------------------------------------------------------------------

void Service::handle(const std::shared_ptr<peer>& pp, const Frame& f) {
  std::lock_guard lock(mu_);
  peer& p = *pp;
  if (!p.live) return;
  Frame r;
  r.Op = "result";
  r.ID = f.ID;
  r.Action = f.Op;
  r.Incarnation = f.Incarnation;
  const SystemClock::time_point t = now();
  auto answer = [&] { [[maybe_unused]] const bool queued = offer(p, std::move(r)); };
  if (!validName(f.ID) || f.Generation != p.generation) {
    r.Error = "stale_generation";
    return answer();
  }
  if (expired(f, t)) {
    r.Error = "deadline";
    return answer();
  }
  auto it = store_.Members.find(p.cert);
  if (it == store_.Members.end() || it->second.Revoked || it->second.expiredAt(t)) {
    retire(p, "revoked");
    return;
  }
  p.lastSeen = t;
  const member& m = it->second;
  if (m.Invitation) {
    if (f.Op != "enroll") {
      r.Error = "enrollment_required";
      return answer();
    }
    return enroll(p, r);
  }
  if (f.Op == "ping") {
    ping(p);
    return answer();
  }
  if (f.Op == "list") {
    list(p, r);
    return answer();
  }
  if (f.Op == "create") {
    if (!m.Admin) {
      r.Error = "forbidden";
    } else if (!create(p, f, r)) {
      return;
    }
    return answer();
  }
  if (f.Op == "invite") {
    invite(p, f, r);
    return answer();
  }
  if (f.Op == "revoke") {
    revoke(p, f, r);
    return answer();
  }
  auto s = sessions_.find(f.Incarnation);
  if (s == sessions_.end() || s->second->group != m.Group) {
    r.Error = "incarnation_lost";
    return answer();
  }
  sharedPTY& term = *s->second;
  if (f.Op == "join") {
    return join(p, term, f, r);
  } else if (f.Op == "ack" || f.Op == "sync") {
    ackOrSync(p, term, f, r);
  } else if (f.Op == "leave") {
    leave(p, term, r);
  } else if (f.Op == "close") {
    if (!m.Admin) {
      r.Error = "forbidden";
    } else {
      closeTerminal(p, term, r);
    }
  } else if (f.Op == "input") {
    input(pp, term, f, r);
  } else if (f.Op == "resize") {
    resize(p, term, f, r);
  } else if (f.Op == "lease_request") {
    leaseRequest(p, term, r);
  } else if (f.Op == "lease_release") {
    leaseRelease(p, term, r);
  } else if (f.Op == "lease_grant" || f.Op == "lease_deny") {
    if (!m.Admin && term.owner != m.Resource) {
      r.Error = "forbidden";
    } else {
      leaseAnswer(p, term, f, r);
    }
  } else if (f.Op == "resize_grant") {
    if (!m.Admin) {
      r.Error = "forbidden";
    } else {
      resizeGrant(p, term, f, r);
    }
  } else {
    r.Error = "unsupported_operation";
  }
  answer();
}

void Service::list(const peer& p, Frame& r) {
  for (const auto& [inc, t] : sessions_) {
    if (t->group == p.identity.Group) r.Sessions.push_back(info(*t));
  }
}

void Service::enroll(peer& p, Frame& r) {
  const SystemClock::time_point t = now();
  // The invitation is used up whatever follows.
  store_.Members[p.cert].Revoked = true;
  auto cred = store_.issue(p.identity.Group, p.identity.Resource, false, false, oneYearFrom(t));
  if (!cred) {
    r.Error = "credential_error";
    [[maybe_unused]] const bool queued = offer(p, std::move(r));
    return;
  }
  if (Status st = WritePrivate(path_, store_); !st) {
    base::log().warn("resource store not written", {base::errAttr(st.error())});
    store_.Members[fingerprint(cred->Certificate)].Revoked = true;
    r.Error = "persistence_error";
    [[maybe_unused]] const bool queued = offer(p, std::move(r));
    return;
  }
  r.Credential = std::move(*cred);
  [[maybe_unused]] const bool queued = offer(p, std::move(r));
  // The controller comes back with its new certificate.
  p.live = false;
}

void Service::invite(const peer& p, const Frame& f, Frame& r) {
  if (!p.identity.Admin) {
    r.Error = "forbidden";
    return;
  }
  const SystemClock::time_point t = now();
  if (store_.Members.size() >= kMaxMembers) {
    r.Error = "credential_limit";
    return;
  }
  for (const auto& [fp, m] : store_.Members) {
    if (m.Group == p.identity.Group && m.Resource == f.Target && !m.Revoked && !m.expiredAt(t)) {
      r.Error = "resource_exists";
      return;
    }
  }
  auto cred = store_.issue(p.identity.Group, f.Target, false, true, t + kInvitationLifetime);
  if (!cred) {
    r.Error = "invalid_identity";
    return;
  }
  if (Status st = WritePrivate(path_, store_); !st) {
    base::log().warn("resource store not written", {base::errAttr(st.error())});
    store_.Members[fingerprint(cred->Certificate)].Revoked = true;
    r.Error = "persistence_error";
    return;
  }
  r.Credential = std::move(*cred);
}

void Service::revoke(const peer& p, const Frame& f, Frame& r) {
  if (!p.identity.Admin || f.Target == p.identity.Resource) {
    r.Error = "forbidden";
    return;
  }
  for (auto& [fp, m] : store_.Members) {
    if (m.Group == p.identity.Group && m.Resource == f.Target) m.Revoked = true;
  }
  const Status written = WritePrivate(path_, store_);
  for (auto& [sid, q] : peers_) {
    if (q->live && q->identity.Group == p.identity.Group && q->identity.Resource == f.Target) {
      retire(*q, "revoked");
    }
  }
  if (!written) {
    base::log().warn("resource store not written", {base::errAttr(written.error())});
    r.Error = "persistence_error";
  }
}

bool Service::create(peer& p, const Frame& f, Frame& r) {
  const std::string key = p.identity.Group + "/" + p.identity.Resource + "/" + f.ID;
  for (const auto& [inc, t] : sessions_) {
    auto c = t->creates.find(key);
    if (c == t->creates.end()) continue;
    const Frame& req = t->createRequest;
    if (req.CWD == f.CWD && req.Cols == f.Cols && req.Rows == f.Rows) {
      // The same request again: the same answer, the same terminal.
      [[maybe_unused]] const bool queued = offer(p, c->second);
      return false;
    }
    r.Error = "request_conflict";
    return true;
  }
  if (sessions_.size() >= kMaxTerminals) {
    r.Error = "session_directory_limit";
    return true;
  }
  if (f.Cols < 1 || f.Cols > pty::kMaxSide || f.Rows < 1 || f.Rows > pty::kMaxSide) {
    r.Error = "invalid_size";
    return true;
  }
  const std::string inc = randomID();
  auto created = ptys_.CreateProtected(
      f.CWD, f.Cols, f.Rows,
      [self = weak_from_this(), inc](std::string_view kind, base::Bytes data, std::int64_t code) {
        if (auto s = self.lock()) s->output(inc, kind, std::move(data), code);
      });
  if (!created) {
    r.Error = created.error().text();
    return true;
  }
  auto t = std::make_unique<sharedPTY>();
  t->id = created->number;
  t->incarnation = inc;
  t->group = p.identity.Group;
  t->cwd = created->cwd;
  t->cols = t->initialCols = f.Cols;
  t->rows = t->initialRows = f.Rows;
  Frame res = info(*t);
  res.Op = "result";
  res.ID = f.ID;
  res.Action = "create";
  t->creates[key] = res;
  t->createRequest = f;
  sessions_[inc] = std::move(t);
  r = std::move(res);
  return true;
}

void Service::closeTerminal(const peer&, sharedPTY& t, Frame& r) {
  if (Status st = ptys_.ProtectedClose(t.id); !st) r.Error = st.error().text();
}

void Service::join(peer& p, sharedPTY& t, const Frame& f, Frame& r) {
  auto cursor = counter(f.Cursor);
  if (!cursor || *cursor > t.seq) {
    r.Error = "invalid_cursor";
  } else if (!t.history.empty() && *cursor + 1 < t.history.front().seq) {
    r.Error = "history_gap";
  } else if (p.subscriptions.count(t.incarnation) != 0) {
    r.Error = "already_joined";
  }
  if (!r.Error.empty()) {
    [[maybe_unused]] const bool queued = offer(p, std::move(r));
    return;
  }
  subscription sub;
  sub.next = *cursor + 1;
  sub.ack = sub.sent = *cursor;
  sub.lastAck = now();
  p.subscriptions[t.incarnation] = sub;
  Frame res = info(t);
  res.Op = "result";
  res.ID = f.ID;
  res.Action = "join";
  res.Cursor = f.Cursor;
  if (*cursor == 0) {
    res.Cols = t.initialCols;
    res.Rows = t.initialRows;
  }
  if (!offer(p, std::move(res))) return;
  pump(p, t);
}

void Service::ackOrSync(peer& p, sharedPTY& t, const Frame& f, Frame& r) {
  auto it = p.subscriptions.find(t.incarnation);
  if (it == p.subscriptions.end()) {
    r.Error = "not_joined";
    return;
  }
  subscription& sub = it->second;
  auto cursor = counter(f.Cursor);
  if (!cursor || *cursor < sub.ack || *cursor > sub.sent) {
    r.Error = "invalid_cursor";
    return;
  }
  const bool sync = f.Op == "sync";
  if (sync && (!sub.barrierSent || *cursor < sub.barrier)) {
    r.Error = "barrier_required";
    return;
  }
  sub.ack = *cursor;
  sub.lastAck = now();
  if (sync) sub.ready = true;
  pump(p, t);
}

void Service::leave(peer& p, sharedPTY& t, Frame&) {
  p.subscriptions.erase(t.incarnation);
  t.pending.erase(p.identity.Resource);
  if (!t.owner.empty() && t.owner == p.identity.Resource) {
    takeLease(t);
    state(t);
  }
}

void Service::ping(const peer& p) {
  const SystemClock::time_point t = now();
  for (auto& [inc, term] : sessions_) {
    if (term->group == p.identity.Group && !term->owner.empty() &&
        term->owner == p.identity.Resource) {
      term->leaseUntil = t + kLease;
    }
  }
}

bool Service::leaseValid(const peer& p, const sharedPTY& t, const Frame& f) const {
  auto epoch = counter(f.Epoch);
  return epoch && *epoch == t.epoch && !t.owner.empty() && t.owner == p.identity.Resource &&
         now() <= t.leaseUntil;
}

void Service::leaseRequest(peer& p, sharedPTY& t, Frame& r) {
  if (!ready(p, t) || t.state != "running") {
    r.Error = "not_synchronized";
    return;
  }
  const SystemClock::time_point n = now();
  const std::string& res = p.identity.Resource;
  if (t.owner.empty() || n > t.leaseUntil) {
    ++t.epoch;
    t.owner = res;
    t.leaseUntil = n + kLease;
  } else if (t.owner != res) {
    t.pending.insert(res);
    r.State = "pending";
  }
  state(t);
  r.Epoch = std::to_string(t.epoch);
  r.Owner = t.owner;
}

void Service::leaseRelease(const peer& p, sharedPTY& t, Frame& r) {
  if (t.owner.empty() || t.owner != p.identity.Resource) {
    r.Error = "not_writer";
    return;
  }
  takeLease(t);
  state(t);
}

void Service::leaseAnswer(const peer& p, sharedPTY& t, const Frame& f, Frame& r) {
  if (t.pending.erase(f.Target) == 0) {
    r.Error = "no_request";
    return;
  }
  if (f.Op == "lease_grant") {
    auto a = active_.find(p.identity.Group + "/" + f.Target);
    if (a == active_.end() || !a->second->live || !ready(*a->second, t)) {
      r.Error = "target_not_synchronized";
      return;
    }
    ++t.epoch;
    t.owner = f.Target;
    t.leaseUntil = now() + kLease;
  }
  state(t);
}

void Service::resizeGrant(const peer&, sharedPTY& t, const Frame& f, Frame&) {
  t.resizeOwner = f.Target;
  state(t);
}

void Service::input(const std::shared_ptr<peer>& pp, sharedPTY& t, const Frame& f, Frame& r) {
  peer& p = *pp;
  if (!ready(p, t) || t.state != "running") {
    r.Error = "not_synchronized";
    return;
  }
  if (!leaseValid(p, t, f)) {
    r.Error = "stale_lease";
    return;
  }
  auto data = decodeBase64(f.Data);
  if (!data || data->empty() || data->size() > kMaxChunk) {
    r.Error = "invalid_input";
    return;
  }
  // Asked by the terminal's input writer before each write: the input goes
  // out only while the lease that accepted it still holds.
  const std::uint64_t epoch = t.epoch;
  const std::uint64_t deadline = counter(f.Deadline).value_or(0);
  auto valid = [self = weak_from_this(), wp = std::weak_ptr<peer>(pp), gen = p.generation,
                inc = t.incarnation, epoch, deadline]() {
    auto s = self.lock();
    auto q = wp.lock();
    if (!s || !q) return false;
    std::lock_guard lock(s->mu_);
    auto it = s->sessions_.find(inc);
    if (!q->live || q->generation != gen || it == s->sessions_.end()) return false;
    const sharedPTY& term = *it->second;
    const SystemClock::time_point n = s->now();
    const std::int64_t ms = unixMillis(n);
    return s->ready(*q, term) && term.owner == q->identity.Resource && term.epoch == epoch &&
           n <= term.leaseUntil && ms >= 0 && static_cast<std::uint64_t>(ms) <= deadline;
  };
  if (Status st = ptys_.ProtectedInput(t.id, std::move(*data), valid); !st) {
    r.Error = st.error().text();
  }
}

void Service::resize(peer& p, sharedPTY& t, const Frame& f, Frame& r) {
  if (!ready(p, t) || t.state != "running") {
    r.Error = "not_synchronized";
    return;
  }
  if (!leaseValid(p, t, f)) {
    r.Error = "stale_lease";
    return;
  }
  if (t.resizeOwner.empty() || t.resizeOwner != p.identity.Resource) {
    r.Error = "resize_forbidden";
    return;
  }
  if (Status st = ptys_.ProtectedResize(t.id, f.Cols, f.Rows); !st) {
    r.Error = st.error().text();
    return;
  }
  t.cols = f.Cols;
  t.rows = f.Rows;
  Frame g;
  g.Op = "grid";
  g.Incarnation = t.incarnation;
  g.Cols = f.Cols;
  g.Rows = f.Rows;
  append(t, std::move(g), kFrameCost);
  pumpAll(t);
  state(t);
}

}  // namespace corvane::resourcesideband
