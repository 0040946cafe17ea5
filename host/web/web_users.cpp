// The users file, the single token and the cache of verified tokens (see web_users.h).
#include "host/web/web_users.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace host::web {
namespace {

// Turns an Authorization header value into a user and role, and makes the tokens such headers
// carry. load() or fromToken() builds an object whose users or single token stay fixed afterwards,
// so identify() reads them without a lock; only the cache of verified tokens changes, under its
// mutex. A token goes from bearerToken() to the digest lookup, and only a miss reaches the slow
// verification. addUser() works on the file alone, so a loaded object does not learn of the new
// user. The names below stand in the order of Role's enumerators, because both conversions cast
// between index and role.
constexpr std::string_view kRoleNames[] = {"viewer", "operator", "engineer"};

// Argon2id at a small cost: tokens are 256 random bits, so the hash needs no cost against
// guessing; it only keeps a copied users file from being used as is. 1 MiB per verification,
// one verification at a time: wrong tokens cannot use up the host's memory.
constexpr unsigned long long kHashOps = 3;
constexpr std::size_t kHashMemory = 1 << 20;
constexpr std::size_t kTokenBytes = 32;
// The length of a token that addUser() makes: base64url of kTokenBytes, without padding.
const std::size_t kTokenLength = sodium_base64_ENCODED_LEN(kTokenBytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING) - 1;

// The static runs sodium_init() once, even with several threads arriving together, and remembers a
// failure; a negative result is the only failure, since 1 means already initialised.
bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Whitespace must stay excluded because it separates the fields of a line, and '#' because load()
// skips lines that begin with it. The explicit ranges keep the result independent of the locale.
bool validUserName(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
  });
}

}  // namespace

std::string_view roleName(Role role) { return kRoleNames[static_cast<int>(role)]; }

std::optional<Role> roleFromName(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kRoleNames); ++i) {
    if (kRoleNames[i] == name) return static_cast<Role>(i);
  }
  return std::nullopt;
}

std::optional<std::string_view> bearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer";
  // The length test comes first, so a bare "Bearer" (6 characters) is refused before the character
  // at index 6 is read.
  if (authorization.size() <= kScheme.size() || authorization[kScheme.size()] != ' ') return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = authorization[i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != kScheme[i]) return std::nullopt;
  }
  std::string_view token = authorization.substr(kScheme.size());
  // With nothing but spaces left, the search returns npos and min() cuts it to the view's size, so
  // the token becomes empty and is refused below. The result is a view into the caller's text and
  // must not outlive it.
  token.remove_prefix(std::min(token.find_first_not_of(' '), token.size()));
  if (token.empty()) return std::nullopt;
  return token;
}

WebUsers::WebUsers() {
  if (sodiumReady()) randombytes_buf(cacheKey_.data(), cacheKey_.size());
}

std::unique_ptr<WebUsers> WebUsers::fromToken(AccessToken token) {
  std::unique_ptr<WebUsers> users(new WebUsers());
  users->singleToken_ = std::move(token);
  return users;
}

// Fills a new object and hands it out only after the last line has passed; the first bad line
// discards everything read so far.
std::unique_ptr<WebUsers> WebUsers::load(const std::filesystem::path& file, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return nullptr;
  };
  if (!sodiumReady()) return fail("libsodium cannot start");
  std::ifstream in(file);
  if (!in) return fail("cannot read the users file " + file.string());
  std::unique_ptr<WebUsers> users(new WebUsers());
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string where = file.string() + ":" + std::to_string(number);
    std::istringstream fields(line);
    std::string name, role, hash, extra;
    // Blank and comment lines are skipped but still counted, so the numbers in error messages
    // match the file.
    if (!(fields >> name) || name.front() == '#') continue;
    if (!(fields >> role >> hash) || (fields >> extra)) return fail(where + ": expected NAME ROLE HASH");
    if (!validUserName(name)) return fail(where + ": a user name takes letters, digits, '_', '-' and '.'");
    std::optional<Role> r = roleFromName(role);
    if (!r) return fail(where + ": the role must be viewer, operator or engineer");
    // crypto_pwhash_STRBYTES includes the terminating NUL, so the text itself must be shorter.
    // Only prefix and length are checked here; the hash is first parsed when a token is verified.
    if (hash.rfind("$argon2", 0) != 0 || hash.size() >= crypto_pwhash_STRBYTES)
      return fail(where + ": the hash is not one that --add-user writes");
    for (const User& u : users->users_) {
      if (u.name == name) return fail(where + ": the user " + name + " is listed twice");
    }
    users->users_.push_back(User{name, *r, hash});
  }
  // addUser() searches for the words "lists nobody" in this message, so the two must change
  // together.
  if (users->users_.empty()) return fail("the users file " + file.string() + " lists nobody");
  return users;
}

