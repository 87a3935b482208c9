#pragma once
// The few SQLite calls the service's records and release indexes make,
// wrapped so that a statement is finalized and a transaction rolled back
// whatever path leaves them.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "deployer/errors.h"
#include "deployer/platform/text.h"

namespace vt::dev {

// One prepared statement, finalized when it goes.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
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
  int64_t integer(int col) { return sqlite3_column_int64(s_, col); }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
  int rc_;
};

// A transaction that is rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {
    ok_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~Transaction() {
    if (ok_ && !committed_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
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
