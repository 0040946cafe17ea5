// The reader of commands on standard input. On a terminal (standard input and output both) it
// reads with the line editor: prompt, editing, history, completion, output kept above the
// typed line; Ctrl-D at the prompt quits. Otherwise it reads plain lines, one command per line, with nothing written back
// but the replies, as scripts expect; the end of
// the input ends the reading, not the run.
// Threads: start()/stop() on the host's main thread; the reader thread of its own calls `run`
// for each line. A plain reader may stay blocked in a read after stop(): it is detached and
// calls `run` no more once stop() has returned.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/console/console.h"
#include "host/console/line_editor.h"

namespace host {

class CommandReader {
 public:
  // `words`: what Tab completes on a terminal.
  CommandReader(Console& console, std::vector<std::string> words) : console_(console), words_(std::move(words)) {}
  ~CommandReader() { stop(); }
  void start(std::function<void(const std::string&)> run);
  void stop();
  bool onTerminal() const { return editor_ != nullptr; }

 private:
  struct Gate {
    std::mutex mutex;
    bool open = true;
  };
  Console& console_;
  std::vector<std::string> words_;
  std::unique_ptr<LineEditor> editor_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::thread editorThread_;
};

}  // namespace host
