/*
 * Sends HTTP requests through libcurl. newRequest and setHeader build a checked Request;
 * CurlClient::send then sets up a fresh handle, runs the transfer and returns the status and body.
 * While it runs, libcurl passes the reply to onWrite, which shares a Transfer on send's stack and
 * enforces the request's read limit. An HTTP error status is still a reply, and only a transfer
 * that fails becomes an error. Proxy and certificate settings come through the getenv in Options.
 */
#include "deployer/platform/http.h"

#include <curl/curl.h>

#include <mutex>

#include "deployer/platform/text.h"
#include "deployer/platform/url.h"

namespace vt::http {
namespace {

// "POST" -> "Post", the way transport errors name the request.
std::string methodWord(const std::string& method) {
  std::string w = text::toLower(method);
  if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

// The upper-case name wins, and a blank value counts as unset, so the lower-case one is tried
// next.
std::string firstEnv(const Options& o, const char* upper, const char* lower) {
  if (!o.getenv) return "";
  std::string v = text::trim(o.getenv(upper));
  return v.empty() ? text::trim(o.getenv(lower)) : v;
}

// The URL as it goes on the wire: bytes that cannot stand in a URL (space,
// controls, non-ASCII, quotes, angle brackets and the like) are
// percent-encoded; everything else, existing escapes included, stays.
std::string wireURL(std::string_view u) {
  // "%" is among the kept characters, so an existing escape is not encoded twice: "a b%20é" in
  // UTF-8 becomes "a%20b%20%C3%A9".
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(u.size());
  // The byte must be unsigned, or the shift below could give a negative index for non-ASCII input.
  for (unsigned char c : u) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
    if (ok) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What send and onWrite share for one transfer. It must live until curl_easy_perform returns,
// because libcurl holds a plain pointer to it.
struct Transfer {
  CURL* handle = nullptr;
  const Request* req = nullptr;
  std::string body;
  size_t limit = kNoLimit;
  bool limitKnown = false;
  bool limitHit = false;
};

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  // The limit depends on the status, which is known once body bytes arrive. It is asked for once;
  // a reply without a body never asks.
  if (!t->limitKnown) {
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    t->limit = t->req->readLimit ? t->req->readLimit(static_cast<int>(code)) : kNoLimit;
    t->limitKnown = true;
  }
  // The body never grows past the limit, so this cannot wrap. With a limit of 10 and 8 bytes held,
  // a chunk of 5 adds 2 and stops; a chunk of 2 fits exactly and is no hit.
  const size_t room = t->limit - t->body.size();
  if (len > room) {
    // Keep what the limit allows and stop the transfer: the rest of the
    // reply is never read into memory.
    t->body.append(data, room);
    t->limitHit = true;
    // Any count other than len makes libcurl abort with CURLE_WRITE_ERROR; limitHit lets send
    // recognise this stop as intended.
    return 0;
  }
  t->body.append(data, len);
  return len;
}

// libcurl's global setup has to come before the first handle, and call_once keeps clients built on
// different threads from running it twice.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(Options o) : options_(std::move(o)) { globalInit(); }

  Result<Response> send(const Request& req) override {
    const auto u = url::parse(req.url);
    const std::string prefix = text::cat(methodWord(req.method), " ", text::quote(req.url), ": ");
    if (!u) return failed(plainError(prefix + u.error().text()));
    // The parser gives the scheme in lower case, so plain comparison is enough. A relative
    // reference has an empty scheme and is refused here too.
    if (u->scheme != "http" && u->scheme != "https")
      return failed(plainError(text::cat(prefix, "unsupported protocol scheme ", text::quote(u->scheme))));

    std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
    if (!h) return failed(plainError(prefix + "cannot create a transfer"));
    CURL* c = h.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Transfer t;
    t.handle = c;
    t.req = &req;

    const std::string target = wireURL(req.url);
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for timeouts, which does not mix with threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Covers the whole transfer, redirects included. libcurl reads its options through varargs, so
    // the casts to long here and below are required.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Limits where a redirect may lead, so a reply cannot steer the client to another kind of URL.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // Credentials set as headers stay with the first host on a redirect.
    curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
    // Sets the lowest version accepted; newer ones can still be negotiated.
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The peer check covers the certificate chain and this one the host name. Both are needed, as
    // a valid certificate for another host would pass the first.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, options_.userAgent.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

    const std::string caFile = options_.getenv ? text::trim(options_.getenv("SSL_CERT_FILE")) : "";
    const std::string caDir = options_.getenv ? text::trim(options_.getenv("SSL_CERT_DIR")) : "";
    // Set only when given, so that libcurl's built-in certificate locations otherwise stay in
    // force.
    if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
    if (!caDir.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, caDir.c_str());

    // Proxies come from the environment we were given, never from libcurl's
    // own look-up of the process environment.
    const std::string proxy = u->scheme == "https" ? firstEnv(options_, "HTTPS_PROXY", "https_proxy")
                                                   : firstEnv(options_, "HTTP_PROXY", "http_proxy");
    const std::string noProxy = firstEnv(options_, "NO_PROXY", "no_proxy");
    // Set even when empty: an empty string tells libcurl to use no proxy, while leaving the option
    // out would let it read the environment itself.
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add = [&headers](const std::string& line) {
      // curl_slist_append returns the head of the list, so ownership is released for the call and
      // taken back from its result.
      headers.reset(curl_slist_append(headers.release(), line.c_str()));
    };
    bool hasContentType = false;
    for (const Header& hd : req.headers) {
      add(hd.name + ": " + hd.value);
      if (text::toLower(hd.name) == "content-type") hasContentType = true;
    }
    // No "Expect: 100-continue" round trip before a large body.
    add("Expect:");
    // Methods that normally carry a body say "Content-Length: 0" without one.
    const bool bodyMethod = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    // A PUT without a body also comes this way and sends a length of 0.
    if (req.body || bodyMethod) {
      // A name with nothing after the colon removes a header. Otherwise libcurl would label the
      // body as a form.
      if (!hasContentType) add("Content-Type:");
      const std::string_view body = req.body.value_or(std::string_view(""));
      // The body is a view with no terminating NUL, so its size must be given. libcurl does not
      // copy the bytes, so they must last until the transfer ends.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      // POSTFIELDS turns the request into a POST, so other methods have to put their own name
      // back.
      if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode rc = curl_easy_perform(c);
    // A stop at the read limit counts as success, and the reply carries the part that was kept.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.limitHit)) {
      // libcurl does not fill the buffer for every failure, so the general text for the code
      // stands in.
      const std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      return failed(plainError(prefix + why));
    }
    long code = 0;
    // After redirects, this is the status of the last reply.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    return Response{static_cast<int>(code), std::move(t.body)};
  }

 private:
  Options options_;
};

}  // namespace

Result<Request> newRequest(std::string method, std::string target, std::optional<std::string_view> body) {
  // Parsed only to reject a bad URL early; the request keeps the text as given, and the body as a
  // view of the caller's bytes.
  auto u = url::parse(target);
  if (!u) return failed(plainError(text::cat("parse ", text::quote(target), ": ", u.error().text())));
  Request r;
  r.method = std::move(method);
  r.url = std::move(target);
  r.body = body;
  return r;
}

Status setHeader(Request& req, std::string name, std::string value) {
  // A line break would let a value start a header of its own. The explicit length 3 is needed
  // because the set contains a NUL.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return failed(plainError(text::cat("invalid header field value for ", text::quote(name))));
  req.headers.push_back(Header{std::move(name), std::move(value)});
  return {};
}

std::unique_ptr<Client> newCurlClient(Options options) { return std::make_unique<CurlClient>(std::move(options)); }

}  // namespace vt::http
