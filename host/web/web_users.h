// Who may use the web server: the users file (NAME ROLE HASH per line, the token kept only as
// its crypto_pwhash_str hash) or the single token file (one engineer), and the roles. Loaded
// on the main thread before the server starts; identify() on every server thread at once.
//
// Verifying a token against its hash is slow by design (Argon2id), so a match once verified is
// kept in memory, keyed by a keyed BLAKE2b digest of the token (a key drawn at start-up): the
// clear token is never stored. Unverified tokens are verified one at a time, so a flood of
// wrong tokens costs one thread and one hash's memory, whatever the number of clients.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/web/access_token.h"

namespace host::web {

// Ordered: each role may do what the ones before it may.
enum class Role { Viewer, Operator, Engineer };

std::string_view roleName(Role role);
std::optional<Role> roleFromName(std::string_view name);

struct Identity {
  std::string user;
  Role role = Role::Viewer;
};

// The token of an Authorization header value "Bearer TOKEN" (scheme in any case); nullopt for
// any other scheme or an empty token.
std::optional<std::string_view> bearerToken(std::string_view authorization);

class WebUsers {
 public:
  // The users file; nullopt and *error (naming the file and line, never a hash) when it cannot
  // be read, a line is malformed, a role is unknown or a name is repeated. An empty file is
  // an error too: nobody could sign in.
  static std::unique_ptr<WebUsers> load(const std::filesystem::path& file, std::string* error);
  // The single token file's token: one engineer, named kTokenUser.
  static std::unique_ptr<WebUsers> fromToken(AccessToken token);

  // Adds NAME with ROLE to the users file (created, mode 0600, when missing) and returns the new
  // token, which is shown once and stored nowhere; nullopt and *error on a bad name, a name
  // already there or a file that cannot be written.
  static std::optional<std::string> addUser(const std::filesystem::path& file, const std::string& name, Role role,
                                            std::string* error);

  // The identity an Authorization header value proves; nullopt for none or a wrong token.
  std::optional<Identity> identify(std::string_view authorization) const;

  static constexpr std::string_view kTokenUser = "token";

 private:
  struct User {
    std::string name;
    Role role;
    std::string hash;  // crypto_pwhash_str
  };
  using Digest = std::array<unsigned char, 32>;
  WebUsers();
  Digest digestOf(std::string_view token) const;

  std::vector<User> users_;
  std::optional<AccessToken> singleToken_;
  std::array<unsigned char, 32> cacheKey_{};
  mutable std::mutex cacheMutex_;
  mutable std::map<Digest, std::size_t> verified_;  // digest of a token -> index in users_
  mutable std::mutex verifyMutex_;                  // one slow verification at a time
};

}  // namespace host::web
