#include "deployer/console.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <streambuf>

#include "build_info.h"
#include "platform/text.h"
#include "deployer/token.h"

namespace vt {

// ---- The status line ---------------------------------------------------------

bool liveTerminal(const Terminals& terminals, const Getenv& getenv) {
  const std::string term = text::trim(getenv("TERM"));
  return terminals.err && !term.empty() && term != "dumb";
}

// One line at the bottom of a terminal, redrawn in place at most a few
// times a second ("\r", the text, erase to the end of the line) and erased
// before anything else is written. It never wraps: of the forms a frame
// may take, longest first, the first that fits the terminal's width now is
// drawn, and none when none fits.
class Reporter::StatusLine {
 public:
  static constexpr std::chrono::milliseconds kRedrawEvery{250};

  StatusLine(std::ostream& terminal, Now now, Width width)
      : terminal_(terminal), now_(std::move(now)), width_(std::move(width)) {}

  // Draws the first of `forms` that fits, unless a frame was drawn less
  // than a redraw ago; `always` draws it anyway (the last frame of a step).
  void show(const std::vector<std::string>& forms, bool always = false) {
    const auto t = now_();
    if (shown_ && !always && t - drawnAt_ < kRedrawEvery) return;
    drawnAt_ = t;
    // The last column is left free: a terminal that wraps at it would
    // leave the line behind.
    const unsigned width = width_ ? width_() : 0;
    const size_t room = width == 0 ? 80 : width - 1;
    for (const std::string& form : forms) {
      if (form.size() > room) continue;
      terminal_ << "\r" << form << "\x1b[K" << std::flush;
      shown_ = true;
      return;
    }
    erase();
  }
  void erase() {
    if (!shown_) return;
    terminal_ << "\r\x1b[K" << std::flush;
    shown_ = false;
  }
  std::chrono::steady_clock::time_point now() const { return now_(); }

 private:
  std::ostream& terminal_;
  Now now_;
  Width width_;
  bool shown_ = false;  // a frame stands on the terminal, drawn at drawnAt_
  std::chrono::steady_clock::time_point drawnAt_{};
};


std::vector<std::string> packingForms(const Packed& p) {
  const std::string files = text::cat("Packing: ", p.files, p.files == 1 ? " file" : " files");
  return {text::cat(files, ", ", text::byteSize(p.bytes, p.bytes), " read"), files};
}

std::vector<std::string> sendingForms(const Progress& p, std::chrono::milliseconds elapsed) {
  const uint64_t percent = p.total == 0 ? 100 : p.done * 100 / p.total;
  // The total's unit for both amounts; a total under 1 KiB is counted in
  // bytes.
  const std::string amounts = text::cat("Uploading: ", text::byteSize(p.done, p.total, false), " of ", text::byteSize(p.total, p.total),
                                        " (", percent, "%)");
  std::vector<std::string> forms;
  if (elapsed.count() > 0) {
    const auto rate = static_cast<uint64_t>(static_cast<double>(p.done) * 1000.0 / static_cast<double>(elapsed.count()));
    forms.push_back(text::cat(amounts, ", ", text::byteSize(rate, rate), "/s"));
  }
  forms.push_back(amounts);
  forms.push_back(text::cat("Uploading: ", percent, "%"));
  return forms;
}

// ---- Reporter -------------------------------------------------------------------

// A stream buffer that holds text until a line ends (or the stream is
// flushed) and then writes it masked and, for a terminal's text, with
// control characters escaped.
class Reporter::SafeText final : public std::streambuf {
 public:
  SafeText(std::ostream& target, const Secrets& secrets, bool escape, StatusLine* status)
      : target_(target), secrets_(secrets), escape_(escape), status_(status) {}
  ~SafeText() override { emit(pending_.size()); }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<size_t>(n));
    if (std::memchr(s, '\n', static_cast<size_t>(n)) != nullptr) emit(pending_.rfind('\n') + 1);
    return n;
  }
  int sync() override {
    emit(pending_.size());
    target_.flush();
    return 0;
  }

 private:
  // Writes the first `n` pending bytes.
  void emit(size_t n) {
    if (n == 0) return;
    if (status_ != nullptr) status_->erase();
    const std::string masked = secrets_.mask(std::string_view(pending_).substr(0, n));
    target_ << (escape_ ? text::escapeControls(masked) : masked);
    pending_.erase(0, n);
  }

  std::ostream& target_;
  const Secrets& secrets_;
  bool escape_;
  StatusLine* status_;  // erased before any text is written; null off a terminal
  std::string pending_;
};

