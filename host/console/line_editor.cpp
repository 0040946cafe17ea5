// libedit line editor (see line_editor.h). readLine() on the reader thread, output guards on
// any writing thread, both under mutex_.
#include "host/console/line_editor.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cwchar>

#include "host/module/variable_catalog.h"

namespace host {

std::unique_ptr<LineEditor> LineEditor::openOnTerminal(std::string prompt, std::vector<std::string> words) {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return nullptr;
  std::unique_ptr<LineEditor> editor(new LineEditor(std::move(prompt), std::move(words)));
  if (!editor->el_ || !editor->history_ || editor->wake_[0] < 0) return nullptr;
  return editor;
}

LineEditor::LineEditor(std::string prompt, std::vector<std::string> words)
    : prompt_(std::move(prompt)), words_(std::move(words)) {
  std::sort(words_.begin(), words_.end());
  if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
  el_ = el_init("orvante-host", stdin, stdout, stderr);
  history_ = history_init();
  if (!el_ || !history_) return;
  HistEvent event;
  history(history_, &event, H_SETSIZE, 500);
  history(history_, &event, H_SETUNIQUE, 1);
  el_set(el_, EL_CLIENTDATA, this);
  el_set(el_, EL_EDITOR, "emacs");
  el_set(el_, EL_PROMPT, &LineEditor::promptOf);
  el_set(el_, EL_HIST, history, history_);
  el_set(el_, EL_GETCFN, &LineEditor::readCharacter);
  // The wide call: the narrow one copies the name and help text and never frees the copies.
  el_wset(el_, EL_ADDFN, L"orvante-complete", L"complete a command or variable name", &LineEditor::complete);
  el_set(el_, EL_BIND, "^I", "orvante-complete", nullptr);
  // The user's ~/.editrc may rebind keys, as in other libedit programs.
  el_source(el_, nullptr);
}

LineEditor::~LineEditor() {
  if (el_) el_end(el_);
  if (history_) history_end(history_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

const char* LineEditor::promptOf(EditLine* el) {
  void* self = nullptr;
  el_get(el, EL_CLIENTDATA, &self);
  return static_cast<LineEditor*>(self)->prompt_.c_str();
}

// Entered with mutex_ held by the reader (libedit has finished with the previous key); lets
// it go while waiting, so that other threads can write, and takes it again for libedit's
// handling of the new key.
int LineEditor::readCharacter(EditLine* el, wchar_t* out) {
  void* data = nullptr;
  el_get(el, EL_CLIENTDATA, &data);
  auto* self = static_cast<LineEditor*>(data);
  self->mutex_.unlock();
  int result = 0;
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {self->wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      result = -1;
      break;
    }
    if (fds[1].revents != 0) break;  // closed: end of input
    char byte = 0;
    const ssize_t n = read(STDIN_FILENO, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of input
    wchar_t wide = 0;
    const std::size_t used = std::mbrtowc(&wide, &byte, 1, &self->decoding_);
    if (used == static_cast<std::size_t>(-2)) continue;  // a multibyte character goes on
    if (used == static_cast<std::size_t>(-1)) {
      self->decoding_ = {};
      wide = static_cast<unsigned char>(byte);
    }
    *out = wide;
    result = 1;
    break;
  }
  self->mutex_.lock();
  return result;
}

unsigned char LineEditor::complete(EditLine* el, int) {
  void* data = nullptr;
  el_get(el, EL_CLIENTDATA, &data);
  auto* self = static_cast<LineEditor*>(data);
  const LineInfo* line = el_line(el);
  const char* start = line->cursor;
  while (start > line->buffer && start[-1] != ' ') --start;
  const std::string word = upperCase(std::string_view(start, static_cast<std::size_t>(line->cursor - start)));
  std::vector<const std::string*> matches;
  for (const std::string& w : self->words_) {
    if (upperCase(w).rfind(word, 0) == 0) matches.push_back(&w);
  }
  if (matches.empty()) return CC_REFRESH_BEEP;
  // The longest common prefix of the matches; their list when that adds nothing.
  std::size_t common = matches.front()->size();
  for (const std::string* m : matches) {
    std::size_t i = 0;
    while (i < common && i < m->size() && std::toupper(static_cast<unsigned char>((*m)[i])) ==
                                              std::toupper(static_cast<unsigned char>((*matches.front())[i])))
      ++i;
    common = i;
  }
  if (common > word.size() || matches.size() == 1) {
    el_deletestr(el, static_cast<int>(word.size()));
    std::string insert = matches.front()->substr(0, common);
    if (matches.size() == 1) insert += ' ';
    el_insertstr(el, insert.c_str());
    return CC_REFRESH;
  }
  std::string list = "\n";
  for (const std::string* m : matches) list += *m + "  ";
  std::fputs(list.c_str(), stdout);
  std::fputs("\n", stdout);
  return CC_REDISPLAY;
}

std::optional<std::string> LineEditor::readLine() {
  std::lock_guard lock(mutex_);
  if (closed_) return std::nullopt;
  editing_ = true;
  int count = 0;
  const char* text = el_gets(el_, &count);
  editing_ = false;
  if (!text || count <= 0) {
    // Closed: the prompt goes; Ctrl-D: the next output starts on a line of its own.
    std::fputs(closed_ ? "\r\033[J" : "\n", stdout);
    std::fflush(stdout);
    return std::nullopt;
  }
  std::string line(text, static_cast<std::size_t>(count));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.find_first_not_of(' ') != std::string::npos) {
    HistEvent event;
    history(history_, &event, H_ENTER, line.c_str());
  }
  return line;
}

void LineEditor::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  const char byte = 'x';
  [[maybe_unused]] ssize_t n = write(wake_[1], &byte, 1);
}

void LineEditor::beginOutput() {
  mutex_.lock();
  if (editing_) {
    // Back to the start of the typed line and clear it to the end of the screen (a long line
    // may wrap onto further rows).
    const LineInfo* line = el_line(el_);
    const int columns = [&] {
      int c = 0;
      el_get(el_, EL_GETTC, "co", &c);
      return c > 0 ? c : 80;
    }();
    const auto typed = static_cast<long>(prompt_.size()) + (line->cursor - line->buffer);
    const long rows = typed / columns;
    if (rows > 0) std::fprintf(stdout, "\r\033[%ldA", rows);
    std::fputs("\r\033[J", stdout);
    std::fflush(stdout);
  }
}

void LineEditor::endOutput() {
  if (editing_) el_set(el_, EL_REFRESH);
  std::fflush(stdout);
  mutex_.unlock();
}

}  // namespace host
