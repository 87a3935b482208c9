#pragma once
// Replies the deploy API and the static host both give.
#include "devservice/server.h"
#include "platform/error.h"

namespace vt::dev {

/// A request answered at once, its body (if any) never read.
inline Begin answered(HttpResponse r) { return Begin{std::move(r), nullptr}; }
inline Begin answered(int status, const std::string& message) { return answered(messageResponse(status, message)); }

/// A read of the records that failed: the service cannot say what is
/// there, which is never "nothing". 503, to be asked again shortly.
HttpResponse unreadable(const Error& e);

}  // namespace vt::dev
