#include "agent/agent.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "agent/control_io.h"
#include "backoff/backoff.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/tasks.h"
#include "base/timestamp.h"
#include "base/user.h"
#include "buildinfo/buildinfo.h"
#include "datastream/manager.h"
#include "dirservice/service.h"
#include "dirsync/service.h"
#include "exec/service.h"
#include "file/service.h"
#include "ipc/broker.h"
#include "pty/manager.h"
#include "resourcesideband/service.h"

namespace corvane::agent {

namespace json = base::json;
using base::Error;
using base::Status;
using protocol::Message;
using protocol::member;
using protocol::textMember;
using SteadyClock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

namespace {

// Plain terminal commands that the sideband mode refuses: its terminals are
// reached only through the sideband.
constexpr std::string_view kSidebandRefused[] = {"EXEC", "INPUT", "RESIZE", "CLOSE_PTY",
                                                 "CREATE_PTY"};

// The relay's stop orders, carried as "error" messages.
constexpr std::string_view kStopTexts[] = {"replaced_by_new_agent", "kicked_by_admin",
                                           "version_mismatch"};

std::int64_t unixMillis(SystemClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The pairing code stays out of the log: it is a credential. Its last two
// characters are enough to tell codes apart; the whole code is in the
// owner-only configuration file.
std::string maskedCode(std::string_view code) {
  if (code.size() <= 2) return std::string(code.size(), '*');
  return std::string(code.size() - 2, '*') + std::string(code.substr(code.size() - 2));
}

// A duration as the log shows it: "1.934s".
std::string seconds(std::chrono::nanoseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3fs", std::chrono::duration<double>(d).count());
  return buf;
}

}  // namespace

// One connection attempt: the client and the services built around it.
// Later services add their member here, their place in once()'s build and
// shutdown order, and their stage in dispatch().
struct Runner::Attempt {
  std::shared_ptr<transport::Client> client;
  protocol::Sender send;
  std::unique_ptr<ControlIO> io;
  std::shared_ptr<dirservice::Service> dir;  // runs on io's worker
  std::shared_ptr<exec::Service> exec;
  std::shared_ptr<file::Service> files;
  std::shared_ptr<dirsync::Service> sync;
  std::shared_ptr<datastream::Manager> streams;  // the client's data handler
  std::unique_ptr<resourcesideband::Link> link;  // in sideband mode
  latency::Tracker tracker;
  bool connected = false;  // the relay sent a pairing code
};

Runner::Runner(config::Config cfg, std::string configPath, Options opts)
    : cfg_(std::move(cfg)), configPath_(std::move(configPath)), opts_(std::move(opts)) {
  if (!opts_.delay) opts_.delay = [](std::int64_t attempt) { return backoff::Delay(attempt); };
  if (auto home = base::userHomeDir(); home) home_ = *home;
}

Runner::~Runner() = default;

Status Runner::Run(const base::Context& ctx) {
  if (!cfg_.ResourceStore.empty() &&
      (cfg_.AllowExec || cfg_.AllowDelete || !cfg_.FileRoots.empty())) {
    return Error("resource-store requires a dedicated Agent with legacy Exec/File/Sync disabled");
  }
  sampler_ = std::make_unique<metrics::Sampler>(metrics::New(home_, cfg_.Name));
  if (opts_.tuneSampler) opts_.tuneSampler(*sampler_);

  base::log().info("corvane-agent starting", {{"version", buildinfo::kVersion},
                                              {"sha256", buildinfo::SelfSHA256()},
                                              {"revision", buildinfo::Revision()},
                                              {"dirty", buildinfo::Dirty()},
                                              {"machine_id", cfg_.MachineID}});

  broker_ = ipc::Broker::NewBroker(cfg_.IPCPath.empty() ? ipc::DefaultPath() : cfg_.IPCPath,
                                   opts_.broker);
  CORVANE_RETURN_IF_ERROR(broker_->Start());
  base::log().info("local IPC ready", {{"path", broker_->Path()}});

  std::int64_t attempt = 0;
  while (!ctx.done()) {
    OnceResult r = once(ctx);
    if (r.stop) {
      [[maybe_unused]] const Status closed = broker_->Close();
      return r.err;
    }
    if (r.err) base::log().warn("connection ended", {base::errAttr(r.err)});
    attempt = r.connected ? 1 : attempt + 1;
    const std::chrono::nanoseconds delay = opts_.delay(attempt);
    base::log().info("reconnecting",
                     {{"attempt", static_cast<long long>(attempt)},
                      {"delay", seconds(delay)}});
    if (opts_.onDelay) opts_.onDelay(attempt, delay);
    backoff::Wait(ctx, delay);
  }
  if (ptys_) ptys_->Close();
  [[maybe_unused]] const Status closed = broker_->Close();
  return base::ok();
}

Runner::OnceResult Runner::once(const base::Context& ctx) {
  OnceResult result;
  auto dialed = transport::Client::Dial(
      ctx, transport::DialOptions{cfg_.Server, cfg_.Insecure, cfg_.CAFile, cfg_.CertFingerprint},
      opts_.transport);
  if (!dialed) {
    result.err = dialed.error();
    return result;
  }
  Attempt a;
  a.client = std::move(*dialed);

  // The watcher closes the client when the run is cancelled, which makes the
  // receive loop below fail at once.
  base::TaskGroup watcher(ctx);
  if (Status st = watcher.start([&a, ctx](const base::Context& attemptCtx) {
        attemptCtx.waitUntilDone(std::nullopt);
        if (ctx.done()) a.client->Close();
      });
      !st) {
    a.client->Close();
    result.err = st.error();
    return result;
  }

  a.send = [client = a.client](const Message& m) { return client->Send(m); };
  const base::Context ioCtx = ctx.withCancel();
  a.io = std::make_unique<ControlIO>(ioCtx, opts_.controlQueue);
  a.dir = dirservice::Service::New(a.send, home_);
  broker_->SetSender(a.send);
  a.exec = exec::Service::New(a.send, cfg_.AllowExec, exec::kLimit, exec::kMaxOutput);
  a.exec->SetEndpointID(cfg_.MachineID);
  a.files = file::Service::New(a.send, cfg_.FileRoots, cfg_.MaxFile, home_);
  a.sync = dirsync::Service::New(a.send, cfg_.FileRoots, cfg_.AllowDelete, home_);
  // A pushed file waits for the directory blocks of its sync received
  // before it.
  a.files->SetDirectoryBarrier([sync = std::weak_ptr<dirsync::Service>(a.sync)]()
                                   -> std::optional<base::Completion> {
    auto s = sync.lock();
    if (!s) return std::nullopt;
    return s->PendingDirectoryWork();
  });
  // The manager reaches the client and the service without owning them: the
  // client owns the manager through its data handler.
  a.streams = std::make_shared<datastream::Manager>(
      [client = std::weak_ptr<transport::Client>(a.client)](const base::Context& c)
          -> base::Result<datastream::StreamPtr> {
        auto cl = client.lock();
        if (!cl) return Error(base::kClosed);
        return cl->OpenStream(c);
      },
      [files = std::weak_ptr<file::Service>(a.files)](const protocol::CVDSHeader& h,
                                                      datastream::ExactReader& r) -> Status {
        auto f = files.lock();
        if (!f) return Error("unknown request");
        return f->Receive(h, r);
      },
      static_cast<std::uint64_t>(std::max<std::int64_t>(cfg_.MaxFile, 0)));
  a.files->SetDataStreams(a.streams);
  // Local tools' copies run on this connection's file service; a copy that
  // starts after the attempt has let go of it finds the connection gone.
  broker_->SetFileHandler([files = std::weak_ptr<file::Service>(a.files)](
                              const base::Context& c, const std::string& id, Message request,
                              const ipc::FileProgress& progress) -> Message {
    auto f = files.lock();
    if (!f) {
      return Message{{"type", "file_error"},
                     {"request_id", id},
                     {"code", "connection_lost"},
                     {"message", "connection closed"}};
    }
    return f->StartLocal(c, id, std::move(request), progress);
  });
  // The sync service's requester moves its files through this connection's
  // file service, and local tools' syncs run on this connection.
  a.sync->SetFiles([files = std::weak_ptr<file::Service>(a.files)](
                       const base::Context& c, const std::string& id, Message request) -> Message {
    auto f = files.lock();
    if (!f) {
      return Message{{"type", "file_error"}, {"request_id", id}, {"code", "connection_lost"}};
    }
    return f->StartLocal(c, id, std::move(request), nullptr);
  });
  broker_->SetSyncHandler(
      [sync = std::weak_ptr<dirsync::Service>(a.sync)](
          const base::Context& c, const std::string& id, Message request,
          const ipc::SyncProgress& progress) -> Message {
        auto s = sync.lock();
        if (!s) {
          return Message{{"type", "sync_error"},
                         {"request_id", id},
                         {"code", "connection_lost"},
                         {"message", "connection closed"}};
        }
        return s->RunLocal(c, id, request, progress);
      },
      [sync = std::weak_ptr<dirsync::Service>(a.sync)](const std::string& id) {
        if (auto s = sync.lock()) s->CancelLocal(id);
      });
  a.client->SetDataHandler([streams = a.streams](transport::StreamPtr s,
                                                 std::array<std::uint8_t, 4> prefix) {
    streams->Incoming(s, prefix);
  });
  // Terminals keep running across reconnects; only their sender changes.
  if (!ptys_) {
    constexpr std::size_t kMaxTerminals = 8;
    ptys_ = std::make_unique<pty::Manager>(a.send, kMaxTerminals);
  } else {
    ptys_->UpdateSender(a.send);
  }
  if (!cfg_.ResourceStore.empty() && !shared_) {
    auto svc = resourcesideband::Service::NewService(cfg_.ResourceStore, cfg_.MachineID, *ptys_);
    if (!svc) {
      // An operator who asked for locked-down shared terminals never gets
      // the agent without them.
      result.stop = true;
      result.err = svc.error();
    } else {
      shared_ = std::move(*svc);
    }
  }
  if (shared_) a.link = shared_->Attach(ioCtx, a.send);

  base::TaskGroup heartbeat(ctx);
  Status started = result.stop ? Status(result.err) : a.send(hello(sampler_->Sample()));
  if (started) {
    started = heartbeat.start([this, &a](const base::Context& hbCtx) {
      if (Status hb = heartbeatLoop(hbCtx, a); !hb) {
        base::log().debug("heartbeat failed; closing stale connection", {base::errAttr(hb.error())});
        a.client->Close();
      }
    });
  }
  if (result.stop) {
    // The sideband service could not be made: nothing was offered.
  } else if (!started) {
    result.err = started.error();
  } else {
    for (;;) {
      auto m = a.client->Receive();
      if (!m) {
        result.err = m.error();
        break;
      }
      if (dispatch(a, *m) == Dispatch::kStop) {
        result.stop = true;
        break;
      }
    }
  }
  result.connected = a.connected;

  // Shutdown, in this order.
  heartbeat.close();
  if (a.link) a.link->Close();
  a.files->Close();
  a.streams->Close();
  a.sync->Close();
  // Stops every command of the connection and waits for each to end.
  a.exec->Close();
  broker_->Offline();
  ioCtx.cancel();
  a.io.reset();
  watcher.close();
  a.client->Close();
  return result;
}

Runner::Dispatch Runner::dispatch(Attempt& a, const Message& m) {
  const std::string type = textMember(m, "type");

  // 1: a pairing code.
  if (type == "code") {
    if (const auto* v = member(m, "code"); v != nullptr && v->asString() != nullptr) {
      if (Status st = recordPairingCode(*v->asString(), SystemClock::now()); !st) {
        base::log().warn("persist pairing code", {base::errAttr(st.error())});
      }
      a.connected = true;
    }
    return Dispatch::kContinue;
  }
  // 2 and 3: stop orders.
  if (type == "error") {
    const std::string msg = textMember(m, "msg");
    for (std::string_view stop : kStopTexts) {
      if (msg == stop) return Dispatch::kStop;
    }
  }
  if (type == "KICK") return Dispatch::kStop;
  // 4: the long system description, off the receive loop.
  if (type == "payload_req") {
    const json::Value* k = member(m, "k");
    if (k != nullptr && k->asString() != nullptr && metrics::IsSysRequest(*k->asString())) {
      const bool queued = a.io->submit([this, send = a.send] {
        Message res{{"type", "payload_res"}, {"k", "sys"}, {"d", sampler_->Detail()}};
        [[maybe_unused]] const Status st = send(res);
      });
      if (!queued) {
        Message busy{{"type", "payload_res"}, {"k", "sys"}, {"d", R"({"error":"busy"})"}};
        [[maybe_unused]] const Status st = a.send(busy);
      }
    }
    return Dispatch::kContinue;
  }
  // 5 and 6: the shared-resource sideband.
  if (a.link) {
    if (a.link->Handle(m)) return Dispatch::kContinue;
    for (std::string_view refused : kSidebandRefused) {
      if (type != refused) continue;
      const json::Value* id = member(m, "pty_id");
      Message err{{"type", "PTY_ERROR"},
                  {"pty_id", id != nullptr ? *id : json::Value()},
                  {"reason", "controller_resource_authentication_required"}};
      [[maybe_unused]] const Status st = a.send(err);
      return Dispatch::kContinue;
    }
  }
  // 7: requests relayed for local tools.
  if (broker_->HandleRemote(m)) return Dispatch::kContinue;
  // 8: directory browsing, off the receive loop.
  if (type == "fs_op") {
    const bool queued = a.io->submit([dir = a.dir, m] { dir->Handle(m); });
    if (!queued) {
      const json::Value* op = member(m, "op");
      const json::Value* path = member(m, "path");
      Message busy{{"type", "fs_result"},
                   {"op", op != nullptr ? *op : json::Value()},
                   {"path", path != nullptr ? *path : json::Value()},
                   {"success", false},
                   {"error", "busy"}};
      [[maybe_unused]] const Status st = a.send(busy);
    }
    return Dispatch::kContinue;
  }
  // 9: file transfers.
  if (a.files->Handle(m)) return Dispatch::kContinue;
  // 10: directory synchronisation.
  if (a.sync->Handle(m)) return Dispatch::kContinue;
  // 11: terminals.
  if (ptys_ && ptys_->Handle(m)) return Dispatch::kContinue;
  // 12: command execution.
  if (a.exec->Handle(m)) return Dispatch::kContinue;
  // 13: a heartbeat answer.
  if (type == "latency_pong") {
    if (const auto ms = messageMillis(member(m, "ts")); ms) {
      if (const auto rtt = a.tracker.Complete(std::to_string(*ms), SteadyClock::now()); rtt) {
        base::log().debug("heartbeat pong", {{"rtt_ms", static_cast<long long>(*rtt)}});
      }
    }
    return Dispatch::kContinue;
  }
  // 14: an end-to-end probe.
  if (type == "e2e_ping") {
    if (auto reply = probeReply(m, a.tracker.Snapshot(SteadyClock::now())); reply) {
      [[maybe_unused]] const Status st = a.send(*reply);
    }
  }
  return Dispatch::kContinue;
}

Status Runner::recordPairingCode(std::string code, SystemClock::time_point now) {
  // Kept even when saving fails, so a later "hello" of this run offers it.
  cfg_.PairingCode = std::move(code);
  cfg_.CodeIssuedAt = base::Timestamp::fromTimePoint(now);
  CORVANE_RETURN_IF_ERROR(cfg_.Save(configPath_));
  base::log().info("pairing code ready",
                   {{"code", maskedCode(cfg_.PairingCode)}, {"config", configPath_}});
  return base::ok();
}

Message Runner::hello(const metrics::SampleResult& sample) const {
  json::Array caps{"pty", "proxy", "exec.v1", "data-stream.v1", "file.v1", "sync.v1"};
  if (shared_) caps.emplace_back(std::string(resourcesideband::kProtocol));
  Message m{
      {"type", "hello"},
      {"proto_ver", std::string(kProtoVersion)},
      {"app_ver", std::string(buildinfo::kVersion)},
      {"home_dir", home_},
      {"os", std::string(buildinfo::kOS)},
      {"machine_id", cfg_.MachineID},
      {"owner", cfg_.Owner},
      {"payload", sample.payload.toValue()},
      {"capabilities", std::move(caps)},
  };
  if (std::string code = cfg_.ValidCode(SystemClock::now()); !code.empty()) {
    m["code"] = std::move(code);
  }
  return m;
}

Status Runner::heartbeatLoop(const base::Context& ctx, Attempt& a) {
  std::int64_t previous = 0;
  std::chrono::milliseconds wait = opts_.heartbeatFirst;
  for (;;) {
    if (!ctx.sleepFor(wait)) return base::ok();
    const metrics::SampleResult sample = sampler_->Sample();
    // Strictly increasing, so each ping has its own key even within one
    // millisecond.
    const std::int64_t ts = std::max(unixMillis(SystemClock::now()), previous + 1);
    previous = ts;
    [[maybe_unused]] const bool tracked = a.tracker.Begin(std::to_string(ts), SteadyClock::now());
    CORVANE_RETURN_IF_ERROR(a.send(heartbeatMessage(sample, ts)));
    // Whatever the last transfers freed goes back to the system, so that
    // an agent at rest stays small.
    base::releaseFreeMemory();
    wait = opts_.heartbeatInterval;
  }
}

Message heartbeatMessage(const metrics::SampleResult& sample, std::int64_t ts) {
  return Message{{"type", "latency_ping"},
                 {"ts", ts},
                 {"cpu", sample.cpu},
                 {"mem", sample.mem},
                 {"payload", sample.payload.toValue()}};
}

std::optional<std::int64_t> messageMillis(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  return value->asInt64();
}

std::optional<Message> probeReply(const Message& request, const latency::SnapshotResult& snap) {
  const std::string probeId = textMember(request, "probe_id");
  if (probeId.empty()) {
    Message echo = request;
    echo["type"] = "e2e_pong";
    return echo;
  }
  if (!base::Uuid::parse(probeId)) return std::nullopt;
  Message reply{{"type", "e2e_pong"},
                {"probe_id", probeId},
                {"rtt_ver", 1},
                {"agent_rtt_status", snap.status}};
  if (const auto ts = messageMillis(member(request, "ts")); ts) reply["ts"] = *ts;
  if (snap.status == latency::kStatusOK && snap.ms && snap.ageMs) {
    reply["agent_rtt_ms"] = *snap.ms;
    reply["agent_rtt_age_ms"] = *snap.ageMs;
  }
  return reply;
}

}  // namespace corvane::agent
