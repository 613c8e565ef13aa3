// Directory synchronisation without the network: walking a tree of 200000
// entries into a manifest (with and without content digests), and comparing
// two such manifests.
//
// The tree (200 directories of 999 files of 100 bytes) is made once in
// CORVANE_BENCH_DIR, or "file-bench" below the working directory (keep it
// off tmpfs), and reused; the walks after the first read it from the page
// cache, as `rsync -an` does in bench/compare-rsync.sh.
//
// Counters: entries per second; manifest_MiB, the heap the manifest holds
// (allocated bytes before and after the walk, the manifest kept); peak_MiB,
// the process's peak resident set during the benchmark. Target: a
// 200000-entry manifest in under 64 MiB.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "dirsync/compare.h"
#include "dirsync/match.h"
#include "dirsync/walk.h"
#include "proc.h"

namespace {

using corvane::benchsupport::resetPeak;
using corvane::benchsupport::statusField;

namespace fs = std::filesystem;
namespace dirsync = corvane::dirsync;

constexpr int kDirs = 200;
constexpr int kFilesPerDir = 999;  // with the directories: 200000 entries

fs::path benchDir() { return corvane::benchsupport::scratchDir("file-bench"); }

// The tree, made once.
fs::path tree() {
  const fs::path root = benchDir() / "sync-tree-200000";
  const fs::path done = benchDir() / "sync-tree-200000.done";
  if (fs::exists(done)) return root;
  fs::remove_all(root);
  const std::string content(100, 'x');
  for (int d = 0; d < kDirs; ++d) {
    const fs::path dir = root / ("dir-" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerDir; ++f) {
      std::ofstream(dir / ("file-" + std::to_string(f) + ".txt"), std::ios::binary) << content;
    }
  }
  std::ofstream(done) << "ok";
  return root;
}

double statusMiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return 0;
}

// Bytes in use from the heap and in blocks the allocator mapped on their own.
double heapMiB() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd) / (1024.0 * 1024.0);
}

dirsync::Manifest walkOrDie(const fs::path& root, bool digests, benchmark::State& state) {
  auto m = dirsync::Walk(dirsync::Tree{{}, root.string(), false}, dirsync::Matcher(), digests,
                         dirsync::kMaxEntries);
  if (!m) {
    state.SkipWithError(m.error().text().c_str());
    return {};
  }
  return std::move(*m);
}

void BM_Walk(benchmark::State& state) {
  const fs::path root = tree();
  const bool digests = state.range(0) != 0;
  resetPeak();
  double manifestMiB = 0;
  for (auto _ : state) {
    const double before = heapMiB();
    dirsync::Manifest m = walkOrDie(root, digests, state);
    manifestMiB = heapMiB() - before;
    if (m.Entries.size() != dirsync::kMaxEntries) {
      state.SkipWithError("unexpected entry count");
      break;
    }
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(dirsync::kMaxEntries));
  state.counters["manifest_MiB"] = manifestMiB;
  state.counters["peak_MiB"] = statusMiB("VmHWM");
}
BENCHMARK(BM_Walk)->Arg(0)->Arg(1)->ArgName("digests")->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Compare(benchmark::State& state) {
  const fs::path root = tree();
  const dirsync::Manifest source = walkOrDie(root, false, state);
  // The destination: every tenth file changed, every hundredth missing, and
  // as many files there that the source lacks.
  dirsync::Manifest destination = source;
  for (std::size_t i = 0; i < destination.Entries.size(); ++i) {
    dirsync::Entry& e = destination.Entries[i];
    if (e.isDir()) continue;
    if (i % 10 == 0) e.MtimeMS += 1;
    if (i % 100 == 1) e.Path += ".old";
  }
  resetPeak();
  std::size_t transfers = 0;
  for (auto _ : state) {
    const dirsync::Plan plan = dirsync::Compare(source, destination, false, true);
    transfers = plan.Transfers.size();
    benchmark::DoNotOptimize(plan);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(source.Entries.size() +
                                                    destination.Entries.size()));
  state.counters["transfers"] = static_cast<double>(transfers);
  state.counters["peak_MiB"] = statusMiB("VmHWM");
}
BENCHMARK(BM_Compare)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
