// The host's output streams. Watch lines (text, CSV or JSON) go to standard output; messages
// for people (logs, command replies, status) go there too in text mode and to standard error
// when standard output carries CSV or JSON for another program; errors always go to standard
// error. Every host thread writes through one Console; each line is written whole and flushed.
// On a terminal with a line editor attached, the editor takes the typed line out of the way
// around each write and puts it back after it.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace host {

enum class WatchFormat { Text, Csv, Json };

// Around every line the Console writes, while attached (a line editor on the terminal).
class OutputGuard {
 public:
  virtual ~OutputGuard() = default;
  virtual void beginOutput() = 0;
  virtual void endOutput() = 0;
};

class Console {
 public:
  Console(std::ostream& out, std::ostream& err, WatchFormat format) : out_(out), err_(err), format_(format) {}
  WatchFormat format() const { return format_; }
  void data(std::string_view line) { write(out_, line); }
  void info(std::string_view line) { write(format_ == WatchFormat::Text ? out_ : err_, line); }
  void error(std::string_view line) { write(err_, line); }
  // Null detaches. Set while no other thread writes, or under the guard's own care.
  void attach(OutputGuard* guard) {
    std::lock_guard lock(mutex_);
    guard_ = guard;
  }

 private:
  void write(std::ostream& stream, std::string_view line) {
    std::lock_guard lock(mutex_);
    if (guard_) guard_->beginOutput();
    stream << line << '\n';
    stream.flush();
    if (guard_) guard_->endOutput();
  }
  std::ostream& out_;
  std::ostream& err_;
  WatchFormat format_;
  std::mutex mutex_;
  OutputGuard* guard_ = nullptr;
};

}  // namespace host
