// Runs orvante-host on a pseudo-terminal, as an operator's terminal would: keystrokes go to the
// master side, everything the host writes (prompt, echo, escape sequences, output) is read back
// as one screen transcript. One test thread owns a PtyProcess.
#pragma once

#include <pty.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/host_process.h"

namespace orvante::test {

class PtyProcess {
 public:
  explicit PtyProcess(std::vector<std::string> args) {
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 200;
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      std::vector<char*> argv;
      std::string program = hostProgram();
      argv.push_back(program.data());
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
  }
  ~PtyProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool started() const { return pid_ > 0 && master_ >= 0; }

  void type(const std::string& keys) { [[maybe_unused]] ssize_t n = write(master_, keys.data(), keys.size()); }
  void signal(int sig) { kill(pid_, sig); }

  // Waits until the transcript after `from` contains `text`; its position, or nullopt after `limit`.
  std::optional<std::size_t> waitFor(const std::string& text, std::chrono::milliseconds limit, std::size_t from = 0) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (std::size_t at = screen_.find(text, from); at != std::string::npos) return at;
      if (std::chrono::steady_clock::now() >= end || !pump(50)) return std::nullopt;
    }
  }
  // Waits until the terminal is in the line editor's mode (not canonical). The prompt may be on
  // the screen before the editor has switched the terminal over, and a Ctrl-D typed while it
  // is still canonical is taken by the terminal's line discipline, never reaching the editor.
  // False after `limit`.
  bool waitForEditorMode(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      termios mode{};
      if (tcgetattr(master_, &mode) == 0 && (mode.c_lflag & ICANON) == 0) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      pump(5);
    }
  }
  std::optional<int> waitExit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < end) {
      pump(50);
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    }
    while (pump(0)) {
    }
    if (!status_) return std::nullopt;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }
  const std::string& screen() const { return screen_; }

 private:
  // Reads what is there, waiting at most `ms`; false once the terminal is gone.
  bool pump(int ms) {
    pollfd fd{master_, POLLIN, 0};
    if (poll(&fd, 1, ms) <= 0) return true;
    char buf[65536];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO: every slave side is closed
    screen_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int master_ = -1;
  std::string screen_;
  std::optional<int> status_;
};

}  // namespace orvante::test
