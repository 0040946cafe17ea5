// Runs orvante-host as a child process for the host tests: arguments, a pipe to its standard
// input, its standard output and error read line by line with time limits, signals, and its exit
// status. One test thread owns a HostProcess.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace orvante::test {

inline const char* hostProgram() { return ORVANTE_BINARY_DIR "/host/orvante-host"; }

inline std::filesystem::path freshDirectory(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("orvante-host-test-" + name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

class HostProcess {
 public:
  explicit HostProcess(std::vector<std::string> args) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      std::vector<char*> argv;
      std::string program = hostProgram();
      argv.push_back(program.data());
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    ::signal(SIGPIPE, SIG_IGN);
  }
  ~HostProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) close(fd);
    }
  }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] ssize_t n = write(in_, text.data(), text.size());
  }
  void closeInput() {
    close(in_);
    in_ = -1;
  }
  void signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // The next line of standard output (or error) that matches `pattern`; the lines before it
  // are kept in outLines/errLines. nullopt when none comes within `limit`.
  std::optional<std::string> waitOut(const std::string& pattern, std::chrono::milliseconds limit) {
    return waitFor(outBuffer_, outLines_, outSeen_, pattern, limit);
  }
  std::optional<std::string> waitErr(const std::string& pattern, std::chrono::milliseconds limit) {
    return waitFor(errBuffer_, errLines_, errSeen_, pattern, limit);
  }
  // Exit status after the process ended by itself (nullopt when it did not within `limit`).
  std::optional<int> waitExit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < end) {
      pump(50);
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    }
    pump(0);
    if (!status_) return std::nullopt;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }
  const std::vector<std::string>& outLines() {
    pump(0);
    return outLines_;
  }
  const std::vector<std::string>& errLines() {
    pump(0);
    return errLines_;
  }
  std::string allOutput() {
    std::string s;
    for (auto& l : outLines()) s += l + "\n";
    for (auto& l : errLines()) s += "stderr: " + l + "\n";
    return s;
  }

 private:
  // Reads what is available on both streams, waiting at most `ms` for something.
  void pump(int ms) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, ms) <= 0) return;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) continue;
      std::string& b = i == 0 ? outBuffer_ : errBuffer_;
      std::vector<std::string>& lines = i == 0 ? outLines_ : errLines_;
      b.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = b.find('\n')) != std::string::npos; b.erase(0, nl + 1)) lines.push_back(b.substr(0, nl));
    }
  }
  std::optional<std::string> waitFor(std::string&, std::vector<std::string>& lines, std::size_t& seen,
                                     const std::string& pattern, std::chrono::milliseconds limit) {
    const std::regex re(pattern);
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (; seen < lines.size(); ++seen) {
        if (std::regex_search(lines[seen], re)) return lines[seen++];
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      pump(50);
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuffer_, errBuffer_;
  std::vector<std::string> outLines_, errLines_;
  std::size_t outSeen_ = 0, errSeen_ = 0;
  std::optional<int> status_;
};

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace orvante::test
