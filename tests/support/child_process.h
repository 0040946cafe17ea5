// Runs a program (by default orvante-host; a name without a slash is looked up in PATH) as a
// child process for the tests: its arguments and extra environment, a pipe to its standard
// input, its standard output and error read line by line with deadlines (by a regular
// expression or by a test's own judge of a line), signals, and its exit status. Everything the
// child wrote before it ended is read: the pipes are drained to their end once it has exited.
// One test thread owns a ChildProcess.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace orvante::test {

inline const char* hostProgram() { return ORVANTE_BINARY_DIR "/host/orvante-host"; }

// A new empty directory under the system's temporary directory, named for the test and process.
inline std::filesystem::path freshDirectory(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("orvante-host-test-" + name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// How to start the child.
struct Launch {
  Launch(std::vector<std::string> a, std::vector<std::string> e = {}) : args(std::move(a)), env(std::move(e)) {}
  std::vector<std::string> args;
  std::vector<std::string> env;        // "NAME=value", replacing or added to the test's environment
  bool stdoutClosed = false;           // start the child with descriptor 1 closed
  std::optional<uid_t> user;           // setgid/setuid to this user before exec (root tests only)
  std::string program = hostProgram();  // a path, or a name looked up in PATH
};

class ChildProcess {
 public:
  explicit ChildProcess(const Launch& launch) { start(launch); }
  explicit ChildProcess(std::vector<std::string> args) { start(Launch(std::move(args))); }
  ~ChildProcess() {
    kill();
    for (int fd : {in_, out_, err_})
      if (fd >= 0) close(fd);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }
  // SIGKILL, and the child reaped, unless it has ended already.
  void kill() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
      status_ = st;
    }
  }
  void send(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] ssize_t n = write(in_, text.data(), text.size());
  }
  void closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // The test stops reading standard output: the child's next write to it breaks.
  void closeOutput() {
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

  // The next line of standard output (or error) that matches `pattern`; the lines before it
  // stay in outLines/errLines. nullopt when none comes within `limit`.
  std::optional<std::string> waitOut(const std::string& pattern, std::chrono::milliseconds limit) {
    return waitFor(out_lines_, outSeen_, pattern, limit);
  }
  std::optional<std::string> waitErr(const std::string& pattern, std::chrono::milliseconds limit) {
    return waitFor(err_lines_, errSeen_, pattern, limit);
  }
  // The same, for lines that a regular expression cannot judge (e.g. JSON read field by field).
  using LineMatch = std::function<bool(const std::string&)>;
  std::optional<std::string> waitOut(const LineMatch& match, std::chrono::milliseconds limit) {
    return waitFor(out_lines_, outSeen_, match, limit);
  }
  // Exit status (128 + signal for a killed child) once it ended, with everything it wrote read;
  // nullopt when it did not end within `limit`.
  std::optional<int> waitExit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < end) {
      pump(50);
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    }
    if (!status_) return std::nullopt;
    drain(end);
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }

  const std::vector<std::string>& outLines() {
    pump(0);
    return out_lines_;
  }
  const std::vector<std::string>& errLines() {
    pump(0);
    return err_lines_;
  }
  // Standard output as written (a last line without its line feed included).
  std::string outText() {
    pump(0);
    return outAll_;
  }
  std::string errText() {
    pump(0);
    return errAll_;
  }
  std::string allOutput() {
    std::string s;
    for (auto& l : outLines()) s += l + "\n";
    for (auto& l : errLines()) s += "stderr: " + l + "\n";
    return s;
  }

 private:
  void start(const Launch& launch) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = launch.args;
    std::string program = launch.program;
    std::vector<char*> argv{program.data()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The test's environment, each variable that the launch names replaced by its value.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string var(*e);
      bool replaced = false;
      for (const std::string& mine : launch.env)
        replaced = replaced || var.compare(0, mine.find('=') + 1, mine, 0, mine.find('=') + 1) == 0;
      if (!replaced) env.push_back(var);
    }
    for (const std::string& e : launch.env) env.push_back(e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      if (launch.stdoutClosed) close(1);
      else dup2(out[1], 1);
      dup2(err[1], 2);
      if (launch.user && (setgid(*launch.user) != 0 || setuid(*launch.user) != 0)) _exit(126);
      execvpe(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }

  // Reads what is there on both streams, waiting at most `ms` for something; false when
  // neither stream had anything (or both are closed).
  bool pump(int ms) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, ms) <= 0) return false;
    bool got = false;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        (i == 0 ? out_ : err_) = -1;
        continue;
      }
      got = true;
      std::string& all = i == 0 ? outAll_ : errAll_;
      std::string& pending = i == 0 ? outPending_ : errPending_;
      std::vector<std::string>& lines = i == 0 ? out_lines_ : err_lines_;
      all.append(buf, static_cast<std::size_t>(n));
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
        lines.push_back(pending.substr(0, nl));
    }
    return got;
  }
  // After the exit: reads both pipes to their end (a grandchild that keeps them open is cut off
  // at `end`), then takes a last line without its line feed as a line.
  void drain(std::chrono::steady_clock::time_point end) {
    while ((out_ >= 0 || err_ >= 0) && std::chrono::steady_clock::now() < end) pump(50);
    if (!outPending_.empty()) out_lines_.push_back(std::exchange(outPending_, {}));
    if (!errPending_.empty()) err_lines_.push_back(std::exchange(errPending_, {}));
  }
  std::optional<std::string> waitFor(std::vector<std::string>& lines, std::size_t& seen, const std::string& pattern,
                                     std::chrono::milliseconds limit) {
    const std::regex re(pattern);
    return waitFor(lines, seen, [&re](const std::string& line) { return std::regex_search(line, re); }, limit);
  }
  std::optional<std::string> waitFor(std::vector<std::string>& lines, std::size_t& seen, const LineMatch& match,
                                     std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (; seen < lines.size(); ++seen)
        if (match(lines[seen])) return lines[seen++];
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      if (out_ < 0 && err_ < 0) return std::nullopt;  // both streams ended: nothing more comes
      pump(50);
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outAll_, errAll_, outPending_, errPending_;
  std::vector<std::string> out_lines_, err_lines_;
  std::size_t outSeen_ = 0, errSeen_ = 0;
  std::optional<int> status_;
};

}  // namespace orvante::test
