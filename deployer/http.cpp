#include "deployer/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/url.h"

namespace vt::http {
namespace {

using Clock = std::chrono::steady_clock;

// "POST" -> "Post", the way transport errors name the request.
std::string methodWord(const std::string& method) {
  std::string w = text::toLower(method);
  if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

std::string firstEnv(const Getenv& getenv, const char* upper, const char* lower) {
  if (!getenv) return "";
  std::string v = text::trim(getenv(upper));
  return v.empty() ? text::trim(getenv(lower)) : v;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// ---- Proxy choice -----------------------------------------------------------

// An IP address in network byte order: 4 bytes for IPv4, 16 for IPv6.
struct Address {
  std::array<unsigned char, 16> bytes{};
  size_t size = 0;
};

std::optional<Address> parseAddress(const std::string& s) {
  Address a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) a.size = 4;
  else if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) a.size = 16;
  else return std::nullopt;
  return a;
}

bool inBlock(const Address& a, const Address& block, size_t bits) {
  if (a.size != block.size || bits > a.size * 8) return false;
  for (size_t i = 0; i < bits; ++i) {
    const unsigned mask = 0x80u >> (i % 8);
    if ((a.bytes[i / 8] & mask) != (block.bytes[i / 8] & mask)) return false;
  }
  return true;
}

bool isLoopback(const std::string& host) {
  if (host == "localhost" || text::hasSuffix(host, ".localhost")) return true;
  const auto a = parseAddress(host);
  return a && url::isLoopbackAddress(a->bytes.data(), a->size);
}

// One NO_PROXY entry against a destination host (lower case, no brackets)
// and its effective port.
bool noProxyMatches(std::string entry, const std::string& host, const std::string& port) {
  if (entry == "*") return true;
  std::string entryPort;
  if (!entry.empty() && entry[0] == '[') {  // [v6] or [v6]:port
    const auto close = entry.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {  // host:port
    const auto colon = entry.find(':');
    entryPort = entry.substr(colon + 1);
    entry.resize(colon);
  }
  if (!entryPort.empty() && entryPort != port) return false;

  const auto target = parseAddress(host);
  if (const auto slash = entry.find('/'); slash != std::string::npos) {
    const auto block = parseAddress(entry.substr(0, slash));
    const std::string bits = entry.substr(slash + 1);
    if (!block || !target || bits.empty() || bits.size() > 3 ||
        bits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    return inBlock(*target, *block, std::stoul(bits));
  }
  if (const auto address = parseAddress(entry)) return target && inBlock(*target, *address, address->size * 8);
  if (text::hasPrefix(entry, "*.")) entry.erase(0, 2);
  else if (text::hasPrefix(entry, ".")) entry.erase(0, 1);
  while (!entry.empty() && entry.back() == '.') entry.pop_back();
  return !target && url::isDomainOrSubdomain(host, entry);
}

// ---- One transfer -------------------------------------------------------------

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What one hop of a request sends.
struct Hop {
  std::string method;
  std::string url;
  std::optional<std::string_view> body;
  std::vector<Header> headers;
  int bodyFile = -1;  ///< see Request::bodyFile
};

// What one hop received.
struct Reply {
  long status = 0;
  std::string body;
  bool cut = false;
  std::string location;  ///< absolute, for a redirect that names one
  std::string broken;    ///< how the transfer broke off after the answer came
  std::string contentType;
};

// A redirect's body (servers send a small HTML page) is read and thrown
// away up to this many bytes, and for this long at most, so the transfer
// ends cleanly; a longer or slower one ends the transfer there.
constexpr size_t kRedirectBodyLimit = size_t{64} << 10;
constexpr std::chrono::milliseconds kRedirectBodyTime{3000};

struct Transfer {
  CURL* handle = nullptr;
  const Request* request = nullptr;
  const std::function<ReadRule(int)>* read = nullptr;
  const std::function<bool()>* cancelled = nullptr;
  bool wasCancelled = false;
  // Progress, for a request bounded by it: bytes moved either way, and when
  // that last changed.
  std::optional<std::chrono::milliseconds> stallLimit;
  uint64_t moved = 0;
  Clock::time_point lastMove = Clock::now();
  Clock::time_point lastReport{};
  bool stalled = false;
  // Once the body is sent, the reply of a request bounded by progress must
  // be in within the overall limit.
  std::optional<std::chrono::milliseconds> replyLimit;
  std::optional<Clock::time_point> replyBy;
  bool replyLate = false;
  // The answer as its header blocks come: the status of the block being
  // read, and the final (not 1xx) status once its block is complete.
  long blockStatus = 0;
  long status = -1;
  bool answered = false;
  std::string location;  ///< of the last set of headers, as sent
  std::string contentType;  ///< of the last set of headers, as sent
  std::optional<Clock::time_point> drainBy;  ///< a redirect's body is read until then
  std::optional<BodyReader> reader;
  size_t discarded = 0;  ///< bytes of a redirect's body thrown away
  // The transfer was ended on purpose from a callback: the body is
  // complete, cut at its limit, or a redirect's body that is not worth more.
  bool stopped = false;
  // A body sent from its file: the file, its size, and where the next
  // piece starts.
  int bodyFile = -1;
  uint64_t bodySize = 0, bodyAt = 0;

  bool redirected() const { return answered && isRedirect(status) && !location.empty(); }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (text::hasPrefix(line, "HTTP/")) {
    // A new status line (after 100 Continue) starts a new set of headers.
    t->location.clear();
    t->contentType.clear();
    const auto space = line.find(' ');
    t->blockStatus = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    // The end of a block: a final status's is the answer.
    if (t->blockStatus >= 200) {
      t->answered = true;
      t->status = t->blockStatus;
      if (t->redirected()) t->drainBy = Clock::now() + kRedirectBodyTime;
    }
  } else if (line.size() > 9 && text::toLower(line.substr(0, 9)) == "location:") {
    t->location = text::trim(line.substr(9));
  } else if (line.size() > 13 && text::toLower(line.substr(0, 13)) == "content-type:") {
    t->contentType = text::trim(line.substr(13));
  }
  return size * count;
}

// The next piece of a body sent from its file, read into libcurl's own
// buffer, which stays the same few pages however large the body.
size_t onReadBody(char* dst, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t want = static_cast<size_t>(std::min<uint64_t>(size * count, t->bodySize - t->bodyAt));
  if (want == 0) return 0;
  const auto n = fs::readFullAt(t->bodyFile, dst, want, t->bodyAt, "the request body", true);
  if (!n || *n == 0) return CURL_READFUNC_ABORT;
  t->bodyAt += *n;
  return *n;
}

// libcurl sends the body again from the start (a connection it reuses
// closed under it).
int onSeekBody(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > t->bodySize) return CURL_SEEKFUNC_FAIL;
  t->bodyAt = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (!t->answered) curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status), t->answered = true;
  if (t->redirected()) {
    t->discarded += len;
    t->stopped = t->discarded > kRedirectBodyLimit || (t->drainBy && Clock::now() >= *t->drainBy);
    return t->stopped ? 0 : len;
  }
  if (!t->reader) t->reader.emplace(*t->read ? (*t->read)(static_cast<int>(t->status)) : ReadRule{});
  if (!t->reader->take(std::string_view(data, len))) {
    t->stopped = true;
    return 0;
  }
  return len;
}

// A body larger than this is sent through libcurl's largest upload buffer.
constexpr size_t kLargeBody = size_t{1} << 20;
// A body smaller than this goes in the first TLS record (16 KiB at most)
// with the headers.
constexpr size_t kSentWithHeaders = size_t{12} << 10;
constexpr long kUploadBuffer = 512L << 10;

// How often the sender hears of the body's progress.
constexpr std::chrono::milliseconds kReportEvery{200};

int onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t total, curl_off_t sent) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (*t->cancelled && (*t->cancelled)()) {
    t->wasCancelled = true;
    return 1;
  }
  // A redirect's body that has not ended in time is not waited for.
  if (t->drainBy && now >= *t->drainBy && t->redirected()) {
    t->stopped = true;
    return 1;
  }
  if (t->replyLimit && total > 0 && sent == total && !t->replyBy) t->replyBy = now + *t->replyLimit;
  if (t->replyBy && now >= *t->replyBy) {
    t->replyLate = true;
    return 1;
  }
  const uint64_t moved = static_cast<uint64_t>(received) + static_cast<uint64_t>(sent);
  if (moved != t->moved) {
    t->moved = moved;
    t->lastMove = now;
  } else if (t->stallLimit && now - t->lastMove >= *t->stallLimit) {
    t->stalled = true;
    return 1;
  }
  if (t->request->onSent && total > 0 && (now - t->lastReport >= kReportEvery || sent == total)) {
    t->lastReport = now;
    t->request->onSent(static_cast<uint64_t>(sent), static_cast<uint64_t>(total));
  }
  return 0;
}

