#include "devservice/statichost.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "devservice/gzipmember.h"
#include "platform/text.h"
#include "platform/url.h"
#include "platform/zipformat.h"

namespace vt::dev {
namespace {

const char* const kNotFoundPage =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>404 Not Found</title></head>\n"
    "<body><h1>404 Not Found</h1><p>Nothing is published at this address.</p>"
    "<p><small>vt-devservice</small></p></body></html>\n";

// An HTTP-date (IMF-fixdate): "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(time_t t) {
  tm g{};
  gmtime_r(&t, &g);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

std::optional<time_t> parseHttpDate(const std::string& s) {
  tm g{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &g);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&g);
}

// A strong validator: the content's CRC-32 and size, and the release it
// belongs to, which never changes once stored.
std::string etagOf(const ReleaseFiles& release, const IndexedFile& f) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08x-%llx-", f.crc, static_cast<unsigned long long>(f.size));
  return "\"" + std::string(buf) + release.id() + "\"";
}

// A reply's body that streams one entry out of the archive from `first`:
// the archive is read through a descriptor of the reply's own.
BodyProducer streamed(const ReleaseFiles& release, const IndexedFile& f, uint64_t first) {
  struct Stream {
    fs::File fd;
    FileSource source;
    EntryStream entry;
    uint64_t skip;
    Stream(int dup, uint64_t size, const IndexedFile& f, uint64_t first)
        : fd(dup), source(dup, size), entry(source, f.method, f.dataOffset, f.compressedSize, f.size), skip(first) {}
  };
  auto s = std::make_shared<Stream>(::fcntl(release.archiveFd(), F_DUPFD_CLOEXEC, 0), release.archiveSize(), f, first);
  return [s](char* dst, size_t max) -> Result<size_t> {
    if (!s->fd) return failed(plainError("cannot read the release's archive"));
    if (s->skip > 0) {
      if (auto skipped = s->entry.skip(std::exchange(s->skip, 0)); !skipped) return failed(skipped.error());
    }
    return s->entry.read(dst, max);
  };
}

// A body of at most this many bytes out of a file is read into memory and
// sent with its headers in one write: the server's calls around a sendfile
// (a descriptor of the reply's own, the headers apart, the socket's options
// set and reset) cost more than the copy.
constexpr uint64_t kReadWhole = 128 << 10;

// A deflated entry's gzip member, its deflate stream read straight out of
// the archive as it is sent.
BodyProducer gzipMember(const ReleaseFiles& release, const IndexedFile& f) {
  struct Member {
    std::shared_ptr<const ReleaseFiles> owner;
    uint64_t dataOffset, compressedSize;
    char trailer[kGzipTrailer];
    uint64_t sent = 0;
  };
  auto m = std::make_shared<Member>(Member{release.shared_from_this(), f.dataOffset, f.compressedSize, {}});
  gzipTrailer(f, m->trailer);
  return [m](char* dst, size_t max) -> Result<size_t> {
    const uint64_t total = kGzipHeader + m->compressedSize + kGzipTrailer;
    size_t n = 0;
    while (n < max && m->sent < total) {
      const uint64_t at = m->sent;
      size_t got = 0;
      if (at < kGzipHeader) {
        got = std::min<uint64_t>(max - n, kGzipHeader - at);
        std::memcpy(dst + n, kGzipHeaderBytes + at, got);
      } else if (at < kGzipHeader + m->compressedSize) {
        const uint64_t inStream = at - kGzipHeader;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(max - n, m->compressedSize - inStream));
        const auto read =
            fs::readFullAt(m->owner->archiveFd(), dst + n, want, m->dataOffset + inStream, "the release's archive", true);
        if (!read) return failed(read.error());
        if (*read != want) return failed(plainError("the release's archive ends early"));
        got = want;
      } else {
        const uint64_t inTrailer = at - kGzipHeader - m->compressedSize;
        got = std::min<uint64_t>(max - n, kGzipTrailer - inTrailer);
        std::memcpy(dst + n, m->trailer + inTrailer, got);
      }
      n += got;
      m->sent += got;
    }
    return n;
  };
}