Reporter::Reporter(bool json, std::ostream& out, std::ostream& err, bool live, Now now, Width width)
    : json_(json), rawOut_(out), secrets_(std::make_unique<Secrets>()) {
  if (live) {
    status_ = std::make_unique<StatusLine>(err, std::move(now), std::move(width));
    startedAt_ = status_->now();
  }
  outBuf_ = std::make_unique<SafeText>(out, *secrets_, true, status_.get());
  errBuf_ = std::make_unique<SafeText>(err, *secrets_, true, status_.get());
  out_ = std::make_unique<std::ostream>(outBuf_.get());
  err_ = std::make_unique<std::ostream>(errBuf_.get());
}

Reporter::~Reporter() {
  out_->flush();
  err_->flush();
  if (status_) status_->erase();
}

std::ostream& Reporter::out() const { return *out_; }
std::ostream& Reporter::err() const { return *err_; }

void Reporter::writeJSON(const json::Object& value) const {
  if (status_) status_->erase();
  // JSON escapes every control character itself and stays exact.
  vt::writeJSON(rawOut_, secrets_->maskJSON(value));
}

int Reporter::fail(const Error& err) const {
  if (json_) {
    json::Object body = json::Object::object();
    body["code"] = codeOf(err);
    body["message"] = err.text();
    json::Object envelope = json::Object::object();
    envelope["error"] = std::move(body);
    writeJSON(envelope);
  } else {
    *err_ << "error: " << err.text() << "\n" << std::flush;
  }
  return exitCodeFor(err);
}

void Reporter::plan(const Plan& p) const {
  std::ostream& h = human();
  h << "Deploying to " << p.endpoint << "\n";
  if (!p.app.empty()) h << "  app " << p.app << " on site " << p.site << "\n";
  h << "  from " << p.path << "\n";
  if (p.tags != nullptr && !p.tags->empty()) h << "  tagged " << p.tags->str() << "\n";
  h << std::flush;
}

void Reporter::authenticated(const std::string& provider, const std::string& trust) const {
  human() << "Authenticated with " << provider << " OIDC" << trustSuffix(trust) << "\n" << std::flush;
}

void Reporter::deployed(const DeployResult& result, const std::string& live, const std::string& endpoint,
                        const tagList& tags) const {
  if (json_) {
    json::Object j = json::Object::object();
    j["releaseId"] = result.releaseId;
    if (!live.empty()) j["url"] = live;
    j["endpoint"] = endpoint;
    j["status"] = "published";
    j["version"] = kVersion;
    if (!tags.empty()) j["tags"] = tags.toJSON();
    writeJSON(j);
  } else if (!live.empty()) {
    out() << "\u2713 Deployed. Release " << result.releaseId << " is live at " << live << "\n" << std::flush;
  } else {
    out() << "\u2713 Deployed. Release " << result.releaseId << " is live.\n" << std::flush;
  }
  // A person at a terminal also hears what it took.
  if (status_) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(status_->now() - startedAt_);
    *err_ << summaryLine(packed_, archiveSize_, took) << "\n" << std::flush;
  }
}

void Reporter::deleted(const std::string& path, bool deleted, const std::string& endpoint) const {
  if (json_) {
    json::Object j = json::Object::object();
    j["path"] = path;
    j["deleted"] = deleted;
    j["endpoint"] = endpoint;
    j["version"] = kVersion;
    writeJSON(j);
  } else if (deleted) {
    out() << "\u2713 Deleted the app at " << path << "\n" << std::flush;
  } else {
    out() << "\u2713 No app at " << path << "; nothing to delete\n" << std::flush;
  }
}

