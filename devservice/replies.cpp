/*
 * Builds the JSON 503 for unreadable records; the error's own text reaches the client.
 */
#include "devservice/replies.h"

namespace vt::dev {

HttpResponse unreadable(const Error& e) {
  HttpResponse r = messageResponse(503, "the records cannot be read now: " + e.text());
  r.headers.emplace_back("Retry-After", "5");
  return r;
}

}  // namespace vt::dev