// Failures that mean the peer went away: it reset or closed the
// connection, or reset the stream.
bool peerWentAway(CURLcode rc) {
  return rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING || rc == CURLE_HTTP2 ||
         rc == CURLE_HTTP2_STREAM || rc == CURLE_PARTIAL_FILE;
}

// "60 s", or "1500 ms" when it is not whole seconds.
std::string durationText(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? text::cat(d.count() / 1000, " s") : text::cat(d.count(), " ms");
}

// Where a hop went first, as errors name it: the proxy, with the variable
// that named it, or the server itself.
struct Route {
  std::string proxy;     ///< fit to show; "" for a direct connection
  std::string variable;  ///< HTTPS_PROXY or HTTP_PROXY
  bool tlsProxy = false;
  std::string server;    ///< host:port

  std::string proxyNamed() const { return text::cat("the proxy ", proxy, " (from ", variable, ")"); }
};

Route routeOf(const std::string& target, const std::string& proxy) {
  Route r;
  const auto u = url::parse(target);
  if (u) {
    std::string port = u->port();
    if (port.empty()) port = u->scheme == "https" ? "443" : "80";
    const std::string host = u->hostname();
    r.server = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
    r.variable = u->scheme == "https" ? "HTTPS_PROXY" : "HTTP_PROXY";
  }
  if (!proxy.empty()) {
    r.proxy = url::redacted(proxy);
    r.tlsProxy = text::hasPrefix(text::toLower(proxy), "https://");
  }
  return r;
}