void Reporter::progress(const Progress& p) const {
  stage_ = p.stage;
  if (p.stage == Stage::sending) {
    // Nothing moved since the last frame (the reply is awaited): no redraw.
    if (!status_ || p.done == sent_) return;
    sent_ = p.done;
    // All sent: the service checks the archive before it answers.
    if (p.done == p.total) return status_->show(checkingForms(Stage::sending, p.total), true);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(status_->now() - sendingSince_);
    status_->show(sendingForms(p, elapsed));
    return;
  }
  if (p.stage == Stage::uploading) {
    archiveSize_ = p.total;
    if (status_) {
      sendingSince_ = status_->now();
      sent_ = 0;
    }
  }
  const std::string line = describe(p);
  if (!line.empty()) *err_ << line << "\n" << std::flush;
  if (p.stage == Stage::waiting && status_) status_->show(checkingForms(Stage::waiting, archiveSize_), true);
}

void Reporter::packing(const Packed& p) const {
  packed_ = p;
  if (status_) status_->show(packingForms(p));
}

int Reporter::cancelled(std::string_view line) const {
  *err_ << line << "\n" << std::flush;
  return kExitCancelled;
}

void Reporter::warn(const Findings& f, const std::string& path) const {
  constexpr size_t kNamed = 3;
  if (!f.secrets.empty()) {
    *err_ << "warning: files that usually hold secrets will be published: ";
    for (size_t i = 0; i < f.secrets.size() && i < kNamed; ++i) *err_ << (i == 0 ? "" : ", ") << f.secrets[i];
    if (f.secrets.size() > kNamed) *err_ << " and " << f.secrets.size() - kNamed << " more";
    *err_ << "\n";
  }
  if (f.links > 0)
    *err_ << "warning: " << f.links << (f.links == 1 ? " link was" : " links were")
          << " skipped: links inside the folder are not followed\n";
  if (f.noIndex) *err_ << "warning: " << path << " has no index.html at its root, so its address shows no page\n";
  *err_ << std::flush;
}

std::vector<std::string> checkingForms(Stage stage, uint64_t archiveSize) {
  if (stage == Stage::sending)
    return {text::cat("Uploaded ", text::byteSize(archiveSize), "; the service is checking it\u2026"),
            "The service is checking the upload\u2026", "Checking\u2026"};
  return {"The service is checking the release\u2026", "Checking\u2026"};
}

std::string summaryLine(const Packed& packed, uint64_t archiveSize, std::chrono::milliseconds took) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s", static_cast<double>(took.count()) / 1000.0);
  if (packed.files == 0) return text::cat("Sent a ", text::byteSize(archiveSize), " archive in ", seconds);
  return text::cat("Packed ", packed.files, packed.files == 1 ? " file" : " files", " (", text::byteSize(packed.bytes),
                   " read) into a ", text::byteSize(archiveSize), " archive; deployed in ", seconds);
}

std::string describe(const Progress& p) {
  switch (p.stage) {
    case Stage::requesting: return "Requesting a release\u2026";
    case Stage::uploading: return text::cat("Uploading ", p.total, " bytes\u2026");
    case Stage::sending: return "";
    case Stage::waiting: return "Waiting for extraction\u2026";
    case Stage::publishing: return "Publishing\u2026";
  }
  return "";
}

void writeJSON(std::ostream& w, const json::Object& value) { w << json::encode(value) << "\n" << std::flush; }

Answer confirm(std::istream& in, std::ostream& out) {
  out << "Proceed? [y/N] " << std::flush;
  // One line, read no further than an answer can be long: endless input
  // without a line feed (/dev/zero, a pipe that never ends a line) is an
  // answer other than yes, read in bounded memory.
  constexpr size_t kLongestAnswer = 4096;
  std::string line;
  bool any = false;
  for (int c; line.size() < kLongestAnswer && (c = in.get()) != std::istream::traits_type::eof();) {
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  // Nothing at all: not even the line feed of an empty answer.
  if (!any) return Answer::none;
  const std::string answer = text::toLower(text::trim(line));
  return answer == "y" || answer == "yes" ? Answer::yes : Answer::no;
}

}  // namespace vt
