// What a newcomer reads about orvante-host is what it does: every exit status of the host's table
// (host/app/exit_status.h) is reached by a run made for it, and the man page and README list the
// same statuses in the same words; the man page names every option of --help and every console
// command of help, and the README every option.
// Threads: the test thread runs orvante-host as a child process and reads its output.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // GCC 12 inside <regex> under the sanitizers
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "host/app/exit_status.h"
#include "tests/integration/host_process.h"

namespace orvante::test {
namespace {

using namespace std::chrono_literals;

// A run that ends with one status: its options (@DIR is a fresh directory), the environment it
// needs, the line on standard error to wait for before the signal (none: no signal), the signal,
// and a part of what standard error then says (none: not checked).
struct Ending {
  std::vector<std::string> args;
  const char* env;
  const char* waitFor;
  int signal;
  const char* says = nullptr;
};

const std::map<int, Ending>& endings() {
  // Real-time runs print everything on standard error (csv, quiet), so one stream is waited on.
  static const std::map<int, Ending> runs = {
      {0, {{"--simulate", "1s", "--quiet"}, nullptr, nullptr, 0}},
      {1, {{"--state-dir", "@DIR/a-file/state", "--duration", "1s"}, nullptr, nullptr, 0,
           "--state-dir: cannot create the state directory @DIR/a-file/state: @DIR/a-file, a part of it, is a file, not a directory"}},
      {2, {{"--no-such-option"}, nullptr, nullptr, 0, "--no-such-option"}},
      {124, {{"--state-dir", "@DIR/state", "--format", "csv", "--quiet", "--no-python", "--stop-timeout", "1s", "--module",
              ORVANTE_SERVICE_STUB, "--variables", ORVANTE_BINARY_DIR "/orvante-variables.csv"},
             "ORVANTE_STUB_STOP=block", "^running", SIGTERM}},
      {129, {{"--state-dir", "@DIR/state", "--format", "csv", "--quiet", "--no-python"}, nullptr, "^running", SIGHUP}},
      {130, {{"--simulate", "1000d", "--format", "csv", "--quiet"}, nullptr, "^simulating", SIGINT}},
      {141, {{"--state-dir", "@DIR/state", "--format", "csv", "--quiet", "--no-python"}, nullptr, "^running", SIGPIPE}},
      {143, {{"--simulate", "1000d", "--format", "csv", "--quiet"}, nullptr, "^simulating", SIGTERM}},
  };
  return runs;
}

}  // namespace
}  // namespace orvante::test

namespace host {
void PrintTo(const ExitStatus& s, std::ostream* os) { *os << s.code; }
}  // namespace host

namespace orvante::test {
namespace {

class ExitStatusReached : public ::testing::TestWithParam<host::ExitStatus> {};

TEST_P(ExitStatusReached, ByARunMadeForIt) {
  const host::ExitStatus status = GetParam();
  ASSERT_EQ(endings().count(status.code), 1u) << "no run ends with " << status.code << ": add one to endings()";
  const Ending& e = endings().at(status.code);
  const auto dir = freshDirectory("exit-" + std::to_string(status.code));
  std::ofstream(dir / "a-file") << "not a directory\n";
  std::vector<std::string> args;
  for (std::string a : e.args) args.push_back(a.rfind("@DIR", 0) == 0 ? dir.string() + a.substr(4) : a);
  // Each case runs in a test process of its own, so the child's environment is set here.
  if (e.env) putenv(const_cast<char*>(e.env));
  HostProcess host(args);
  if (e.waitFor) {
    ASSERT_TRUE(host.waitErr(e.waitFor, 60s)) << host.allOutput();
    host.signal(e.signal);
  }
  EXPECT_EQ(host.waitExit(60s), status.code) << status.meaning << "\n" << host.allOutput();
  if (e.says) {
    std::string says = e.says;
    for (std::size_t at; (at = says.find("@DIR")) != std::string::npos;) says.replace(at, 4, dir.string());
    std::string err;
    for (const std::string& l : host.errLines()) err += l + "\n";
    EXPECT_NE(err.find(says), std::string::npos) << err;
  }
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Table, ExitStatusReached, ::testing::ValuesIn(host::kExitStatuses),
                         [](const auto& info) { return "Status" + std::to_string(info.param.code); });

std::string sourceFile(const char* relative) { return readFile(std::filesystem::path(ORVANTE_SOURCE_DIR) / relative); }

// The lines of the man page's section NAME, up to the next section.
std::vector<std::string> manSection(const std::string& page, const std::string& name) {
  std::vector<std::string> lines;
  std::istringstream in(page);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(".SH ", 0) == 0) inside = line == ".SH " + name;
    else if (inside) lines.push_back(line);
  }
  return lines;
}

// The man page's text with its escapes of the minus sign undone.
std::string unescaped(std::string text) {
  for (std::size_t at; (at = text.find("\\-")) != std::string::npos;) text.erase(at, 1);
  return text;
}

