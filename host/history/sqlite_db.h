// A thin owner of SQLite's connection and statement handles: opening, running SQL, binding
// and reading columns, with errors as text. One connection per thread that uses it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace host::history {

// Owns one prepared statement and finalizes it once: a move empties the source, and the declared
// moves rule out copies. A null handle is allowed, since finalizing null does nothing; it is what
// a failed prepare() leaves, so test the object before use.
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* s) : stmt_(s) {}
  Statement(Statement&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept {
    if (this != &o) {
      sqlite3_finalize(stmt_);
      stmt_ = std::exchange(o.stmt_, nullptr);
    }
    return *this;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  explicit operator bool() const { return stmt_ != nullptr; }

  // SQLite counts parameters from 1, while the column readers below count from 0.
  Statement& bind(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); return *this; }
  Statement& bind(int i, double v) { sqlite3_bind_double(stmt_, i, v); return *this; }
  Statement& bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the view may end before step(). The
    // length is passed, so no terminator is needed.
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int i, std::optional<int64_t> v) {
    if (v) sqlite3_bind_int64(stmt_, i, *v);
    else sqlite3_bind_null(stmt_, i);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }
  // sqlite3_reset alone keeps the old bindings; clearing them makes a parameter left unbound next
  // time NULL instead of the previous row's value.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  int64_t integer(int c) const { return sqlite3_column_int64(stmt_, c); }
  double real(int c) const { return sqlite3_column_double(stmt_, c); }
  bool isNull(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
  std::string text(int c) const {
    // The text is fetched before its size, because the fetch may convert the value and the size
    // must be that of the converted text. NULL and an empty text both come back empty; isNull()
    // tells them apart.
    const unsigned char* t = sqlite3_column_text(stmt_, c);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, c))) : std::string();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Owns one connection, move-only like Statement.
class Database {
 public:
  Database() = default;
  Database(Database&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Database& operator=(Database&& o) noexcept {
    if (this != &o) {
      close();
      db_ = std::exchange(o.db_, nullptr);
    }
    return *this;
  }
  ~Database() { close(); }

  // Read-write (created when missing) or read-only; false and *error when it cannot be opened.
  bool open(const std::filesystem::path& file, bool readOnly, std::string* error) {
    close();
    const int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    // NOMUTEX drops SQLite's lock on the connection, so two threads must not use it at the same
    // time.
    const int rc = sqlite3_open_v2(file.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    // A failed open usually still yields a handle, which holds the message and has to be closed,
    // in that order.
    if (rc != SQLITE_OK) {
      *error = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      close();
      return false;
    }
    // Results now carry the detailed code, so a comparison with a primary code such as SQLITE_BUSY
    // needs the low byte only.
    sqlite3_extended_result_codes(db_, 1);
    return true;
  }
  void close() {
    // With close_v2 a statement that outlives this object stays valid to finalize; SQLite frees
    // the connection after the last one.
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  bool isOpen() const { return db_ != nullptr; }
  // Runs one or more statements; the SQLite result code (SQLITE_OK on success).
  int exec(std::string_view sql) { return sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, nullptr); }
  // Compiles only the first statement in the text. On an error the result is false as a bool, and
  // error() has the reason until the next call on the connection.
  Statement prepare(std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
    return Statement(s);
  }
  std::string error() const { return db_ ? sqlite3_errmsg(db_) : "no database"; }
  int errorCode() const { return db_ ? sqlite3_errcode(db_) : SQLITE_MISUSE; }
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace host::history
