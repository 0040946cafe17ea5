// Command reader (see command_reader.h). The reader thread calls `run` under the gate, so that
// stop() returns only when no command is running and none will start.
#include "host/console/command_reader.h"

#include <clocale>
#include <iostream>

namespace host {

void CommandReader::start(std::function<void(const std::string&)> run) {
  std::setlocale(LC_CTYPE, "");
  editor_ = LineEditor::openOnTerminal("orvante> ", words_);
  if (editor_) {
    console_.attach(editor_.get());
    editorThread_ = std::thread([this, gate = gate_, run = std::move(run)] {
      while (std::optional<std::string> line = editor_->readLine()) {
        std::lock_guard lock(gate->mutex);
        if (!gate->open) return;
        run(*line);
      }
      // Ctrl-D at the prompt leaves, as in a shell.
      std::lock_guard lock(gate->mutex);
      if (gate->open) run("quit");
    });
    return;
  }
  std::thread([gate = gate_, run = std::move(run)] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::lock_guard lock(gate->mutex);
      if (!gate->open) return;
      run(line);
    }
  }).detach();
}

void CommandReader::stop() {
  {
    std::lock_guard lock(gate_->mutex);
    gate_->open = false;
  }
  if (editor_) {
    editor_->close();
    if (editorThread_.joinable()) editorThread_.join();
    console_.attach(nullptr);
    editor_.reset();
  }
}

}  // namespace host
