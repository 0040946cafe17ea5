// history.db's writer and reader: rows from several threads all arrive in order, a full queue
// drops and counts instead of waiting, old rows are pruned, a damaged file is moved aside
// while the retain files stay as they were, and alarms that were not normal come back.
// Threads: the test thread and the store's writer (plus posting threads where said).
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "host/history/alarm_monitor.h"
#include "host/history/history_reader.h"
#include "host/history/history_store.h"
#include "tests/support/scratch_dir.h"

namespace host::history {
namespace {

using namespace std::chrono_literals;
using orvante::test::ScratchDir;

HistoryConfig configIn(const ScratchDir& dir) {
  HistoryConfig c;
  c.file = dir.path() / "history.db";
  c.batchInterval = 50ms;
  return c;
}

std::unique_ptr<HistoryStore> openStore(const HistoryConfig& c, std::string* note = nullptr) {
  std::string n, error;
  auto store = HistoryStore::open(c, note ? note : &n, &error);
  EXPECT_TRUE(store) << error;
  return store;
}

ChangeRecord change(std::string var, int64_t plantMs, std::string value) {
  return ChangeRecord{std::move(var), plantMs, plantMs, static_cast<uint32_t>(plantMs / 20), std::move(value), 0};
}

TEST(HistoryStore, RowsOfSeveralThreadsAllArriveInTimeOrder) {
  ScratchDir dir;
  auto store = openStore(configIn(dir));
  store->start();
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) store->post(change("V" + std::to_string(t), int64_t{i} * 10 + t, std::to_string(i)));
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(store->flush(20s));
  EXPECT_EQ(store->dropped(), 0u);
  std::string error;
  auto reader = HistoryReader::open(configIn(dir).file, &error);
  ASSERT_TRUE(reader) << error;
  const auto rows = reader->changes({}, {});
  ASSERT_EQ(rows.size(), std::size_t{kThreads * kEach});
  for (std::size_t i = 1; i < rows.size(); ++i) ASSERT_LE(rows[i - 1].plantMs, rows[i].plantMs);
  // Each thread's values in its own order: no row lost or doubled.
  const auto v2 = reader->changes({"V2"}, {});
  ASSERT_EQ(v2.size(), std::size_t{kEach});
  for (int i = 0; i < kEach; ++i) ASSERT_EQ(v2[static_cast<std::size_t>(i)].value, std::to_string(i));
}

TEST(HistoryStore, AFullQueueDropsAndCountsWithoutWaiting) {
  ScratchDir dir;
  HistoryConfig c = configIn(dir);
  c.queueCapacity = 10;
  auto store = openStore(c);
  // The writer is not started: nothing empties the queue, yet no post waits.
  int accepted = 0;
  for (int i = 0; i < 25; ++i) accepted += store->post(change("V", i, "1"));
  EXPECT_EQ(accepted, 10);
  EXPECT_EQ(store->dropped(), 15u);
  store->start();
  ASSERT_TRUE(store->flush(20s));
  EXPECT_EQ(store->written(), 10u);
}

TEST(HistoryStore, PrunesRowsOlderThanTheDaysKept) {
  ScratchDir dir;
  HistoryConfig c = configIn(dir);
  c.keepDays = 2;
  c.pruneStep = 100;
  auto store = openStore(c);
  store->start();
  for (int i = 0; i < 250; ++i) store->post(change("OLD", i, "1"));
  ASSERT_TRUE(store->flush(20s));
  // A row five days later: the old ones go, a step at a time, with the next batches.
  store->post(change("NEW", 5 * 86'400'000LL, "1"));
  for (int i = 0; i < 3; ++i) {
    store->post(change("NEW", 5 * 86'400'000LL + 1 + i, "1"));
    ASSERT_TRUE(store->flush(20s));
  }
  std::string error;
  auto reader = HistoryReader::open(c.file, &error);
  ASSERT_TRUE(reader) << error;
  EXPECT_TRUE(reader->changes({"OLD"}, {}).empty());
  EXPECT_EQ(reader->changes({"NEW"}, {}).size(), 4u);
}

TEST(HistoryStore, ADamagedFileIsMovedAsideAndTheRetainFilesStayAsTheyWere) {
  ScratchDir dir;
  const HistoryConfig c = configIn(dir);
  const std::string retain = "retain bytes that must stay", garbage(8192, 'x');
  std::ofstream(dir.path() / "retain_buffer_file", std::ios::binary) << retain;
  std::ofstream(c.file, std::ios::binary) << garbage;
  std::string note;
  auto store = openStore(c, &note);
  ASSERT_TRUE(store);
  EXPECT_NE(note.find("was damaged"), std::string::npos) << note;
  EXPECT_NE(note.find("moved aside to history.db.corrupt-"), std::string::npos) << note;
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().rfind("history.db.corrupt-", 0) == 0) {
      ++aside;
      EXPECT_EQ(std::filesystem::file_size(e.path()), garbage.size());
    }
  }
  EXPECT_EQ(aside, 1);
  std::ifstream in(dir.path() / "retain_buffer_file", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), retain);
  // The new file works.
  store->start();
  store->post(change("V", 1, "TRUE"));
  ASSERT_TRUE(store->flush(20s));
  EXPECT_EQ(store->written(), 1u);
}

TEST(HistoryStore, AlarmsNotNormalComeBackAfterARestart) {
  ScratchDir dir;
  const HistoryConfig c = configIn(dir);
  {
    auto store = openStore(c);
    store->start();
    AlarmMonitor alarms([&](const AlarmRecord& a) { store->post(a); }, [] { return std::pair<int64_t, int64_t>{5000, 5000}; });
    alarms.raise("MISSED_RUN", "slot 1 (08:00) passed without its run", 28'810'000, 1);
    alarms.raise("CYCLE_LATE", "", 28'820'000, 2);
    alarms.acknowledge("CYCLE_LATE", "console");
    alarms.clear("CYCLE_LATE", 28'830'000, 3);  // acknowledged and cleared: normal
    store->stop();
  }
  auto store = openStore(c);
  ASSERT_EQ(store->savedAlarms().size(), 1u);
  AlarmMonitor alarms(nullptr, [] { return std::pair<int64_t, int64_t>{0, 0}; });
  alarms.restore(store->savedAlarms());
  const auto list = alarms.list();
  auto missed = std::find_if(list.begin(), list.end(), [](const AlarmRecord& a) { return a.name == "MISSED_RUN"; });
  ASSERT_NE(missed, list.end());
  EXPECT_EQ(missed->state, AlarmState::ActiveUnacked);
  EXPECT_EQ(missed->activeSincePlantMs, 28'810'000);
  EXPECT_NE(missed->text.find("slot 1 (08:00)"), std::string::npos);
  EXPECT_EQ(alarms.count(), 1u);
}

}  // namespace
}  // namespace host::history
