#pragma once
// The few SQLite calls the service's records and release indexes make,
// wrapped so that a connection is closed, a statement finalized and a
// transaction rolled back whatever path leaves them.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/text.h"

namespace vt::dev {

// One database connection, closed when it goes. Every connection the
// service opens is made here, with its settings and schema.
class Database {
 public:
  /// immutable: a file written once and never changed again (a release's
  /// index), read with no locking and no check for changes.
  enum class Mode { readWrite, immutable };
  /// Opens `path` (read-write creates it) and runs `setup`, its pragmas and
  /// schema. Connections used from one thread at a time (the caller's lock)
  /// skip SQLite's own locking. Errors read "open <name>: <reason>".
  [[nodiscard]] static Result<Database> open(const std::string& path, Mode mode, const char* setup,
                                             const std::string& name) {
    sqlite3* db = nullptr;
    int flags = (mode == Mode::readWrite ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) |
                SQLITE_OPEN_NOMUTEX;
    std::string target = path;
    if (mode == Mode::immutable) {
      flags |= SQLITE_OPEN_URI;
      target = "file:" + uriPath(path) + "?immutable=1";
    }
    const int rc = sqlite3_open_v2(target.c_str(), &db, flags, nullptr);
    Database d(db);
    if (rc != SQLITE_OK) return failed(plainError(text::cat("open ", name, ": ", sqlite3_errstr(rc))));
    if (setup != nullptr) {
      if (auto s = d.exec(setup); !s) return failed(plainError(text::cat("open ", name, ": ", s.error().text())));
    }
    return d;
  }
  Database() = default;
  Database(Database&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Database& operator=(Database&& o) noexcept {
    std::swap(db_, o.db_);
    return *this;
  }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* get() const { return db_; }
  /// Runs statements that give no rows.
  Status exec(const char* sql) const {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
    Error e = plainError(text::cat("database: ", message != nullptr ? message : sqlite3_errmsg(db_)));
    sqlite3_free(message);
    return failed(e);
  }
  /// "database: <SQLite's words for the last failure>".
  Error lastError() const { return plainError(text::cat("database: ", sqlite3_errmsg(db_))); }

 private:
  // `path` as the path of a file: URI, every byte but letters, digits,
  // "-._~" and "/" escaped, so no "?", "#" or "%" in it is read as more.
  static std::string uriPath(const std::string& path) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : path) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  }
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// One prepared statement, finalized when it goes.
class Statement {
 public:
  Statement(const Database& db, const char* sql) : db_(db.get()) {
    rc_ = sqlite3_prepare_v2(db_, sql, -1, &s_, nullptr);
  }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int i, const std::string& v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int i, int64_t v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Statement& bindBlob(int i, std::string_view v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  /// Makes a prepared statement ready to be bound and run again.
  Statement& reset() {
    if (s_ != nullptr) {
      sqlite3_reset(s_);
      rc_ = SQLITE_OK;
    }
    return *this;
  }
  bool prepared() const { return s_ != nullptr; }
  /// Runs to the next row; gives SQLite's result code (SQLITE_ROW while
  /// there is a row, SQLITE_DONE at the end, or the failure).
  int step() {
    if (rc_ != SQLITE_OK && rc_ != SQLITE_ROW) return rc_;
    rc_ = sqlite3_step(s_);
    return rc_;
  }
  /// The next row: true while there is one.
  bool row() { return step() == SQLITE_ROW; }
  /// Runs a statement that gives no rows.
  Status run() {
    row();
    return done();
  }
  Status done() const {
    if (rc_ == SQLITE_DONE || rc_ == SQLITE_ROW || rc_ == SQLITE_OK) return {};
    return failed(plainError(text::cat("database: ", sqlite3_errmsg(db_))));
  }
  std::string text(int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, col)));
  }
  std::string blob(int col) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, col));
    return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, col)));
  }
  /// The blob of `col`, valid until the next step or reset.
  std::string_view blobView(int col) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, col));
    return p == nullptr ? std::string_view() : std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s_, col)));
  }
  int64_t integer(int col) { return sqlite3_column_int64(s_, col); }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
  int rc_;
};

// A transaction that is rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(const Database& db) : db_(db.get()) {
    ok_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~Transaction() {
    if (ok_ && !committed_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  /// Whether the transaction began.
  bool begun() const { return ok_; }
  Status commit() {
    if (!ok_ || sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      return failed(plainError(text::cat("database: ", sqlite3_errmsg(db_))));
    committed_ = true;
    return {};
  }

 private:
  sqlite3* db_;
  bool ok_ = false, committed_ = false;
};

}  // namespace vt::dev