bool says(std::string_view why, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [why](std::string_view w) { return why.find(w) != std::string_view::npos; });
}

// Where CA bundles are looked for, as a list in a sentence.
std::string systemBundles() {
  std::string list;
  for (const char* file : kSystemCABundles) list += (list.empty() ? "" : ", ") + std::string(file);
  return list;
}

// The line in plain words under a transport error: which hop failed and
// what fixes it, or "" when there is nothing a person can do but read
// libcurl's own words. `proxyVerify` is the proxy certificate's check
// (0: passed or never made).
std::string transportHint(CURLcode rc, std::string_view why, const Route& route, const CABundle& ca, long proxyVerify) {
  const bool viaProxy = !route.proxy.empty();
  // The "CONNECT tunnel failed, response N" of a proxy that answered the
  // tunnel's request with something other than 200.
  if (const auto at = why.find("CONNECT tunnel failed, response "); viaProxy && at != std::string_view::npos) {
    const std::string status(why.substr(at + 32, 3));
    if (status == "407")
      return text::cat(route.proxyNamed(), " refused its credentials (HTTP 407): check the user name and password in ",
                       route.variable);
    return text::cat(route.proxyNamed(), " could not open a tunnel to ", route.server, " (HTTP ", status,
                     "): it cannot reach the server, or does not let this request through");
  }
  switch (rc) {
    case CURLE_SSL_CACERT_BADFILE:
      if (!ca.variable.empty())
        return text::cat(ca.variable, " names ", ca.file,
                         ", which cannot be read as certificates: point it at a PEM file of the CAs to trust, or "
                         "unset it to use the system's");
      return text::cat("the system's CA certificates", ca.file.empty() ? "" : " (" + ca.file + ")",
                       " cannot be read: install ca-certificates, or point SSL_CERT_FILE at a PEM file of the CAs to "
                       "trust");
    case CURLE_PEER_FAILED_VERIFICATION: {
      // No bundle anywhere: no certificate could have been trusted.
      if (ca.file.empty() && says(why, {"local issuer"}))
        return text::cat("this machine has no CA certificates (none of ", systemBundles(),
                         "): install ca-certificates, or point SSL_CERT_FILE at a PEM file of the CAs to trust");
      const std::string who = route.tlsProxy && proxyVerify != 0 ? route.proxyNamed() : "the server " + route.server;
      if (says(why, {"expired"}))
        return text::cat(who, " presented an expired certificate (or this machine's clock is wrong): the certificate "
                              "must be renewed");
      if (says(why, {"subject name", "host name", "hostname"}))
        return text::cat(who, " presented a certificate for another name: use a URL whose host the certificate "
                              "names");
      const std::string where = ca.variable.empty() ? "" : text::cat(" (", ca.variable, " is ", ca.file, ")");
      if (says(why, {"self-signed", "self signed"}))
        return text::cat(who, " presented a self-signed certificate, which is not trusted here", where,
                         ": to trust it, point SSL_CERT_FILE (or CURL_CA_BUNDLE) at it");
      return text::cat(who, " presented a certificate from a CA that is not trusted here", where,
                       ": point SSL_CERT_FILE (or CURL_CA_BUNDLE) at that CA's PEM file, or SSL_CERT_DIR at a folder "
                       "of CA files");
    }
    case CURLE_SSL_CONNECT_ERROR:
      if (says(why, {"wrong version number", "packet length too long", "http request"})) {
        if (route.tlsProxy)
          return text::cat(route.proxyNamed(), " answered in plain HTTP, not TLS: write it as http:// in ",
                           route.variable);
        return text::cat("the server ", route.server,
                         " answered in plain HTTP, not TLS: use an http:// URL for this port, or the port that "
                         "serves https");
      }
      return "";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return text::cat("the host name of ", route.proxyNamed(), " does not resolve: check ", route.variable);
    case CURLE_COULDNT_RESOLVE_HOST:
      return text::cat("the host name of ", route.server, " does not resolve: check the URL");
    case CURLE_COULDNT_CONNECT:
      if (viaProxy)
        return text::cat(route.proxyNamed(), " cannot be reached: check ", route.variable,
                         ", or list the server's host in NO_PROXY to connect to it directly");
      return text::cat("nothing accepts connections at ", route.server,
                       ": check the URL, and that the service is running");
    case CURLE_GOT_NOTHING:
      // Through a proxy, the tunnel's far end is not known to have closed.
      if (viaProxy) return "";
      return text::cat("the server ", route.server,
                       " closed the connection without an answer: it failed while taking the request, and its own "
                       "log says why");
    default:
      return "";
  }
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A Location header's reference resolved against the URL it came from
// (RFC 3986, section 5), by libcurl's own URL parser.
tl::expected<std::string, std::string> resolveLocation(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  char* resolved = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, url::wireForm(location).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK)
    return tl::unexpected(text::cat("redirect to a location that cannot be followed: ",
                                    text::quote(url::redacted(location, true))));
  std::string out(resolved);
  curl_free(resolved);
  return out;
}

