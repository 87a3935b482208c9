#include "devservice/statichost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <optional>

#include "deployer/platform/text.h"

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

// A strong validator from what changes when the file does: its size and
// modification time to the nanosecond.
std::string etagOf(const struct stat& st) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                    static_cast<unsigned long long>(st.st_mtim.tv_nsec));
  return buf;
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
  const std::string spec = text::trim(header.substr(6));
  if (spec.empty() || spec.find(',') != std::string::npos) return {};
  const auto dash = spec.find('-');
  if (dash == std::string::npos) return {};
  const std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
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

HttpResponse serveFile(const std::string& dir, const std::string& inner, const HttpRequest& req,
                       const std::string& basePath) {
  std::string file = dir + inner;
  struct stat st;
  if (file.back() != '/' && ::lstat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // A folder without its trailing slash: the browser is sent to the
    // slash, so that relative links resolve inside the folder.
    HttpResponse r;
    r.status = 301;
    r.headers.emplace_back("Location", basePath + req.path + "/" + (req.query.empty() ? "" : "?" + req.query));
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    r.body = "<!doctype html><title>301 Moved Permanently</title><p>Moved to the folder's own address.</p>\n";
    return r;
  }
  if (file.back() == '/') file += "index.html";
  fs::File f(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!f || ::fstat(f.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return notFound();

  HttpResponse r;
  const std::string etag = etagOf(st), modified = httpDate(st.st_mtim.tv_sec);
  r.headers = {{"ETag", etag}, {"Last-Modified", modified}, {"Accept-Ranges", "bytes"},
               {"Content-Type", contentTypeFor(file)}};
  // Conditional requests: If-None-Match decides when present, else
  // If-Modified-Since.
  const std::string noneMatch = req.header("If-None-Match");
  bool unchanged = false;
  if (!noneMatch.empty()) {
    unchanged = matchesAny(noneMatch, etag);
  } else if (const auto since = parseHttpDate(req.header("If-Modified-Since"))) {
    unchanged = st.st_mtim.tv_sec <= *since;
  }
  if (unchanged) {
    r.status = 304;
    return r;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  RangeChoice range;
  const std::string rangeHeader = req.header("Range");
  const std::string ifRange = req.header("If-Range");
  // If-Range: the range only while the file is still the one named.
  if (!rangeHeader.empty() && (ifRange.empty() || ifRange == etag || ifRange == modified))
    range = rangeFor(rangeHeader, size);
  if (range.kind == RangeChoice::Kind::unsatisfiable) {
    HttpResponse refused;
    refused.status = 416;
    refused.headers = {{"Content-Range", text::cat("bytes */", size)}, {"Content-Type", "text/plain; charset=utf-8"}};
    refused.body = "range not satisfiable\n";
    return refused;
  }
  r.file = std::move(f);
  if (range.kind == RangeChoice::Kind::part) {
    r.status = 206;
    r.headers.emplace_back("Content-Range", text::cat("bytes ", range.first, "-", range.last, "/", size));
    r.offset = range.first;
    r.length = range.last - range.first + 1;
  } else {
    r.length = size;
  }
  return r;
}

}  // namespace vt::dev
