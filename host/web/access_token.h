// The write token of the web server: read once from the token file at start-up, then only
// compared. Immutable after loading, so every server thread may check requests against it.
// The token itself never leaves this class: no accessor returns it and nothing logs it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace host::web {

class AccessToken {
 public:
  // The file's first line, without surrounding blanks; nullopt and *error when the file cannot
  // be read or holds no token (the message names the file, never its content).
  static std::optional<AccessToken> load(const std::filesystem::path& file, std::string* error);
  static AccessToken fromText(std::string token) { return AccessToken(std::move(token)); }

  // Whether `token` is this token. Takes the same time whatever it holds, for tokens up to
  // kMaxCompared bytes; longer ones are refused.
  bool accepts(std::string_view token) const;

  static constexpr std::size_t kMaxCompared = 1024;

 private:
  explicit AccessToken(std::string token) : token_(std::move(token)) {}
  std::string token_;
};

}  // namespace host::web