bool hasHeader(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [name](const Header& h) { return text::toLower(h.name) == name; });
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Sets an option the request's safety depends on; a libcurl that does not
// honour it fails the request rather than running without it.
template <class V>
tl::expected<void, std::string> require(CURL* c, CURLoption option, V value, const char* what) {
  const CURLcode rc = curl_easy_setopt(c, option, value);
  if (rc != CURLE_OK) return tl::unexpected(text::cat("libcurl cannot ", what, ": ", curl_easy_strerror(rc)));
  return {};
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(Options o) : options_(std::move(o)) { globalInit(); }

  Result<Response> send(const Request& req) override {
    const std::string prefix =
        text::cat(methodWord(req.method), " ", text::quote(url::redacted(req.url, req.secretQuery)), ": ");
    const auto first = url::parse(req.url);
    if (!first) return failed(plainError(prefix + first.error().text()));
    if (first->scheme != "http" && first->scheme != "https")
      return failed(plainError(text::cat(prefix, "unsupported protocol scheme ", text::quote(first->scheme))));

    // One deadline for the whole chain, unless progress bounds the request.
    const Clock::time_point deadline =
        req.boundedByProgress ? Clock::time_point::max() : Clock::now() + options_.timeout;
    Hop hop{req.method, req.url, req.body, req.headers, req.body ? req.bodyFile : -1};
    std::vector<Redirect> history;
    for (int redirects = 0;; ++redirects) {
      const std::string proxy = proxyFor(hop.url, options_.getenv);
      auto reply = perform(hop, req, deadline, proxy);
      if (!reply) return failed(plainError(prefix + reply.error()));
      if (reply->location.empty()) {
        const Route route = routeOf(hop.url, proxy);
        return Response{static_cast<int>(reply->status),
                        std::move(reply->body),
                        reply->cut,
                        reply->broken.empty() ? "" : prefix + reply->broken,
                        std::move(reply->contentType),
                        std::move(history),
                        route.proxy,
                        proxy.empty() ? "" : route.variable};
      }
      if (redirects == kMaxRedirects) return failed(plainError(text::cat(prefix, "stopped after ", kMaxRedirects, " redirects")));
      Redirect r{static_cast<int>(reply->status), hop.method, url::redacted(reply->location, req.secretQuery), ""};
      if (auto s = follow(hop, *reply, *first); !s) return failed(plainError(prefix + s.error()));
      r.next = hop.method;
      history.push_back(std::move(r));
    }
  }

 private:
  // Turns `hop` into the next one, for a redirect to `reply.location`.
  static tl::expected<void, std::string> follow(Hop& hop, const Reply& reply, const url::Url& first) {
    const auto next = url::parse(reply.location);
    if (!next) return tl::unexpected(text::cat("bad redirect location: ", next.error().text()));
    if (next->scheme != "http" && next->scheme != "https")
      return tl::unexpected(text::cat("redirect to unsupported protocol scheme ", text::quote(next->scheme)));
    const bool sameDomain = url::isDomainOrSubdomain(next->hostname(), first.hostname());
    const bool dropBody = reply.status == 301 || reply.status == 302 || reply.status == 303;
    if (dropBody && hop.method != "GET" && hop.method != "HEAD") {
      hop.method = "GET";
      hop.body.reset();
      hop.bodyFile = -1;
      std::erase_if(hop.headers, [](const Header& h) { return text::toLower(h.name) == "content-type"; });
    }
    const std::string shown = text::quote(url::redacted(reply.location, true));
    if (hop.body && !sameDomain)
      return tl::unexpected(
          text::cat("refusing to send the request body on a redirect to ", shown, ", outside ", first.hostname()));
    // Credentials stay with the first host and its subdomains.
    if (!sameDomain)
      std::erase_if(hop.headers, [](const Header& h) { return text::toLower(h.name) == "authorization"; });
    // Nothing that was protected goes on in the clear: a body (a form with
    // the CI job's token, an archive) or a credential is never re-sent from
    // https to http.
    const auto current = url::parse(hop.url);
    if (current && current->scheme == "https" && next->scheme == "http" &&
        (hop.body || hasHeader(hop.headers, "authorization")))
      return tl::unexpected(text::cat("refusing to follow a redirect from https to http: ", shown));
    hop.url = reply.location;
    return {};
  }

  tl::expected<Reply, std::string> perform(const Hop& hop, const Request& req, Clock::time_point deadline,
                                           const std::string& proxy) const {
    std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
    if (!h) return tl::unexpected(std::string("cannot create a transfer"));
    CURL* c = h.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Transfer t;
    t.handle = c;
    t.request = &req;
    t.read = &req.read;
    t.cancelled = &options_.cancelled;

    const std::string target = url::wireForm(hop.url);
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (req.boundedByProgress) {
      // Connecting (a proxy's CONNECT and the TLS handshake included) and
      // the reply once the body is sent have the overall limit; sending
      // the body goes on as long as it moves.
      t.stallLimit = options_.stallLimit;
      t.replyLimit = options_.timeout;
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    } else {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0)
        return tl::unexpected(text::cat("timed out after ", durationText(options_.timeout), " following redirects"));
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, options_.userAgent.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    // A proxy's answer to CONNECT is not the answer.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Redirects are followed above, hop by hop, under our own rules.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    if (auto s = secure(c, proxy); !s) return tl::unexpected(s.error());

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    if (auto s = setBody(c, hop, headers, t); !s) return tl::unexpected(s.error());

    const CURLcode rc = curl_easy_perform(c);
    if (t.wasCancelled) return tl::unexpected(std::string("cancelled"));
    if (t.stalled) return tl::unexpected(text::cat("no data moved for ", durationText(*t.stallLimit)));
    if (t.replyLate)
      return tl::unexpected(text::cat("no complete reply within ", durationText(*t.replyLimit), " of the request body"));
    Reply reply;
    if (rc != CURLE_OK && !t.stopped) {
      auto failure = brokenOff(c, rc, errbuf, hop, req, t, proxy, caBundle());
      if (!failure) return tl::unexpected(failure.error());
      reply.broken = std::move(*failure);
    }
    reply.status = t.answered ? t.status : 0;
    reply.contentType = std::move(t.contentType);
    if (!t.answered) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    t.status = reply.status;
    if (t.redirected()) {
      auto location = resolveLocation(target, t.location);
      if (!location) return tl::unexpected(location.error());
      reply.location = std::move(*location);
      return reply;
    }
    if (t.reader) {
      reply.body = std::move(t.reader->body());
      reply.cut = t.reader->cut();
    }
    return reply;
  }

  // A transfer that failed: the error, or, when an answer had come before
  // it broke off, how it broke off, and the answer stands.
  static tl::expected<std::string, std::string> brokenOff(CURL* c, CURLcode rc, const char* errbuf, const Hop& hop,
                                                          const Request& req, const Transfer& t,
                                                          const std::string& proxy, const CABundle& ca) {
    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // libcurl may quote the proxy URL it was given, credentials and all.
    why = text::maskValue(url::hidePasswords(why), url::passwordOf(proxy));
    // An HTTP/2 server that refuses the stream each time libcurl tries
    // (libcurl tries five times, and says "Connection died").
    if (why.find("Connection died, tried") != std::string::npos)
      return tl::unexpected(std::string("the server refused the request on every try (HTTP/2 REFUSED_STREAM)"));
    curl_off_t sent = 0;
    curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &sent);
    const uint64_t size = hop.body ? hop.body->size() : 0;
    // Whatever the front said, a body it did not take whole was not taken;
    // an error status it gave says so itself.
    const bool shortOfBody = static_cast<uint64_t>(sent) < size && peerWentAway(rc);
    if (shortOfBody && (!t.answered || (t.status >= 200 && t.status <= 299)))
      return tl::unexpected(text::cat("the server closed the connection during ", req.bodyName, " (after ", sent, " of ",
                                      size, " bytes)"));
    if (!t.answered) {
      long proxyVerify = 0;
      curl_easy_getinfo(c, CURLINFO_PROXY_SSL_VERIFYRESULT, &proxyVerify);
      return tl::unexpected(messageLines({why, transportHint(rc, why, routeOf(hop.url, proxy), ca, proxyVerify)}));
    }
    return why;
  }

  // The CA file this machine offers: one named in the environment, else
  // its distribution's bundle.
  CABundle caBundle() const {
    return caBundleFrom(options_.getenv, [](const std::string& file) { return ::access(file.c_str(), F_OK) == 0; });
  }

  // Protocols, TLS verification, trust store and proxy: each one checked.
  tl::expected<void, std::string> secure(CURL* c, const std::string& proxy) const {
    const std::string caFile = caBundle().file;
    const std::string caDir = options_.getenv ? text::trim(options_.getenv("SSL_CERT_DIR")) : "";
    for (auto s : {require(c, CURLOPT_PROTOCOLS_STR, "http,https", "limit protocols to http and https"),
                   require(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2), "require TLS 1.2"),
                   require(c, CURLOPT_SSL_VERIFYPEER, 1L, "verify certificates"),
                   require(c, CURLOPT_SSL_VERIFYHOST, 2L, "verify host names"),
                   require(c, CURLOPT_PROXY_SSL_VERIFYPEER, 1L, "verify proxy certificates"),
                   require(c, CURLOPT_PROXY_SSL_VERIFYHOST, 2L, "verify proxy host names"),
                   // The proxy is decided here for every hop; libcurl never
                   // reads the process environment for one.
                   require(c, CURLOPT_PROXY, proxy.c_str(), "set the proxy"),
                   require(c, CURLOPT_NOPROXY, "", "set the proxy exceptions")})
      if (!s) return s;
    if (!caFile.empty()) {
      if (auto s = require(c, CURLOPT_CAINFO, caFile.c_str(), "use a CA file of its own"); !s) return s;
      if (auto s = require(c, CURLOPT_PROXY_CAINFO, caFile.c_str(), "use a CA file of its own"); !s) return s;
    }
    if (!caDir.empty()) {
      if (auto s = require(c, CURLOPT_CAPATH, caDir.c_str(), "use SSL_CERT_DIR"); !s) return s;
      if (auto s = require(c, CURLOPT_PROXY_CAPATH, caDir.c_str(), "use SSL_CERT_DIR"); !s) return s;
    }
    return {};
  }

  // The method, headers and body of the hop. `headers` must outlive the
  // transfer.
  static tl::expected<void, std::string> setBody(CURL* c, const Hop& hop,
                                                 std::unique_ptr<curl_slist, SlistDeleter>& headers, Transfer& t) {
    bool lost = false;
    auto add = [&headers, &lost](const std::string& line) {
      curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
      if (longer == nullptr) lost = true;
      else headers.release(), headers.reset(longer);
    };
    bool hasContentType = false;
    for (const Header& hd : hop.headers) {
      add(hd.name + ": " + hd.value);
      if (text::toLower(hd.name) == "content-type") hasContentType = true;
    }
    // A body that does not fit in the first TLS record with the headers
    // waits for the server's go-ahead ("Expect: 100-continue"), so that a
    // front can refuse or redirect it before it moves: a front that answers
    // and closes while more of the body waits unread makes its kernel reset
    // the connection, and the reset takes the answer with it. A smaller body
    // goes with the headers, at once.
    if (hop.body && hop.body->size() >= kSentWithHeaders) add("Expect: 100-continue");
    // Methods that normally carry a body say "Content-Length: 0" without one.
    const bool bodyMethod = hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
    if (hop.body || bodyMethod) {
      if (!hasContentType) add("Content-Type:");
      const std::string_view body = hop.body.value_or(std::string_view(""));
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      if (hop.bodyFile >= 0) {
        t.bodyFile = hop.bodyFile;
        t.bodySize = body.size();
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, onReadBody);
        curl_easy_setopt(c, CURLOPT_READDATA, &t);
        curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, onSeekBody);
        curl_easy_setopt(c, CURLOPT_SEEKDATA, &t);
      } else {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      }
      // A large body goes out in the largest pieces libcurl takes: far fewer
      // copies and system calls than its default 64 KiB.
      if (body.size() > kLargeBody) curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
      // A request with a body goes over HTTP/1.1. An HTTP/2 front may answer
      // as soon as it has the headers and reset the stream; libcurl then
      // often loses that answer while it still sends the body, and it sends
      // no "Expect: 100-continue" over HTTP/2. Over HTTP/1.1 a front can
      // refuse a large body before it moves, and an early answer is read.
      curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      if (hop.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else if (hop.method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    if (lost) return tl::unexpected(std::string("out of memory for the request headers"));
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    return {};
  }

  Options options_;
};

}  // namespace

