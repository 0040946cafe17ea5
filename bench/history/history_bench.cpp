// The history's figures: rows written per second by history.db's writer; the time to draw a
// week's trend of the three outputs from one-second changes, thinned to a chart's width (goal
// under 50 ms); and the size of history.db per simulated day of orvante-host with the default
// recorded variables. Single-threaded apart from the writer thread (and the host child process).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "host/history/history_reader.h"
#include "host/history/history_store.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace host::history;
namespace fs = std::filesystem;

std::unique_ptr<HistoryStore> openStore(const fs::path& file) {
  HistoryConfig c;
  c.file = file;
  c.queueCapacity = 10'000'000;
  std::string note, error;
  auto store = HistoryStore::open(c, &note, &error);
  if (!store) std::fprintf(stderr, "history bench: %s\n", error.c_str());
  return store;
}

// Rows posted and committed per second (the writer's batches of one transaction each).
void BM_HistoryWriterRows(benchmark::State& state) {
  orvante::bench::ScratchDir dir("orvante-history-bench-");
  auto store = openStore(dir.path() / "history.db");
  store->start();
  const int64_t rows = state.range(0);
  int64_t t = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < rows; ++i, t += 1000)
      store->post(ChangeRecord{"SUPPLY_OUT_" + std::to_string(i % 3 + 1), t, t, static_cast<uint32_t>(t / 20), i % 2 ? "TRUE" : "FALSE", double(i % 2)});
    store->flush(600s);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_HistoryWriterRows)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A week of one-second changes of the three outputs (1.8 million rows), written once for the
// trend benchmarks.
const fs::path& weekDatabase() {
  static orvante::bench::ScratchDir dir("orvante-history-bench-");
  static const fs::path file = [] {
    const fs::path f = dir.path() / "history.db";
    auto store = openStore(f);
    store->start();
    for (int64_t s = 0; s < 7 * 86'400; ++s)
      for (int k = 0; k < 3; ++k)
        store->post(ChangeRecord{"SUPPLY_OUT_" + std::to_string(k + 1), s * 1000 + k, s * 1000, static_cast<uint32_t>(s * 50),
                                 (s + k) % 2 ? "TRUE" : "FALSE", double((s + k) % 2)});
    store->stop();
    return f;
  }();
  return file;
}

// The trend of the whole week for a chart 1000 points wide, on one reader kept open (as the
// web's trend reader is); with a new reader for each trend when state.range(1) is 1 (what every
// request paid before the web kept its reader).
void BM_HistoryWeekTrend(benchmark::State& state) {
  const fs::path& file = weekDatabase();
  const bool newReader = state.range(1) != 0;
  std::string error;
  auto reader = HistoryReader::open(file, &error);
  std::size_t points = 0;
  for (auto _ : state) {
    if (newReader) reader = HistoryReader::open(file, &error);
    const auto rows = reader->trend({"SUPPLY_OUT_1", "SUPPLY_OUT_2", "SUPPLY_OUT_3"}, 0, 7 * 86'400'000LL, static_cast<int>(state.range(0)));
    points = rows.size();
    benchmark::DoNotOptimize(points);
  }
  state.counters["points"] = double(points);
  state.counters["db_MB"] = double(fs::file_size(file)) / (1 << 20);
}
BENCHMARK(BM_HistoryWeekTrend)->Args({1000, 0})->Args({1000, 1})->ArgNames({"width", "new_reader"})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// history.db after `orvante-host --simulate 1d` with the default recorded variables.
void BM_HistoryDatabasePerSimulatedDay(benchmark::State& state) {
  for (auto _ : state) {
    orvante::bench::ScratchDir dir("orvante-history-bench-");
    std::vector<std::string> args = {ORVANTE_HOST_PROGRAM, "--simulate", "1d", "--quiet", "--state-dir", dir.path().string()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    state.counters["db_KB_per_day"] = double(fs::file_size(dir.path() / "history.db")) / 1024;
  }
}
BENCHMARK(BM_HistoryDatabasePerSimulatedDay)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
