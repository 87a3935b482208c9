#include "devservice/releasefiles.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "deployer/platform/text.h"

namespace vt::dev {
namespace {

// Entries are checked on at most this many threads.
constexpr unsigned kWorkers = 4;

// The index is keyed by path with every "/" as "\x01", which sorts below
// every byte a name may hold: a folder's entries then sort right after the
// folder's own name, before any sibling such as "a.txt" after "a". Entry
// names never hold control characters, so the mapping is one to one.
constexpr char kSeparator = '\x01';

// The key of `path`, or nullopt when no entry can have it.
std::optional<std::string> keyOf(std::string_view path) {
  std::string key(path);
  for (char& c : key) {
    if (c == kSeparator) return std::nullopt;
    if (c == '/') c = kSeparator;
  }
  return key;
}

constexpr const char* kSchema =
    "PRAGMA journal_mode=OFF;"
    "PRAGMA synchronous=OFF;"
    "CREATE TABLE entries ("
    "  key BLOB PRIMARY KEY,"
    "  folder INTEGER NOT NULL,"
    "  method INTEGER NOT NULL,"
    "  crc INTEGER NOT NULL,"
    "  data INTEGER NOT NULL,"
    "  csize INTEGER NOT NULL,"
    "  size INTEGER NOT NULL"
    ") WITHOUT ROWID;";

Error databaseError(sqlite3* db, const std::string& what) {
  return plainError(text::cat(what, ": ", db == nullptr ? "out of memory" : sqlite3_errmsg(db)));
}

// The statement, finalized when it goes.
struct Prepared {
  sqlite3_stmt* s = nullptr;
  Prepared(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  ~Prepared() { sqlite3_finalize(s); }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
};

void bindKey(sqlite3_stmt* s, int i, const std::string& key) {
  sqlite3_bind_blob(s, i, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
}

// Reads every entry's content through on a few threads; gives where each
// entry's data starts, by its place in the directory. Each worker takes
// every n-th entry; the first failure stops them all.
Result<std::vector<uint64_t>> checkContent(ArchiveSource& archive, uint64_t count) {
  std::vector<uint64_t> dataAt(count);
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, kWorkers);
  std::mutex mu;
  std::atomic<bool> stop{false};
  Status outcome;
  auto work = [&](unsigned index) {
    EntryChecker checker;
    uint64_t i = 0;
    Status mine = forEachEntry(archive, [&](const ZipEntry& e) -> Status {
      if (stop) return failed(plainError("stopped"));
      const uint64_t at = i++;
      if (at % workers != index) return {};
      auto data = checker.check(archive, e);
      if (!data) return failed(data.error());
      dataAt[at] = *data;
      return {};
    });
    if (!mine && !stop.exchange(true)) {
      std::lock_guard<std::mutex> lock(mu);
      outcome = mine;
    }
  };
  try {
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < workers; ++t) threads.emplace_back(work, t);
    work(0);
    for (auto& t : threads) t.join();
  } catch (const std::exception& ex) {
    return failed(plainError(text::cat("checking the archive failed: ", ex.what())));
  }
  if (!outcome) return failed(outcome.error());
  return dataAt;
}

// Writes the index of the checked archive into `path`.
Status writeIndex(ArchiveSource& archive, const std::vector<uint64_t>& dataAt, const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close);
  if (rc != SQLITE_OK) return failed(databaseError(db, "create " + path));
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
    return failed(databaseError(db, "create " + path));
  Status s;
  {
    Prepared insert(db, "INSERT INTO entries VALUES (?, ?, ?, ?, ?, ?, ?)");
    Prepared existing(db, "SELECT folder FROM entries WHERE key = ?");
    if (insert.s == nullptr || existing.s == nullptr) return failed(databaseError(db, "index"));
    uint64_t i = 0;
    s = forEachEntry(archive, [&](const ZipEntry& e) -> Status {
      const uint64_t at = i++;
      const bool folder = e.name.back() == '/';
      const std::string key = *keyOf(folder ? std::string_view(e.name).substr(0, e.name.size() - 1) : e.name);
      sqlite3_reset(insert.s);
      bindKey(insert.s, 1, key);
      sqlite3_bind_int(insert.s, 2, folder ? 1 : 0);
      sqlite3_bind_int(insert.s, 3, e.method);
      sqlite3_bind_int64(insert.s, 4, e.crc);
      sqlite3_bind_int64(insert.s, 5, static_cast<int64_t>(dataAt[at]));
      sqlite3_bind_int64(insert.s, 6, static_cast<int64_t>(e.compressedSize));
      sqlite3_bind_int64(insert.s, 7, static_cast<int64_t>(e.uncompressedSize));
      const int step = sqlite3_step(insert.s);
      if (step == SQLITE_DONE) return {};
      if (step != SQLITE_CONSTRAINT) return failed(databaseError(db, "index"));
      // The name is there already: a folder named twice is harmless,
      // anything else is ambiguous.
      sqlite3_reset(existing.s);
      bindKey(existing.s, 1, key);
      const bool twiceAFolder = folder && sqlite3_step(existing.s) == SQLITE_ROW && sqlite3_column_int(existing.s, 0) == 1;
      if (twiceAFolder) return {};
      return failed(plainError("the archive names " + text::quote(e.name) + " twice"));
    });
  }
  if (!s) return s;
  {
    // A file's name followed, in key order, by a key under it: the name is
    // a file and a folder at once.
    Prepared scan(db, "SELECT key, folder FROM entries ORDER BY key");
    if (scan.s == nullptr) return failed(databaseError(db, "index"));
    std::string previous;
    bool previousIsFile = false;
    int step;
    while ((step = sqlite3_step(scan.s)) == SQLITE_ROW) {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(scan.s, 0));
      const std::string key(p == nullptr ? "" : p, static_cast<size_t>(sqlite3_column_bytes(scan.s, 0)));
      if (previousIsFile && key.size() > previous.size() && key.compare(0, previous.size(), previous) == 0 &&
          key[previous.size()] == kSeparator) {
        std::string name = previous;
        std::replace(name.begin(), name.end(), kSeparator, '/');
        return failed(plainError("the archive holds " + text::quote(name) + " as a file and as a folder"));
      }
      previous = key;
      previousIsFile = sqlite3_column_int(scan.s, 1) == 0;
    }
    if (step != SQLITE_DONE) return failed(databaseError(db, "index"));
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return failed(databaseError(db, "index"));
  return {};
}

}  // namespace

