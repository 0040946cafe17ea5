// Line editing for a person at a terminal (libedit): a prompt, editing keys, a history of the
// commands typed in this run, and Tab completion of command and variable names. Asynchronous
// output (watch and log lines) is written above the line being typed: the Console calls
// beginOutput/endOutput around each of its lines, which clear the typed line and draw it again
// after the output.
//
// Threads: one reader thread calls readLine(); any thread writes through the Console; close()
// comes from the thread that owns the editor. The editor's state is touched only under mutex_,
// which the reader holds while libedit works on a key and lets go while it waits for the next.
#pragma once

#include <histedit.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/console/console.h"

namespace host {

class LineEditor : public OutputGuard {
 public:
  // An editor on standard input and output, or null when either is not a terminal.
  // `words`: what Tab completes (command names, variable names).
  static std::unique_ptr<LineEditor> openOnTerminal(std::string prompt, std::vector<std::string> words);
  ~LineEditor() override;

  // The next line typed, without its newline; nullopt at end of input (Ctrl-D on an empty
  // line) or after close().
  std::optional<std::string> readLine();
  // Makes a blocked readLine() return nullopt; the terminal gets its settings back as it returns.
  void close();

  void beginOutput() override;
  void endOutput() override;

 private:
  LineEditor(std::string prompt, std::vector<std::string> words);
  static int readCharacter(EditLine* el, wchar_t* out);
  static const char* promptOf(EditLine* el);
  static unsigned char complete(EditLine* el, int key);

  std::string prompt_;
  std::vector<std::string> words_;
  EditLine* el_ = nullptr;
  History* history_ = nullptr;
  int wake_[2] = {-1, -1};  // close() writes to wake_[1]; readCharacter polls wake_[0]
  std::mutex mutex_;
  bool editing_ = false;  // inside el_gets: the prompt and the typed line are on the screen
  bool closed_ = false;
  std::mbstate_t decoding_{};
};

}  // namespace host
