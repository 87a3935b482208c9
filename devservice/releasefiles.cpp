#include "devservice/releasefiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/cores.h"
#include "platform/text.h"
#include "platform/zipformat.h"
#include "devservice/sqlite.h"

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

// plain: where a large compressed file's content starts in the release's
// inflated copy, or -1.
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
    "  size INTEGER NOT NULL,"
    "  plain INTEGER NOT NULL"
    ") WITHOUT ROWID;";

constexpr const char* kFileQuery = "SELECT folder, method, crc, data, csize, size, plain FROM entries WHERE key = ?";
// An index made before large files were kept inflated has no plain column.
constexpr const char* kOlderFileQuery = "SELECT folder, method, crc, data, csize, size, -1 FROM entries WHERE key = ?";

// Whether an entry's content is kept inflated beside the archive.
bool keptInflated(const ZipEntry& e) {
  return e.method == zipfmt::kMethodDeflate && e.uncompressedSize > 0;
}

// Where an entry's bytes are, by its place in the directory.
struct Placed {
  uint64_t dataAt = 0;
  int64_t plain = -1;
};

// Reads every entry's content through on a few threads, and writes the
// content of large compressed files into `plain`, one after another in
// directory order; gives where each entry's bytes are. Each worker takes
// every n-th entry; the first failure stops them all.
Result<std::vector<Placed>> checkContent(ArchiveSource& archive, const Layout& layout, int plain) {
  std::vector<Placed> placed(layout.entries());
  const unsigned workers = std::clamp(usableCores(), 1u, kWorkers);
  std::mutex mu;
  std::atomic<bool> stop{false};
  Status outcome;
  auto work = [&](unsigned index) {
    EntryChecker checker;
    uint64_t i = 0, plainAt = 0;
    Status mine = forEachEntry(archive, [&](const ZipEntry& e) -> Status {
      if (stop) return failed(plainError("stopped"));
      const uint64_t at = i++;
      const int64_t mineAt = keptInflated(e) ? static_cast<int64_t>(plainAt) : -1;
      if (mineAt >= 0) plainAt += e.uncompressedSize;
      if (at % workers != index) return {};
      ContentSink sink;
      if (mineAt >= 0)
        sink = [plain, mineAt, &e](uint64_t from, const char* data, size_t n) -> Status {
          return fs::writeAllAt(plain, data, n, static_cast<uint64_t>(mineAt) + from,
                                "the inflated copy of " + text::quote(e.name));
        };
      auto data = checker.check(archive, e, layout, sink);
      if (!data) return failed(data.error());
      placed[at] = Placed{*data, mineAt};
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
  return placed;
}

// Writes the index of the checked archive into `path`.
Status writeIndex(ArchiveSource& archive, const std::vector<Placed>& placed, const std::string& path) {
  auto opened = Database::open(path, Database::Mode::readWrite, kSchema, "the release index");
  if (!opened) return failed(opened.error());
  const Database& db = *opened;
  Transaction tx(db);
  if (!tx.begun()) return failed(db.lastError());
  Status s;
  {
    Statement insert(db, "INSERT INTO entries VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    Statement existing(db, "SELECT folder FROM entries WHERE key = ?");
    if (!insert.prepared() || !existing.prepared()) return failed(db.lastError());
    uint64_t i = 0;
    s = forEachEntry(archive, [&](const ZipEntry& e) -> Status {
      const uint64_t at = i++;
      const bool folder = e.name.back() == '/';
      const std::string key = *keyOf(folder ? std::string_view(e.name).substr(0, e.name.size() - 1) : e.name);
      const int step = insert.reset()
                           .bindBlob(1, key)
                           .bind(2, folder ? 1 : 0)
                           .bind(3, e.method)
                           .bind(4, e.crc)
                           .bind(5, static_cast<int64_t>(placed[at].dataAt))
                           .bind(6, static_cast<int64_t>(e.compressedSize))
                           .bind(7, static_cast<int64_t>(e.uncompressedSize))
                           .bind(8, placed[at].plain)
                           .step();
      if (step == SQLITE_DONE) return {};
      if (step != SQLITE_CONSTRAINT) return failed(db.lastError());
      // The name is there already: a folder named twice is harmless,
      // anything else is ambiguous.
      const bool twiceAFolder = folder && existing.reset().bindBlob(1, key).row() && existing.integer(0) == 1;
      if (twiceAFolder) return {};
      return failed(plainError("the archive names " + text::quote(e.name) + " twice"));
    });
  }
  if (!s) return s;
  {
    // A file's name followed, in key order, by a key under it: the name is
    // a file and a folder at once.
    Statement scan(db, "SELECT key, folder FROM entries ORDER BY key");
    if (!scan.prepared()) return failed(db.lastError());
    std::string previous;
    bool previousIsFile = false;
    while (scan.row()) {
      const std::string key = scan.blob(0);
      if (previousIsFile && key.size() > previous.size() && key.compare(0, previous.size(), previous) == 0 &&
          key[previous.size()] == kSeparator) {
        std::string name = previous;
        std::replace(name.begin(), name.end(), kSeparator, '/');
        return failed(plainError("the archive holds " + text::quote(name) + " as a file and as a folder"));
      }
      previous = key;
      previousIsFile = scan.integer(1) == 0;
    }
    if (!scan.done()) return failed(db.lastError());
  }
  return tx.commit();
}

// Checks every entry's content into the release's folder `dir` (the large
// compressed ones inflated into a copy beside the archive) and writes the
// index.
Status indexInto(ArchiveSource& archive, const Layout& layout, const std::string& dir) {
  const std::string plainPath = dir + "/" + kReleaseInflated;
  fs::File plain(::open(plainPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!plain) return failed(plainError("cannot keep inflated content: " + text::errnoText(errno)));
  auto placed = checkContent(archive, layout, plain.fd());
  if (!placed) return failed(placed.error());
  if (auto written = writeIndex(archive, *placed, dir + "/" + kReleaseIndex); !written) return written;
  struct stat st;
  if (::fstat(plain.fd(), &st) == 0 && st.st_size == 0) ::unlink(plainPath.c_str());
  return {};
}

}  // namespace

Status indexRelease(ArchiveSource& archive, const std::string& dir) {
  auto layout = checkDirectory(archive);
  if (!layout) return failed(layout.error());
  if (::mkdir(dir.c_str(), 0700) != 0)
    return failed(plainError(text::cat("cannot make the release's folder: ", text::errnoText(errno))));
  Status s;
  try {
    s = indexInto(archive, *layout, dir);
  } catch (const std::exception& ex) {  // out of memory, no thread to be had
    s = failed(plainError(text::cat("indexing the archive failed: ", ex.what())));
  }
  if (!s) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return s;
}

Result<std::shared_ptr<ReleaseFiles>> ReleaseFiles::open(const std::string& dir, std::string id, size_t heldEntries) {
  std::shared_ptr<ReleaseFiles> r(new ReleaseFiles);
  r->id_ = std::move(id);
  const std::string archive = dir + "/" + kReleaseArchive, index = dir + "/" + kReleaseIndex;
  r->archive_ = fs::File(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st;
  if (!r->archive_ || ::fstat(r->archive_.fd(), &st) != 0 || !S_ISREG(st.st_mode))
    return failed(plainError(text::cat("open ", archive, ": ", text::errnoText(errno))));
  r->archiveSize_ = static_cast<uint64_t>(st.st_size);
  r->stored_ = st.st_mtim.tv_sec;
  const std::string inflated = dir + "/" + kReleaseInflated;
  r->inflated_ = fs::File(::open(inflated.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!r->inflated_ && errno != ENOENT)
    return failed(plainError(text::cat("open ", inflated, ": ", text::errnoText(errno))));
  auto db = Database::open(index, Database::Mode::immutable, nullptr, "the index of " + r->id_);
  if (!db) return failed(db.error());
  const bool withPlain = Statement(*db, kFileQuery).prepared();
  // Every entry in key order, held when there are few enough of them.
  Statement all(*db, withPlain ? "SELECT key, folder, method, crc, data, csize, size, plain FROM entries ORDER BY key LIMIT ?"
                               : "SELECT key, folder, method, crc, data, csize, size, -1 FROM entries ORDER BY key LIMIT ?");
  all.bind(1, static_cast<int64_t>(std::min<size_t>(heldEntries, INT32_MAX)) + 1);
  uint64_t archiveEnd = 0;
  int64_t inflatedEnd = -1;
  bool fits = true;
  while (fits && all.row()) {
    const std::string_view key = all.blobView(0);
    HeldEntry e;
    e.keyAt = static_cast<uint32_t>(r->keys_.size());
    e.keyLength = static_cast<uint32_t>(key.size());
    e.folder = all.integer(1) != 0;
    e.file.method = static_cast<uint16_t>(all.integer(2));
    e.file.crc = static_cast<uint32_t>(all.integer(3));
    e.file.dataOffset = static_cast<uint64_t>(all.integer(4));
    e.file.compressedSize = static_cast<uint64_t>(all.integer(5));
    e.file.size = static_cast<uint64_t>(all.integer(6));
    e.file.plainOffset = all.integer(7);
    fits = r->held_.size() < heldEntries && r->keys_.size() + key.size() <= UINT32_MAX;
    if (!fits) break;
    if (!e.folder) {
      archiveEnd = std::max(archiveEnd, e.file.dataOffset + e.file.compressedSize);
      if (e.file.plainOffset >= 0) inflatedEnd = std::max(inflatedEnd, e.file.plainOffset + static_cast<int64_t>(e.file.size));
    }
    r->keys_.append(key);
    r->held_.push_back(e);
  }
  if (auto read = all.done(); !read) return failed(read.error());
  if (fits) {
    r->isHeld_ = true;
    r->keys_.shrink_to_fit();
    r->held_.shrink_to_fit();
  } else {
    r->keys_ = std::string();
    r->held_ = std::vector<HeldEntry>();
    r->db_ = std::move(*db);
    r->fileQuery_ = std::make_unique<Statement>(r->db_, withPlain ? kFileQuery : kOlderFileQuery);
    r->folderQuery_ = std::make_unique<Statement>(r->db_, "SELECT 1 FROM entries WHERE key >= ? AND key < ? LIMIT 1");
    if (!r->fileQuery_->prepared() || !r->folderQuery_->prepared()) return failed(r->db_.lastError());
    // What the index needs of each file: every entry's data within the
    // archive, every inflated copy within the inflated file.
    Statement needs(r->db_, withPlain ? "SELECT IFNULL(MAX(data + csize), 0), IFNULL(MAX(CASE WHEN plain >= 0 THEN plain "
                                        "+ size END), -1) FROM entries WHERE folder = 0"
                                      : "SELECT IFNULL(MAX(data + csize), 0), -1 FROM entries WHERE folder = 0");
    if (!needs.row()) return failed(r->db_.lastError());
    archiveEnd = static_cast<uint64_t>(needs.integer(0));
    inflatedEnd = needs.integer(1);
  }
  if (std::string why = r->damage(archiveEnd, inflatedEnd); !why.empty()) return failed(plainError(why));
  return r;
}

size_t ReleaseFiles::heldBytes() const {
  // Unheld, the index's own page cache: SQLite's default of at most 2,000 KiB.
  return sizeof(*this) + id_.capacity() +
         (isHeld_ ? keys_.capacity() + held_.capacity() * sizeof(HeldEntry) : size_t{2000} << 10);
}

std::vector<ReleaseFiles::HeldEntry>::const_iterator ReleaseFiles::heldFrom(std::string_view key) const {
  return std::lower_bound(held_.begin(), held_.end(), key,
                          [this](const HeldEntry& e, std::string_view k) { return keyAt(e) < k; });
}

std::string ReleaseFiles::damage(const IndexedFile& f) const {
  return damage(f.dataOffset + f.compressedSize, f.plainOffset >= 0 ? f.plainOffset + static_cast<int64_t>(f.size) : -1);
}

std::string ReleaseFiles::damage(uint64_t archiveEnd, int64_t inflatedEnd) const {
  const auto sizeOf = [](int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  };
  const auto shortOf = [this](const char* what, uint64_t size, uint64_t end) {
    return text::cat("release ", id_, " is damaged: its ", what, " is ", size, " bytes, its index needs ", end,
                     "; deploy it again");
  };
  if (const uint64_t size = sizeOf(archive_.fd()); size < archiveEnd) return shortOf("archive", size, archiveEnd);
  if (inflatedEnd < 0) return "";
  const uint64_t size = inflated_ ? sizeOf(inflated_.fd()) : 0;
  if (size < static_cast<uint64_t>(inflatedEnd)) return shortOf("inflated content", size, static_cast<uint64_t>(inflatedEnd));
  return "";
}

ReleaseFiles::~ReleaseFiles() {
  // Statements go before the connection they belong to.
  fileQuery_.reset();
  folderQuery_.reset();
}

std::optional<IndexedFile> ReleaseFiles::file(std::string_view path) {
  const auto key = keyOf(path);
  if (!key || key->empty()) return std::nullopt;
  if (isHeld_) {
    const auto it = heldFrom(*key);
    if (it == held_.end() || keyAt(*it) != *key || it->folder) return std::nullopt;
    return it->file;
  }
  std::lock_guard<std::mutex> lock(mu_);
  Statement& q = *fileQuery_;
  if (!q.reset().bindBlob(1, *key).row() || q.integer(0) != 0) return std::nullopt;
  IndexedFile f;
  f.method = static_cast<uint16_t>(q.integer(1));
  f.crc = static_cast<uint32_t>(q.integer(2));
  f.dataOffset = static_cast<uint64_t>(q.integer(3));
  f.compressedSize = static_cast<uint64_t>(q.integer(4));
  f.size = static_cast<uint64_t>(q.integer(5));
  f.plainOffset = q.integer(6);
  return f;
}

bool ReleaseFiles::folder(std::string_view path) {
  if (path.empty()) return true;
  const auto key = keyOf(path);
  if (!key) return false;
  if (isHeld_) {
    if (const auto it = heldFrom(*key); it != held_.end() && keyAt(*it) == *key) return it->folder;
    const std::string under = *key + kSeparator;
    const auto it = heldFrom(under);
    return it != held_.end() && keyAt(*it).substr(0, under.size()) == under;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (fileQuery_->reset().bindBlob(1, *key).row()) return fileQuery_->integer(0) == 1;
  // Some entry under it: a key from "<key>\x01" up to "<key>\x02".
  return folderQuery_->reset().bindBlob(1, *key + kSeparator).bindBlob(2, *key + static_cast<char>(kSeparator + 1)).row();
}

}  // namespace vt::dev