// Statuses and their words: the man page's EXIT STATUS entries and the README's table.
TEST(ExitStatusTable, ManPageAndReadmeGiveTheHostsStatusesInItsWords) {
  std::map<int, std::string> host;
  for (const host::ExitStatus& s : host::kExitStatuses) host[s.code] = s.meaning;

  std::map<int, std::string> man;
  const std::vector<std::string> lines = manSection(sourceFile("packaging/orvante-host.1"), "EXIT STATUS");
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != ".TP" || lines[i + 1].rfind(".B ", 0) != 0) continue;
    std::string text;
    for (std::size_t j = i + 2; j < lines.size() && lines[j][0] != '.'; ++j) text += (text.empty() ? "" : " ") + lines[j];
    man[std::stoi(lines[i + 1].substr(3))] = unescaped(text);
  }
  EXPECT_EQ(man, host);

  std::map<int, std::string> readme;
  const std::regex row(R"(^\| (\d+) \| (.*) \|$)");
  std::istringstream in(sourceFile("README.md"));
  bool inTable = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "| Exit status | Meaning |") inTable = true;
    else if (line.empty()) inTable = false;
    std::smatch m;
    if (inTable && std::regex_match(line, m, row)) readme[std::stoi(m[1])] = m[2];
  }
  EXPECT_EQ(readme, host);
}

// The option names of --help, of the man page's OPTIONS tags, and those the README mentions.
TEST(OptionList, ManPageAndReadmeNameEveryOptionOfHelp) {
  HostProcess help({"--help"});
  ASSERT_EQ(help.waitExit(20s), 0) << help.allOutput();
  std::set<std::string> fromHelp;
  const std::regex optionLine(R"(^  (?:-h,)?(--[a-z][a-z-]*))");
  for (const std::string& line : help.outLines()) {
    std::smatch m;
    if (std::regex_search(line, m, optionLine)) fromHelp.insert(m[1]);
  }
  ASSERT_GT(fromHelp.size(), 20u) << help.allOutput();

  std::set<std::string> fromMan;
  const std::vector<std::string> lines = manSection(sourceFile("packaging/orvante-host.1"), "OPTIONS");
  const std::regex name(R"(--[a-z][a-z-]*)");
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != ".TP") continue;
    const std::string tag = unescaped(lines[i + 1]);
    for (auto it = std::sregex_iterator(tag.begin(), tag.end(), name); it != std::sregex_iterator(); ++it) fromMan.insert(it->str());
  }
  EXPECT_EQ(fromMan, fromHelp);

  const std::string readme = sourceFile("README.md");
  for (const std::string& option : fromHelp) {
    if (option == "--help") continue;
    EXPECT_TRUE(std::regex_search(readme, std::regex(option + "[^a-z-]"))) << option << " is not in README.md";
  }

  // The default watch list that --help gives is the man page's.
  std::string watchLine;
  for (const std::string& line : help.outLines()) {
    if (line.find("--watch ") != std::string::npos) watchLine = line;
  }
  std::smatch defaults;
  ASSERT_TRUE(std::regex_search(watchLine, defaults, std::regex(R"(default ([A-Z_0-9,]+))"))) << watchLine;
  std::string manWatch;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (unescaped(lines[i]).find(".BI --watch") == 0)
      for (std::size_t j = i + 1; j < lines.size() && lines[j][0] != '.'; ++j) manWatch += lines[j] + " ";
  }
  std::string names = defaults[1];
  std::replace(names.begin(), names.end(), ',', ' ');
  std::istringstream each(names);
  for (std::string n; each >> n;) EXPECT_NE(manWatch.find(n), std::string::npos) << n << " in: " << manWatch;
  EXPECT_EQ(manWatch.find("LAMP,"), std::string::npos) << manWatch;
}

// The console's commands as help lists them, against the man page's COMMANDS and the README's table.
TEST(CommandList, ManPageAndReadmeNameEveryCommandOfHelp) {
  HostProcess host({"--simulate", "1s", "--quiet", "--at", "00:00:00 help"});
  ASSERT_EQ(host.waitExit(20s), 0) << host.allOutput();
  std::set<std::string> fromHelp;
  const std::regex commandLine(R"(^  ([a-z]+) )");
  for (const std::string& line : host.outLines()) {
    std::smatch m;
    if (std::regex_search(line, m, commandLine)) fromHelp.insert(m[1]);
  }
  ASSERT_GT(fromHelp.size(), 8u) << host.allOutput();

  std::set<std::string> fromMan;
  const std::vector<std::string> lines = manSection(sourceFile("packaging/orvante-host.1"), "COMMANDS");
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    std::smatch m;
    if (lines[i] == ".TP" && std::regex_search(lines[i + 1], m, std::regex(R"(^\.BI? ([a-z]+))"))) fromMan.insert(m[1]);
  }
  EXPECT_EQ(fromMan, fromHelp);

  std::set<std::string> fromReadme;
  std::istringstream in(sourceFile("README.md"));
  const std::regex row(R"(^\| `([a-z]+)[ `])");
  for (std::string line; std::getline(in, line);) {
    if (line.find("| Command | Does |") == 0) fromReadme.clear();
    std::smatch m;
    // Every backticked command in the first cell of a row of the command table.
    if (std::regex_search(line, m, row)) {
      const std::string cell = line.substr(0, line.find(" | ", 2));
      const std::regex word(R"(`([a-z]+)[ `])");
      for (auto it = std::sregex_iterator(cell.begin(), cell.end(), word); it != std::sregex_iterator(); ++it)
        fromReadme.insert((*it)[1]);
    }
  }
  for (const std::string& c : fromHelp) EXPECT_EQ(fromReadme.count(c), 1u) << c << " is not in README.md's command table";
}

}  // namespace
}  // namespace orvante::test