Status indexRelease(ArchiveSource& archive, const std::string& dir) {
  auto count = checkDirectory(archive);
  if (!count) return failed(count.error());
  auto dataAt = checkContent(archive, *count);
  if (!dataAt) return failed(dataAt.error());
  if (::mkdir(dir.c_str(), 0700) != 0) return failed(plainError(text::cat("create ", dir, ": ", text::errnoText(errno))));
  Status s;
  try {
    s = writeIndex(archive, *dataAt, dir + "/" + kReleaseIndex);
  } catch (const std::exception& ex) {
    s = failed(plainError(text::cat("indexing the archive failed: ", ex.what())));
  }
  if (!s) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return s;
}

Result<std::shared_ptr<ReleaseFiles>> ReleaseFiles::open(const std::string& dir, std::string id) {
  std::shared_ptr<ReleaseFiles> r(new ReleaseFiles);
  r->id_ = std::move(id);
  const std::string archive = dir + "/" + kReleaseArchive, index = dir + "/" + kReleaseIndex;
  r->archive_ = fs::File(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st;
  if (!r->archive_ || ::fstat(r->archive_.fd(), &st) != 0 || !S_ISREG(st.st_mode))
    return failed(plainError(text::cat("open ", archive, ": ", text::errnoText(errno))));
  r->archiveSize_ = static_cast<uint64_t>(st.st_size);
  r->stored_ = st.st_mtim.tv_sec;
  if (sqlite3_open_v2(index.c_str(), &r->db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(r->db_, "SELECT folder, method, crc, data, csize, size FROM entries WHERE key = ?", -1,
                         &r->fileQuery_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(r->db_, "SELECT 1 FROM entries WHERE key >= ? AND key < ? LIMIT 1", -1, &r->folderQuery_,
                         nullptr) != SQLITE_OK)
    return failed(databaseError(r->db_, "open " + index));
  return r;
}

ReleaseFiles::~ReleaseFiles() {
  sqlite3_finalize(fileQuery_);
  sqlite3_finalize(folderQuery_);
  sqlite3_close(db_);
}

std::optional<IndexedFile> ReleaseFiles::file(std::string_view path) {
  const auto key = keyOf(path);
  if (!key || key->empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  sqlite3_reset(fileQuery_);
  bindKey(fileQuery_, 1, *key);
  if (sqlite3_step(fileQuery_) != SQLITE_ROW || sqlite3_column_int(fileQuery_, 0) != 0) return std::nullopt;
  IndexedFile f;
  f.method = static_cast<uint16_t>(sqlite3_column_int(fileQuery_, 1));
  f.crc = static_cast<uint32_t>(sqlite3_column_int64(fileQuery_, 2));
  f.dataOffset = static_cast<uint64_t>(sqlite3_column_int64(fileQuery_, 3));
  f.compressedSize = static_cast<uint64_t>(sqlite3_column_int64(fileQuery_, 4));
  f.size = static_cast<uint64_t>(sqlite3_column_int64(fileQuery_, 5));
  return f;
}

bool ReleaseFiles::folder(std::string_view path) {
  if (path.empty()) return true;
  const auto key = keyOf(path);
  if (!key) return false;
  std::lock_guard<std::mutex> lock(mu_);
  sqlite3_reset(fileQuery_);
  bindKey(fileQuery_, 1, *key);
  if (sqlite3_step(fileQuery_) == SQLITE_ROW) return sqlite3_column_int(fileQuery_, 0) == 1;
  // Some entry under it: a key from "<key>\x01" up to "<key>\x02".
  sqlite3_reset(folderQuery_);
  bindKey(folderQuery_, 1, *key + kSeparator);
  bindKey(folderQuery_, 2, *key + static_cast<char>(kSeparator + 1));
  return sqlite3_step(folderQuery_) == SQLITE_ROW;
}

}  // namespace vt::dev
