// The state directory: its choice from the command line and the environment, its creation
// (each new directory synced into its parent), the one-time move of retain files from the old
// default place (as a function and through the host), the lock that refuses a second host on
// the same directory, and a read-only directory that the host runs in with a warning.
// Threads: the test thread; the host runs as a child process.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // GCC 12 and <regex> under the sanitizers
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "host/service/state_directory.h"
#include "service_process.h"
#include "service_test_support.h"

namespace orvante::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using host::service::chooseStateDirectory;
using host::service::createStateDirectory;
using host::service::moveOldRetainFiles;
using host::service::oldDefaultStateDirectory;

host::service::Environment environment(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

struct ChoiceCase {
  const char* what;
  std::string explicitDir;
  std::map<std::string, std::string> env;
  fs::path expected;
  bool isDefault;
};

TEST(StateDirectory, ChosenFromTheCommandLineThenSystemdThenXdgThenHome) {
  const std::map<std::string, std::string> all = {
      {"STATE_DIRECTORY", "/var/lib/orvante:/var/lib/other"}, {"XDG_STATE_HOME", "/x/state"}, {"HOME", "/home/u"}};
  const ChoiceCase cases[] = {
      {"--state-dir wins", "/given", all, "/given", false},
      {"systemd's first directory", "", all, "/var/lib/orvante", true},
      {"XDG_STATE_HOME", "", {{"XDG_STATE_HOME", "/x/state"}, {"HOME", "/home/u"}}, "/x/state/orvante", true},
      {"a relative XDG_STATE_HOME is ignored", "", {{"XDG_STATE_HOME", "rel"}, {"HOME", "/home/u"}},
       "/home/u/.local/state/orvante", true},
      {"HOME", "", {{"HOME", "/home/u"}}, "/home/u/.local/state/orvante", true},
      {"nothing set", "", {}, fs::current_path() / "orvante-state", true},
  };
  for (const ChoiceCase& c : cases) {
    const auto chosen = chooseStateDirectory(c.explicitDir, environment(c.env));
    EXPECT_EQ(chosen.path, c.expected) << c.what;
    EXPECT_EQ(chosen.isDefault, c.isDefault) << c.what;
  }
  EXPECT_EQ(oldDefaultStateDirectory(environment({{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/h"}})), "/x/data/orvante");
  EXPECT_EQ(oldDefaultStateDirectory(environment({{"HOME", "/h"}})), "/h/.local/share/orvante");
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(StateDirectory, OldRetainFilesMoveOnceAndNeverOverANewerOne) {
  const auto dir = freshDirectory("move");
  write(dir / "old" / "retain_buffer_file", "current");
  write(dir / "old" / "retain_buffer_file.bak", "backup");
  write(dir / "old" / "unrelated", "stays");
  const auto notes = moveOldRetainFiles(dir / "old", dir / "new");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_NE(notes[0].find("moved " + (dir / "old" / "retain_buffer_file").string()), std::string::npos) << notes[0];
  EXPECT_EQ(read(dir / "new" / "retain_buffer_file"), "current");
  EXPECT_EQ(read(dir / "new" / "retain_buffer_file.bak"), "backup");
  EXPECT_FALSE(fs::exists(dir / "old" / "retain_buffer_file"));
  EXPECT_TRUE(fs::exists(dir / "old" / "unrelated"));
  EXPECT_TRUE(moveOldRetainFiles(dir / "old", dir / "new").empty());  // once
  // A file left behind at the old place never replaces what the new place holds.
  write(dir / "old" / "retain_buffer_file", "stale");
  EXPECT_TRUE(moveOldRetainFiles(dir / "old", dir / "new").empty());
  EXPECT_EQ(read(dir / "new" / "retain_buffer_file"), "current");
}

// Through the host: with only HOME set, a retain file at ~/.local/share/orvante is moved to
// ~/.local/state/orvante, said on standard error, and restored from there (no "defaults used").
TEST(StateDirectory, TheHostMovesARetainFileFromTheOldDefault) {
  const auto home = freshDirectory("home");
  {  // a run on the old place leaves a valid retain file there
    ServiceProcess first(Launch{hostArgs(home / ".local" / "share" / "orvante", {"--duration", "1500ms"})});
    ASSERT_EQ(first.waitExit(60s), 0) << first.errText();
  }
  ASSERT_TRUE(fs::exists(home / ".local" / "share" / "orvante" / "retain_buffer_file"));
  std::vector<std::string> args = hostArgs("", {"--duration", "1500ms"});
  args.erase(args.begin(), args.begin() + 2);  // no --state-dir: the default
  ServiceProcess host(Launch{args, {"HOME=" + home.string(), "XDG_STATE_HOME=", "XDG_DATA_HOME=", "STATE_DIRECTORY="}});
  ASSERT_TRUE(host.waitErr("moved " + (home / ".local/share/orvante/retain_buffer_file").string() + " to " +
                               (home / ".local/state/orvante/retain_buffer_file").string(),
                           30s))
      << host.errText();
  EXPECT_EQ(host.waitExit(60s), 0) << host.errText();
  EXPECT_EQ(host.errText().find("defaults used"), std::string::npos) << host.errText();
  EXPECT_TRUE(fs::exists(home / ".local" / "state" / "orvante" / "retain_buffer_file"));
}

TEST(StateLock, ASecondHostOnTheSameDirectoryIsRefusedUntilTheFirstEnds) {
  const auto dir = freshDirectory("lock");
  ServiceProcess first(Launch{hostArgs(dir / "state")});
  ASSERT_TRUE(first.waitErr("^running", 30s)) << first.errText();

  ServiceProcess second(Launch{hostArgs(dir / "state", {"--duration", "1s"})});
  EXPECT_EQ(second.waitExit(30s), 1) << second.errText();
  EXPECT_NE(second.errText().find("is in use by another orvante-host (pid " + std::to_string(first.pid()) + ")"),
            std::string::npos)
      << second.errText();
  EXPECT_EQ(second.errText().find("running"), std::string::npos) << second.errText();  // it never started

  first.signal(SIGTERM);
  ASSERT_EQ(first.waitExit(30s), 0) << first.errText();
  ServiceProcess third(Launch{hostArgs(dir / "state", {"--duration", "1s"})});
  EXPECT_EQ(third.waitExit(60s), 0) << third.errText();  // the lock went with the first host
}

TEST(StateDirectory, EachDirectoryTheHostCreatesIsSyncedIntoItsParentOnce) {
  const auto dir = freshDirectory("create");
  fs::create_directories(dir / "there");
  struct Case {
    const char* what;
    fs::path target;
    std::vector<fs::path> synced;  // the parents, in order
  } cases[] = {
      {"two levels below one that is there", dir / "there" / "a" / "b", {dir / "there", dir / "there" / "a"}},
      {"one more level", dir / "there" / "a" / "b" / "c", {dir / "there" / "a" / "b"}},
      {"all there already", dir / "there" / "a", {}},
  };
  for (const Case& c : cases) {
    std::vector<fs::path> synced;
    std::error_code ec;
    createStateDirectory(c.target, ec, [&](const fs::path& parent) {
      // Synced after the creation, never before.
      EXPECT_TRUE(fs::is_directory(parent)) << c.what;
      synced.push_back(parent);
      return host::service::syncDirectory(parent);
    });
    EXPECT_FALSE(ec) << c.what << ": " << ec.message();
    EXPECT_TRUE(fs::is_directory(c.target)) << c.what;
    EXPECT_EQ(synced, c.synced) << c.what;
  }
  // A file in the way: the cause, and nothing synced.
  write(dir / "file", "x");
  std::error_code ec;
  int syncs = 0;
  createStateDirectory(dir / "file" / "state", ec, [&](const fs::path&) { return ++syncs, 0; });
  EXPECT_TRUE(ec);
  EXPECT_EQ(syncs, 0);
}

// A state directory the host may not write to: it is locked all the same, the host says that
// saves will fail, runs, restores the retained values and prints the module's creation failure.
TEST(StateLock, AReadOnlyStateDirectoryRunsWithAWarningAndRestores) {
  const passwd* nobody = getuid() == 0 ? getpwnam("nobody") : nullptr;
  if (getuid() == 0 && !nobody) GTEST_SKIP() << "root sees every directory as writable, and there is no other user";
  const auto dir = freshDirectory("read-only");
  {  // a first run leaves a retain file
    ServiceProcess first(Launch{hostArgs(dir / "state", {"--duration", "1500ms"})});
    ASSERT_EQ(first.waitExit(60s), 0) << first.errText();
  }
  ASSERT_TRUE(fs::exists(dir / "state" / "retain_buffer_file"));
  fs::remove(dir / "state" / "orvante.lock");
  ASSERT_EQ(::chmod((dir / "state").c_str(), 0555), 0);
  Launch launch{hostArgs(dir / "state", {"--duration", "2500ms"})};
  if (nobody) launch.user = nobody->pw_uid;
  ServiceProcess host(launch);
  const std::optional<int> status = host.waitExit(60s);
  ::chmod((dir / "state").c_str(), 0755);
  const std::string err = host.errText();
  EXPECT_EQ(status, 0) << err;
  EXPECT_NE(err.find("orvante-host: warning: the state directory " + (dir / "state").string() +
                     " is not writable (Permission denied): the program runs and restores its retained values, "
                     "but every retain save will fail"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("running"), std::string::npos) << err;
  EXPECT_EQ(err.find("defaults used"), std::string::npos) << err;
  EXPECT_NE(err.find("\nFailed to create retain file : retain_buffer_file\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace orvante::test