std::optional<std::string> WebUsers::addUser(const std::filesystem::path& file, const std::string& name, Role role,
                                             std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (!sodiumReady()) return fail("libsodium cannot start");
  if (!validUserName(name)) return fail("a user name takes letters, digits, '_', '-' and '.' (at most 64)");
  if (std::filesystem::exists(file)) {
    std::string why;
    std::unique_ptr<WebUsers> existing = load(file, &why);
    // A file holding only comments or blank lines may receive its first user; any other load error
    // stops here, before anything is appended.
    if (!existing && why.find("lists nobody") == std::string::npos) return fail(why);
    if (existing) {
      for (const User& u : existing->users_) {
        if (u.name == name) return fail("the users file " + file.string() + " has a user " + name + " already");
      }
    }
  }
  std::array<unsigned char, kTokenBytes> secret{};
  randombytes_buf(secret.data(), secret.size());
  // The encoder also writes a terminating NUL: 32 bytes become 43 characters, the buffer takes 44,
  // and the resize drops the NUL.
  std::string token(kTokenLength + 1, '\0');
  sodium_bin2base64(token.data(), token.size(), secret.data(), secret.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  token.resize(kTokenLength);
  sodium_memzero(secret.data(), secret.size());
  char hash[crypto_pwhash_STRBYTES];
  // The resulting string carries its own random salt and cost parameters, so changing the cost
  // constants affects new users only and existing hashes still verify.
  if (crypto_pwhash_str(hash, token.data(), token.size(), kHashOps, kHashMemory) != 0)
    return fail("cannot hash the new token (out of memory)");
  // The mode applies only when the file is created; an existing file keeps its permissions.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot write the users file " + file.string());
  const std::string line = name + " " + std::string(roleName(role)) + " " + hash + "\n";
  // The token is returned only once the whole line is written and synced; a short write counts as
  // a failure.
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) return fail("cannot write the users file " + file.string());
  return token;
}

WebUsers::Digest WebUsers::digestOf(std::string_view token) const {
  Digest d{};
  crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(token.data()), token.size(),
                     cacheKey_.data(), cacheKey_.size());
  return d;
}

std::optional<Identity> WebUsers::identify(std::string_view authorization) const {
  std::optional<std::string_view> token = bearerToken(authorization);
  if (!token) return std::nullopt;
  if (singleToken_) {
    if (!singleToken_->accepts(*token)) return std::nullopt;
    return Identity{std::string(kTokenUser), Role::Engineer};
  }
  // Only a token of the shape addUser() makes can match: anything else costs no hashing.
  if (token->size() != kTokenLength) return std::nullopt;
  const Digest digest = digestOf(*token);
  {
    // Held only for the lookup and the copy, so a token already verified does not wait behind a
    // slow verification.
    std::lock_guard lock(cacheMutex_);
    if (auto it = verified_.find(digest); it != verified_.end())
      return Identity{users_[it->second].name, users_[it->second].role};
  }
  // Taken after the cache lock is released; below, cacheMutex_ is taken inside verifyMutex_, and
  // that order must be kept. A wrong token of the right length is hashed once per user, as each
  // hash has its own salt.
  std::lock_guard verifying(verifyMutex_);
  for (std::size_t i = 0; i < users_.size(); ++i) {
    if (crypto_pwhash_str_verify(users_[i].hash.c_str(), token->data(), token->size()) == 0) {
      std::lock_guard lock(cacheMutex_);
      // One entry per user at most: a user's later token replaces an earlier one.
      std::erase_if(verified_, [&](const auto& entry) { return entry.second == i; });
      verified_[digest] = i;
      return Identity{users_[i].name, users_[i].role};
    }
  }
  return std::nullopt;
}

}  // namespace host::web