// Whether an Accept-Encoding header takes gzip: "gzip", "x-gzip" or "*",
// with no q of zero.
bool acceptsGzip(std::string_view header) {
  for (size_t at = 0; at < header.size();) {
    size_t end = header.find(',', at);
    if (end == std::string_view::npos) end = header.size();
    const std::string item = text::toLower(text::trim(header.substr(at, end - at)));
    at = end + 1;
    const auto semi = item.find(';');
    const std::string coding = text::trim(item.substr(0, semi));
    if (coding != "gzip" && coding != "x-gzip" && coding != "*") continue;
    if (semi == std::string::npos) return true;
    std::string params = item.substr(semi + 1);
    std::erase(params, ' ');
    if (!text::hasPrefix(params, "q=")) return true;
    // q=0, q=0.0, q=0.000: refused; any other weight takes it.
    const std::string q = params.substr(2);
    return q.find_first_not_of("0.") != std::string::npos;
  }
  return false;
}

// Whether an If-None-Match list names `etag` (weak comparison) or is "*".
bool matchesAny(std::string_view list, const std::string& etag) {
  const std::string_view bare = std::string_view(etag);
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find(',', at);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(at, end - at);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == "*") return true;
    if (item.rfind("W/", 0) == 0) item.remove_prefix(2);
    if (item == bare) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

RangeChoice rangeFor(const std::string& header, uint64_t size) {
  using Kind = RangeChoice::Kind;
  if (header.rfind("bytes=", 0) != 0) return {};
  const std::string range = text::trim(header.substr(6));
  if (range.empty() || range.find(',') != std::string::npos) return {};
  const auto dash = range.find('-');
  if (dash == std::string::npos) return {};
  const std::string a = range.substr(0, dash), b = range.substr(dash + 1);
  auto number = [](const std::string& s) -> std::optional<uint64_t> {
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(s);
  };
  if (a.empty()) {  // the last N bytes
    const auto n = number(b);
    if (!n) return {};
    if (*n == 0 || size == 0) return {Kind::unsatisfiable};
    return {Kind::part, size - std::min(*n, size), size - 1};
  }
  const auto first = number(a);
  const auto last = b.empty() ? std::optional<uint64_t>(UINT64_MAX) : number(b);
  if (!first || !last || *last < *first) return {};
  if (*first >= size) return {Kind::unsatisfiable};
  return {Kind::part, *first, std::min(*last, size - 1)};
}

std::string contentTypeFor(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},     {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},            {".svg", "image/svg+xml"},
      {".png", "image/png"},                   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                 {".gif", "image/gif"},
      {".webp", "image/webp"},                 {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},    {".woff", "font/woff"},
      {".woff2", "font/woff2"},                {".ttf", "font/ttf"},
      {".otf", "font/otf"},                    {".txt", "text/plain; charset=utf-8"},
      {".xml", "application/xml"},             {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},           {".mp4", "video/mp4"},
      {".webm", "video/webm"},
  };
  const auto slash = path.rfind('/');
  const std::string lower = text::toLower(path.substr(slash == std::string_view::npos ? 0 : slash));
  for (const auto& [ext, type] : kTypes)
    if (text::hasSuffix(lower, ext)) return std::string(type);
  return "application/octet-stream";
}

HttpResponse notFound() {
  HttpResponse r;
  r.status = 404;
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  r.body = kNotFoundPage;
  return r;
}

bool badServePath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return true;
  for (std::string_view seg : {"/../", "/./"})
    if (path.find(seg) != std::string_view::npos || text::hasSuffix(path, seg.substr(0, seg.size() - 1))) return true;
  return false;
}

namespace {

// Whether the request's Accept names HTML, as a browser's page load does.
bool acceptsHtml(const HttpRequest& req) { return text::toLower(req.header("Accept")).find("text/html") != std::string::npos; }

// `req` without the headers that would make its answer conditional or
// partial: for a page served in place of another.
HttpRequest unconditional(const HttpRequest& req) {
  HttpRequest plain = req;
  std::erase_if(plain.headers, [](const auto& h) {
    const std::string name = text::toLower(h.first);
    return name == "range" || name == "if-range" || text::hasPrefix(name, "if-");
  });
  return plain;
}

}  // namespace

