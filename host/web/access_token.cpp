// Loading and constant-time checking of the write token (see access_token.h).
#include "host/web/access_token.h"

#include <array>
#include <cstdint>
#include <fstream>

namespace host::web {

std::optional<AccessToken> AccessToken::load(const std::filesystem::path& file, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) {
    if (error) *error = "cannot read the token file " + file.string();
    return std::nullopt;
  }
  const std::size_t first = line.find_first_not_of(" \t\r");
  const std::size_t last = line.find_last_not_of(" \t\r");
  if (first == std::string::npos) {
    if (error) *error = "the token file " + file.string() + " holds no token on its first line";
    return std::nullopt;
  }
  std::string token = line.substr(first, last - first + 1);
  if (token.size() > kMaxCompared) {
    if (error) *error = "the token in " + file.string() + " is longer than " + std::to_string(kMaxCompared) + " bytes";
    return std::nullopt;
  }
  return AccessToken(std::move(token));
}

bool AccessToken::accepts(std::string_view token) const {
  if (token.size() > kMaxCompared) return false;
  // Both sides are laid into buffers of one fixed size and compared in full, so the time
  // depends neither on where the first difference is nor on the length of either side.
  std::array<unsigned char, kMaxCompared> given{};
  std::array<unsigned char, kMaxCompared> wanted{};
  for (std::size_t i = 0; i < token.size(); ++i) given[i] = static_cast<unsigned char>(token[i]);
  for (std::size_t i = 0; i < token_.size(); ++i) wanted[i] = static_cast<unsigned char>(token_[i]);
  unsigned difference = token.size() == token_.size() ? 0u : 1u;
  volatile unsigned char acc = 0;
  for (std::size_t i = 0; i < kMaxCompared; ++i) acc = static_cast<unsigned char>(acc | (given[i] ^ wanted[i]));
  difference |= acc;
  return difference == 0;
}

}  // namespace host::web