bool BodyReader::take(std::string_view piece) {
  if (rule_.firstJSONValue) {
    value_.feed(piece, body_);
    if (body_.size() > rule_.limit) {
      body_.resize(rule_.limit);
      cut_ = true;
    } else if (!value_.complete()) {
      return true;
    }
    return false;
  }
  if (piece.size() > rule_.limit - body_.size()) {
    // Keep what the limit allows and stop: the rest never reaches memory.
    body_.append(piece.substr(0, rule_.limit - body_.size()));
    cut_ = true;
    return false;
  }
  body_.append(piece);
  return true;
}

CABundle caBundleFrom(const Getenv& getenv, const std::function<bool(const std::string&)>& exists) {
  for (const char* variable : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"})
    if (std::string file = getenv ? text::trim(getenv(variable)) : ""; !file.empty()) return {file, variable};
  if (exists)
    for (const char* file : kSystemCABundles)
      if (exists(file)) return {file, ""};
  return {};
}

std::string hintFor(const Response& resp) {
  if (resp.status == 407 && !resp.proxy.empty())
    return text::cat("the proxy ", resp.proxy, " (from ", resp.proxyVariable,
                     ") refused its credentials (HTTP 407): check the user name and password in ", resp.proxyVariable);
  for (const Redirect& r : resp.redirects)
    if (r.next != r.method)
      return text::cat("the server redirected the ", r.method, " with HTTP ", r.status, " to ", r.location,
                       ", which makes it a ", r.next, ": use that URL");
  return "";
}

std::string proxyFor(std::string_view target, const Getenv& getenv) {
  const auto u = url::parse(target);
  if (!u) return "";
  const std::string host = text::toLower(u->hostname());
  if (isLoopback(host)) return "";
  const std::string proxy = u->scheme == "https" ? firstEnv(getenv, "HTTPS_PROXY", "https_proxy")
                                                 : firstEnv(getenv, "HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  std::string port = u->port();
  if (port.empty()) port = u->scheme == "https" ? "443" : "80";
  std::string list = text::toLower(firstEnv(getenv, "NO_PROXY", "no_proxy"));
  std::replace_if(list.begin(), list.end(), [](char c) { return c == ' ' || c == '\t'; }, ',');
  for (size_t at = 0; at <= list.size();) {
    const size_t comma = std::min(list.find(',', at), list.size());
    const std::string entry = list.substr(at, comma - at);
    if (!entry.empty() && noProxyMatches(entry, host, port)) return "";
    at = comma + 1;
  }
  return proxy;
}

Result<Request> newRequest(std::string method, std::string target, std::optional<std::string_view> body) {
  auto u = url::parse(target);
  if (!u) return failed(plainError(text::cat("parse ", text::quote(url::redacted(target)), ": ", u.error().text())));
  Request r;
  r.method = std::move(method);
  r.url = std::move(target);
  r.body = body;
  return r;
}

Status setHeader(Request& req, std::string name, std::string value) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return failed(plainError(text::cat("invalid header field value for ", text::quote(name))));
  req.headers.push_back(Header{std::move(name), std::move(value)});
  return {};
}

std::unique_ptr<Client> newCurlClient(Options options) { return std::make_unique<CurlClient>(std::move(options)); }

}  // namespace vt::http
