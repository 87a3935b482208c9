#pragma once
// A reply as libmicrohttpd sends it: a body from memory, shared, made piece
// by piece, or a file's bytes (with sendfile, through a descriptor of the
// reply's own, while the watchdog's budget allows; else read through the
// owner's); a 304 with no length.
#include <microhttpd.h>

#include "devservice/server.h"
#include "devservice/watchdog.h"

namespace vt::dev {

/// The library's reply for `response` on `connection` (which may be null);
/// null when the library cannot make one. Takes the body out of
/// `response`.
MHD_Response* replyFor(HttpResponse& response, Watchdog& watchdog, Connection* connection);

}  // namespace vt::dev
