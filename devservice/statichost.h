#pragma once
// Serving a release's files as a static host does (RFC 9110): folders
// redirect to their slash and serve index.html, files carry their media
// type, ETag and Last-Modified, conditional requests get 304, one byte
// range gets 206, and nothing is ever read from outside the release. Files
// come out of the release's archive: stored ones with sendfile, compressed
// ones inflated once and kept for the next request, or streamed when large.
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "devservice/caches.h"
#include "devservice/releasefiles.h"
#include "devservice/server.h"

namespace vt::dev {

/// The media type a static host gives a file, by its extension.
std::string contentTypeFor(std::string_view path);

/// The 404 page.
HttpResponse notFound();

/// How the content at a URL may be cached: when it last changed there (the
/// source of Last-Modified and of If-Modified-Since's answer), and what
/// every answer says in Cache-Control.
struct Freshness {
  time_t changed = 0;
  std::string cacheControl;
};

/// Answers a GET or HEAD for `inner` (a path inside the release, "" or
/// starting with "/") of `req`. A folder asked for without its trailing
/// slash is redirected (301) to it, the query kept; `basePath` (the path of
/// the public URL, e.g. "/base", or "") leads the Location. `now` is the
/// time of the answer: a Last-Modified is never later.
///
/// A path the release does not hold is answered as static hosts answer
/// it: with the release's own 404.html, status 404, when it has one; else,
/// with `spaFallback`, a page a browser asks for (HTML accepted, no
/// extension in its last segment) gets the release's index.html, status
/// 200, so that a single-page application's routes work; else the built-in
/// 404. A missing asset ("/app.js", "/x.png") is always a 404.
HttpResponse serveFile(ReleaseFiles& release, InflatedCache& cache, const std::string& inner, const HttpRequest& req,
                       const std::string& basePath, const Freshness& freshness, time_t now, bool spaFallback = true);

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
