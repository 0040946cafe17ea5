// Everything on the command line is checked before the module starts: a bad option ends the
// host at once with status 2 and a message naming the option, and leaves no retain file. A
// module file that dlopen would block on or crash in is refused before dlopen.
// Threads: the test thread runs orvante-host as a child process and reads its output.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // GCC 12 inside <regex> under the sanitizers
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tests/integration/host_process.h"

namespace orvante::test {
namespace {

using namespace std::chrono_literals;

struct BadStart {
  std::vector<std::string> args;
  const char* message;  // a part of the error line
};

std::ostream& operator<<(std::ostream& o, const BadStart& b) {
  for (const std::string& a : b.args) o << a << ' ';
  return o;
}

class HostRefusesToStart : public ::testing::TestWithParam<BadStart> {};

TEST_P(HostRefusesToStart, NamingTheOption) {
  const auto dir = freshDirectory("refused");
  std::vector<std::string> args = {"--state-dir", dir.string()};
  for (std::string a : GetParam().args) {
    if (a.rfind("@DIR", 0) == 0) a = dir.string() + a.substr(4);
    args.push_back(a);
  }
  // A module copied alone into the directory, without its variables file.
  std::filesystem::copy_file(ORVANTE_MODULE_PATH, dir / "liborvante.so");
  HostProcess host(args);
  ASSERT_EQ(host.waitExit(20s), 2) << host.allOutput();
  std::string err;
  for (const std::string& l : host.errLines()) err += l + "\n";
  EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
  EXPECT_EQ(host.outLines(), std::vector<std::string>{}) << host.allOutput();
  EXPECT_FALSE(std::filesystem::exists(dir / "retain_buffer_file"));
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Options, HostRefusesToStart,
    ::testing::Values(
        BadStart{{"--at", "09:00:00 frob"}, "--at '09:00:00 frob': error: unknown command 'frob'"},
        BadStart{{"--at", "09:00:00 force NO_SUCH 1"}, "--at '09:00:00 force NO_SUCH 1': error: unknown variable 'NO_SUCH'"},
        BadStart{{"--at", "09:00:00 force RUNS_LEFT lots"}, "--at '09:00:00 force RUNS_LEFT lots': error: bad value 'lots'"},
        BadStart{{"--at", "09:00:00 release NOPE"}, "unknown variable 'NOPE'"},
        BadStart{{"--at", "noon release"}, "--at: expected 'HH:MM:SS COMMAND'"},
        BadStart{{"--force", "RUNS_LEFT=lots"}, "--force RUNS_LEFT=lots: "},
        BadStart{{"--force", "NO_SUCH=1"}, "--force: expected NAME=VALUE with a known NAME"},
        BadStart{{"--force", "CLOCK_SECONDS=5"}, "--force: CLOCK_SECONDS is fed by the host"},
        BadStart{{"--watch", "SUPPLY_OUT_1,NO_SUCH"}, "--watch: unknown variable 'NO_SUCH'"},
        BadStart{{"--plc-id", "ABC"}, "--plc-id: 'ABC' has an odd number of hex digits"},
        BadStart{{"--plc-id", "XYZ1"}, "--plc-id: 'XYZ1' is not hexadecimal"},
        BadStart{{"--plc-id", ""}, "--plc-id: '' is not hexadecimal"},
        BadStart{{"--simulate", "1h", "--duration", "10s"}, "--duration is the length of a real-time run"},
        BadStart{{"--simulate", "0s"}, "--simulate: the duration must be longer than 0"},
        BadStart{{"--duration", "soon"}, "--duration: 'soon' is not a duration"},
        BadStart{{"--start-time", "25:00"}, "--start-time: '25:00' is not a time of day"},
        BadStart{{"--log-level", "loud"}, "--log-level: 'loud' is not a level"},
        BadStart{{"--svg", "@DIR/x.svg", "--svg-from", "9h"}, "--svg-from: '9h' is not a time of day HH:MM"},
        BadStart{{"--svg-to", "10:00"}, "--svg-to chooses the window of the --svg chart; give --svg too"},
        BadStart{{"--force", std::string("RUNS_LEFT=\x1b[2J") + std::string(500, 'x')},
                 "--force RUNS_LEFT=\\x1b[2Jxxx"},
        BadStart{{"--module", "/no/such/liborvante.so"}, "--module: cannot load the module: /no/such/liborvante.so: No such file"},
        BadStart{{"--module", "@DIR"}, "is not a regular file"},
        BadStart{{"--variables", "@DIR/none.csv"}, "--variables: cannot read "},
        BadStart{{"--module", "@DIR/liborvante.so"}, "is missing (a module copied without it?): name it with --variables FILE"},
        BadStart{{"--modbus-io-poll", "50"}, "--modbus-io-poll sets how often the remote I/O of --modbus-io is read; give --modbus-io too"},
        BadStart{{"--modbus-server", "99999"}, "--modbus-server: '99999': the port '99999' is not a number from 0 to 65535"}));

// Bad module files: each is refused with its reason, quickly, and without a crash.
TEST(HostModuleFile, RefusedBeforeDlopen) {
  const auto dir = freshDirectory("modules");
  const std::string module = readFile(ORVANTE_MODULE_PATH);
  ASSERT_GT(module.size(), 8192u);
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  const std::string fifo = (dir / "fifo.so").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The module with the soname of the next major version (same length, so the file stays sound).
  const std::string soname = std::filesystem::path(ORVANTE_MODULE_PATH).filename().string().substr(0, 15);  // liborvante.so.N
  const std::string nextSoname = soname.substr(0, 14) + std::to_string(std::stoi(soname.substr(14)) + 1);
  ASSERT_EQ(nextSoname.size(), soname.size());
  std::string otherMajor = module;
  const std::size_t at = otherMajor.find(soname + '\0');
  ASSERT_NE(at, std::string::npos);
  otherMajor.replace(at, soname.size(), nextSoname);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {write("major.so", otherMajor), "is of major version " + nextSoname.substr(14) + " (soname " + nextSoname +
                                          "), but this host loads major version " + soname.substr(14) + " (" + soname + ")"},
      {fifo, "is not a regular file"},
      {write("text.so", "not a library\n"), "is not an ELF shared library"},
      {write("header.so", module.substr(0, 40)), "is too short for an ELF header"},
      {write("cut.so", module.substr(0, 4096)), "is cut short"},
      {write("half.so", module.substr(0, module.size() / 2)), "is cut short"},
  };
  for (const auto& [path, message] : cases) {
    HostProcess host({"--state-dir", dir.string(), "--module", path, "--variables", ORVANTE_BINARY_DIR "/orvante-variables.csv"});
    ASSERT_EQ(host.waitExit(20s), 2) << path << "\n" << host.allOutput();
    ASSERT_FALSE(host.errLines().empty()) << path;
    EXPECT_NE(host.errLines().front().find("--module: cannot load the module: " + path + " " + message), std::string::npos)
        << host.errLines().front();
  }
  // A file that passes the checks but that dlopen refuses is reported as a module, too.
  std::string bad = module;
  bad[16] = 1;  // e_type ET_REL: not a shared object
  HostProcess host({"--state-dir", dir.string(), "--module", write("relocatable.so", bad), "--variables",
                    ORVANTE_BINARY_DIR "/orvante-variables.csv"});
  ASSERT_EQ(host.waitExit(20s), 2) << host.allOutput();
  EXPECT_TRUE(host.waitErr("^orvante-host: --module: cannot load .*relocatable.so: ", 0s)) << host.allOutput();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvante::test
