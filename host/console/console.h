// The host's output streams. Watch lines (text, CSV or JSON) go to standard output; messages
// for people (logs, command replies, status) go there too in text mode and to standard error
// when standard output carries CSV or JSON for another program; errors always go to standard
// error. Every host thread writes through one Console; each line is written whole and flushed.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace host {

enum class WatchFormat { Text, Csv, Json };

class Console {
 public:
  Console(std::ostream& out, std::ostream& err, WatchFormat format) : out_(out), err_(err), format_(format) {}
  WatchFormat format() const { return format_; }
  void data(std::string_view line) { write(out_, line); }
  void info(std::string_view line) { write(format_ == WatchFormat::Text ? out_ : err_, line); }
  void error(std::string_view line) { write(err_, line); }

 private:
  void write(std::ostream& stream, std::string_view line) {
    std::lock_guard lock(mutex_);
    stream << line << '\n';
    stream.flush();
  }
  std::ostream& out_;
  std::ostream& err_;
  WatchFormat format_;
  std::mutex mutex_;
};

}  // namespace host