HttpResponse serveFile(ReleaseFiles& release, InflatedCache& cache, const std::string& inner, const HttpRequest& req,
                       const std::string& basePath, const Freshness& freshness, time_t now, bool spaFallback) {
  const std::string_view path = inner.empty() ? std::string_view() : std::string_view(inner).substr(1);
  const bool slashed = !inner.empty() && inner.back() == '/';
  const std::string name = slashed ? std::string(path) + "index.html" : std::string(path);
  const auto found = inner.empty() ? std::nullopt : release.file(name);
  if (!found) {
    if (inner.empty() || (!slashed && release.folder(path))) {
      // A folder without its trailing slash, the release's root included:
      // the browser is sent to the slash, so that relative links resolve
      // inside the folder.
      HttpResponse r;
      r.status = 301;
      // The path was decoded: encoded again, the Location leads back to
      // this folder whatever its name holds ("#", "?", "%", spaces).
      r.headers.emplace_back("Location",
                             basePath + url::encodePath(req.path + "/") + (req.query.empty() ? "" : "?" + req.query));
      r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
      r.headers.emplace_back("Cache-Control", freshness.cacheControl);
      r.body = "<!doctype html><title>301 Moved Permanently</title><p>Moved to the folder's own address.</p>\n";
      return r;
    }
    if (release.file("404.html")) {
      HttpResponse page = serveFile(release, cache, "/404.html", unconditional(req), basePath, freshness, now, false);
      if (page.status == 200) page.status = 404;
      return page;
    }
    const std::string_view last = std::string_view(inner).substr(inner.rfind('/') + 1);
    if (spaFallback && last.find('.') == std::string_view::npos && acceptsHtml(req) &&
        release.file("index.html"))
      return serveFile(release, cache, "/index.html", req, basePath, freshness, now, false);
    return notFound();
  }
  const IndexedFile& f = *found;

  HttpResponse r;
  // A file the archive holds deflated, and smaller for it, goes out as the
  // archive holds it, gzip-wrapped, to a client that takes gzip: a
  // representation of its own, with its own validator. (Content that does
  // not shrink, such as an image, is deflated in stored blocks: it goes as
  // it is.) A range is always of the identity bytes.
  const bool deflated =
      f.method == zipfmt::kMethodDeflate && f.compressedSize + kGzipHeader + kGzipTrailer < f.size;
  const std::string rangeHeader = req.header("Range");
  const bool gzip = deflated && rangeHeader.empty() && acceptsGzip(req.header("Accept-Encoding"));
  // A release whose files were cut short since it was checked (a damaged
  // disk, a truncation) would send a short body, or none, under a full
  // Content-Length: it answers 503 for every file it no longer holds whole.
  // Content kept in memory was read whole and its CRC-32 checked, and goes
  // out whatever has become of the files since; a body read whole out of a
  // file finds it short itself. Every answer that reads nothing now (a
  // HEAD, a 304, a body sent with sendfile or streamed) looks at the files'
  // sizes first.
  const bool stored = f.method == zipfmt::kMethodStored;
  const bool body = req.method != "HEAD";  // a HEAD reply sends none: nothing is read for it
  const auto form = gzip ? InflatedCache::Form::gzip : InflatedCache::Form::plain;
  std::shared_ptr<const SharedBytes> kept = stored ? nullptr : cache.kept(release, f, form);
  const auto damaged = [&release, &f]() -> std::optional<HttpResponse> {
    if (std::string why = release.damage(f); !why.empty()) return messageResponse(503, why);
    return std::nullopt;
  };
  const auto cannotServe = [&](const Error& e) {
    return damaged().value_or(messageResponse(500, text::cat("cannot serve ", text::quote(name), ": ", e.text())));
  };
  // A time in the future (several changes within a second) is shown as
  // now; it still answers If-Modified-Since by the time it stands for.
  std::string etag = etagOf(release, f);
  if (gzip) etag.insert(etag.size() - 1, "-gzip");
  const std::string modified = httpDate(std::min(freshness.changed, now));
  r.headers = {{"ETag", etag},
               {"Last-Modified", modified},
               {"Cache-Control", freshness.cacheControl},
               {"Accept-Ranges", "bytes"},
               {"Content-Type", contentTypeFor(name)}};
  if (deflated) r.headers.emplace_back("Vary", "Accept-Encoding");
  if (gzip) r.headers.emplace_back("Content-Encoding", "gzip");
  // Conditional requests: If-None-Match decides when present, else
  // If-Modified-Since.
  const std::string noneMatch = req.header("If-None-Match");
  bool unchanged = false;
  if (!noneMatch.empty()) {
    unchanged = matchesAny(noneMatch, etag);
  } else if (const auto since = parseHttpDate(req.header("If-Modified-Since"))) {
    unchanged = freshness.changed <= *since;
  }
  if (unchanged) {
    if (!kept)
      if (auto refused = damaged()) return *refused;
    r.status = 304;
    return r;
  }
  if (gzip) {
    r.length = gzipMemberSize(f);
    // Out of memory while kept there, else read out of the archive as it
    // is sent (never, for a HEAD).
    if (body) {
      auto member = kept ? std::move(kept) : cache.get(release, f, form);
      if (!member) return cannotServe(member.error());
      if (*member) {
        r.shared = std::move(*member);
        return r;
      }
    }
    if (auto refused = damaged()) return *refused;
    r.produce = gzipMember(release, f);
    return r;
  }
  RangeChoice range;
  const std::string ifRange = req.header("If-Range");
  // If-Range: the range only while the file is still the one named.
  if (!rangeHeader.empty() && (ifRange.empty() || ifRange == etag || ifRange == modified))
    range = rangeFor(rangeHeader, f.size);
  if (range.kind == RangeChoice::Kind::unsatisfiable) {
    HttpResponse refused;
    refused.status = 416;
    refused.headers = {{"Content-Range", text::cat("bytes */", f.size)}, {"Content-Type", "text/plain; charset=utf-8"}};
    refused.body = "range not satisfiable\n";
    return refused;
  }
  uint64_t first = 0, length = f.size;
  if (range.kind == RangeChoice::Kind::part) {
    r.status = 206;
    r.headers.emplace_back("Content-Range", text::cat("bytes ", range.first, "-", range.last, "/", f.size));
    first = range.first;
    length = range.last - range.first + 1;
  }
  r.length = length;
  // Stored content goes out of the archive. Compressed content goes out of
  // memory while it is kept there, else out of the copy inflated when it
  // was checked; a release checked before such copies were made has it
  // inflated when asked for, or streamed. Out of a file, a small body is
  // read into memory and goes out with the headers in one write; a larger
  // one with sendfile.
  if (!stored && body) {
    auto content = kept ? std::move(kept) : cache.get(release, f, form);
    if (!content) return cannotServe(content.error());
    if (*content) {
      r.shared = std::move(*content);
      r.offset = first;
      return r;
    }
  }
  if (stored || (f.plainOffset >= 0 && release.inflatedFd() >= 0)) {
    const int fd = stored ? release.archiveFd() : release.inflatedFd();
    const uint64_t at = (stored ? f.dataOffset : static_cast<uint64_t>(f.plainOffset)) + first;
    if (body && length <= kReadWhole) {
      auto content = cache.readForReply(fd, at, static_cast<size_t>(length));
      if (!content) return cannotServe(content.error());
      if (*content) {
        r.shared = std::move(*content);
        return r;
      }
    }
    if (auto refused = damaged()) return *refused;
    r.fileFd = fd;
    r.fileOwner = release.shared_from_this();
    r.offset = at;
    return r;
  }
  if (auto refused = damaged()) return *refused;
  r.produce = streamed(release, f, first);
  return r;
}

}  // namespace vt::dev
