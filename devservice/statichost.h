#pragma once
// Serving a release's files as a static host does (RFC 9110): folders
// redirect to their slash and serve index.html, files carry their media
// type, ETag and Last-Modified, conditional requests get 304, one byte
// range gets 206, and nothing is ever read from outside the release. Files
// come out of the release's archive: stored ones with sendfile, compressed
// ones inflated once and kept for the next request, or streamed when large.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "devservice/releasefiles.h"
#include "devservice/server.h"

namespace vt::dev {

/// The media type a static host gives a file, by its extension.
std::string contentTypeFor(std::string_view path);

/// The 404 page.
HttpResponse notFound();

/// Inflated content of compressed files, shared by the replies that send it
/// and kept for the next ones. Memory stays within its limits whatever is
/// asked: what is kept, and what replies still hold beyond it.
class InflatedCache {
 public:
  struct Limits {
    size_t kept = size_t{64} << 20;   ///< content kept for later requests
    size_t entry = size_t{4} << 20;   ///< a larger file is streamed instead
    size_t live = size_t{128} << 20;  ///< held at once, kept or in replies
  };
  InflatedCache();
  explicit InflatedCache(Limits limits);
  /// The content of `file` of `release`, inflated once and its CRC-32
  /// checked; nullptr when it is to be streamed instead (too large, or the
  /// memory it would take is spent); an error when the stored content does
  /// not inflate to what was checked.
  [[nodiscard]] Result<std::shared_ptr<const std::string>> get(ReleaseFiles& release, const IndexedFile& file);
  /// Drops what it keeps of a release.
  void forget(const std::string& releaseId);

 private:
  struct Kept {
    std::string key;
    std::shared_ptr<const std::string> content;
  };
  Limits limits_;
  std::mutex mu_;
  std::list<Kept> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Kept>::iterator> byKey_;
  size_t keptBytes_ = 0;
  std::shared_ptr<std::atomic<size_t>> live_ = std::make_shared<std::atomic<size_t>>(0);
};

/// Answers a GET or HEAD for `inner` (a path inside the release, "" or
/// starting with "/") of `req`. A folder asked for without its trailing
/// slash is redirected (301) to it, the query kept; `basePath` (the path of
/// the public URL, e.g. "/base", or "") leads the Location.
HttpResponse serveFile(ReleaseFiles& release, InflatedCache& cache, const std::string& inner, const HttpRequest& req,
                       const std::string& basePath);

/// How a Range header applies to a file of `size` bytes: one byte range
/// (cut back to the file), the whole file (more than one range, another
/// unit, anything malformed), or none that the file can satisfy.
struct RangeChoice {
  enum class Kind { whole, part, unsatisfiable };
  Kind kind = Kind::whole;
  uint64_t first = 0, last = 0;  ///< inclusive, for a part
};
RangeChoice rangeFor(const std::string& header, uint64_t size);

/// A path a static host must not serve: a NUL anywhere, or "." and ".."
/// segments that could step outside the release.
bool badServePath(std::string_view path);

}  // namespace vt::dev
