// Runs orvante-host as a child process for the service tests, with what the general host runner
// (tests/integration/host_process.h) does not give: extra environment variables, a standard
// output that the test closes (or that is closed from the start), and an optional user to run as.
// Standard error and output are read line by line with deadlines. One test thread owns it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace orvante::test {

inline const char* hostProgram() { return ORVANTE_BINARY_DIR "/host/orvante-host"; }

struct Launch {
  Launch(std::vector<std::string> a, std::vector<std::string> e = {}) : args(std::move(a)), env(std::move(e)) {}
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value", added to the test's environment
  bool stdoutClosed = false;     // start the host with descriptor 1 closed
  std::optional<uid_t> user;     // setgid/setuid to this user before exec (root tests only)
};

class ServiceProcess {
 public:
  explicit ServiceProcess(const Launch& launch) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = launch.args;
    std::string program = hostProgram();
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
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~ServiceProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) close(fd);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) { kill(pid_, sig); }
  // The test stops reading: the host's next write to standard output breaks.
  void closeOutput() {
    close(out_);
    out_ = -1;
  }

  // The next line of standard error matching `pattern` within `limit`.
  std::optional<std::string> waitErr(const std::string& pattern, std::chrono::milliseconds limit) {
    const std::regex re(pattern);
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (; seen_ < errLines_.size(); ++seen_)
        if (std::regex_search(errLines_[seen_], re)) return errLines_[seen_++];
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      pump(50);
    }
  }
  // Exit status (128 + signal for a killed process), nullopt when it did not end in `limit`.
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
  std::string errText() {
    pump(0);
    std::string s;
    for (const std::string& l : errLines_) s += l + "\n";
    return s;
  }
  std::string outText() {
    pump(0);
    return outAll_;
  }

 private:
  // Reads what is there on both streams, waiting at most `ms` for something.
  void pump(int ms) {
    pollfd fds[2] = {{err_, POLLIN, 0}, {out_, POLLIN, 0}};
    if (poll(fds, out_ >= 0 ? 2 : 1, ms) <= 0) return;
    char buf[65536];
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      const ssize_t n = read(err_, buf, sizeof buf);
      if (n > 0) {
        errBuffer_.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = errBuffer_.find('\n')) != std::string::npos; errBuffer_.erase(0, nl + 1))
          errLines_.push_back(errBuffer_.substr(0, nl));
      }
    }
    if (out_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n > 0) outAll_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string errBuffer_, outAll_;
  std::vector<std::string> errLines_;
  std::size_t seen_ = 0;
  std::optional<int> status_;
};

}  // namespace orvante::test
