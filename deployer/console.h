#pragma once
// Where a command meets the person or the pipeline that runs it. Every line
// a command prints passes through the Reporter, which is the one place that
// words the outcome, masks the run's secrets and keeps text from the
// network from driving the terminal.
#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "deployer/client.h"
#include "deployer/errors.h"
#include "platform/json.h"
#include "deployer/platform.h"
#include "deployer/secrets.h"
#include "deployer/tags.h"
#include "deployer/zip.h"

namespace vt {

/// Whether a person watches stderr on a terminal that can redraw a line:
/// it is a terminal, and TERM names one that is not "dumb".
bool liveTerminal(const Terminals& terminals, const Getenv& getenv);

/// What a deploy is about to do, as it is announced before the prompt.
struct Plan {
  std::string endpoint;
  std::string app, site;  ///< the app line, when the app is known by id or path
  std::string path;       ///< as typed
  const tagList* tags = nullptr;
};

/// Reports a command's outcome. Its streams mask the run's secrets and, in
/// text mode, show control characters as visible escapes; standard output
/// in JSON mode carries only JSON, written through writeJSON. On a live
/// terminal, long work shows one transient status line on stderr, redrawn
/// in place and erased before any other line is written; elsewhere nothing
/// of it is written at all.
class Reporter {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  /// The terminal's width in columns now, or 0 when it is not known.
  using Width = std::function<unsigned()>;
  /// `live`: stderr is a terminal that can show the status line, read
  /// through `now`, as wide as `width` says.
  Reporter(bool json, std::ostream& out, std::ostream& err, bool live = false, Now now = {}, Width width = {});
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  /// Reports a failure once, as "error: ..." on stderr or, in JSON mode, as
  /// the error envelope on stdout, and gives back the exit code the error
  /// leads to (exitCodeFor).
  int fail(const Error& err) const;
  /// Writes one compact JSON object and a line feed to stdout.
  void writeJSON(const json::Object& value) const;
  /// Announces a deploy on the human writer.
  void plan(const Plan& p) const;
  /// Says on the human writer which CI system vouched for the job, and
  /// under which trust.
  void authenticated(const std::string& provider, const std::string& trust) const;
  /// The result of a deploy: the release and where it is live ("" when
  /// nowhere is known), as a line on stdout or as the JSON result.
  void deployed(const DeployResult& result, const std::string& live, const std::string& endpoint,
                const tagList& tags) const;
  /// The result of deleting the app at `path`: whether there was one.
  void deleted(const std::string& path, bool deleted, const std::string& endpoint) const;
  /// Reports a step of the release sequence: its line on stderr as it
  /// starts, and the upload's progress on the status line.
  void progress(const Progress& p) const;
  /// Shows how far packing has come on the status line.
  void packing(const Packed& p) const;
  /// Says on stderr that the person stopped the command, in `line`, and
  /// gives back kExitCancelled. Nothing goes to stdout, even in JSON mode.
  int cancelled(std::string_view line) const;
  /// The step of the release sequence reported last.
  Stage stage() const { return stage_; }
  /// Warns on stderr, a line for each, of what a walk of the folder at
  /// `path` noticed: files that usually hold secrets (a few named, then a
  /// count), links skipped, no index.html at its root.
  void warn(const Findings& f, const std::string& path) const;

  bool json() const { return json_; }
  std::ostream& out() const;
  std::ostream& err() const;
  /// Where a person watches the command: stdout, or stderr in JSON mode.
  std::ostream& human() const { return json_ ? err() : out(); }
  Secrets& secrets() const { return *secrets_; }

 private:
  class SafeText;
  class StatusLine;
  bool json_;
  std::ostream& rawOut_;
  std::unique_ptr<StatusLine> status_;
  // The upload as the status line last showed it.
  mutable std::chrono::steady_clock::time_point sendingSince_{};
  mutable uint64_t sent_ = 0;
  // What the command has done so far, for the summary a terminal shows.
  mutable Stage stage_ = Stage::requesting;
  mutable Packed packed_{};
  mutable uint64_t archiveSize_ = 0;
  std::chrono::steady_clock::time_point startedAt_{};
  std::unique_ptr<Secrets> secrets_;
  std::unique_ptr<SafeText> outBuf_, errBuf_;
  std::unique_ptr<std::ostream> out_, err_;
};

/// Writes one compact JSON object and a line feed.
void writeJSON(std::ostream& w, const json::Object& value);

/// The line a person reads when a step of the release sequence starts, or
/// "" for a step that has no line of its own.
std::string describe(const Progress& p);

/// The forms of the status line while an archive goes out, given how long
/// it has taken, longest first: amounts in the unit that suits the
/// archive's size (bytes, KiB, MiB, GiB) and the rate; without the rate;
/// the percentage alone.
std::vector<std::string> sendingForms(const Progress& p, std::chrono::milliseconds elapsed);
/// The forms of the status line while a folder is packed, longest first.
std::vector<std::string> packingForms(const Packed& p);
/// The forms of the status line while the service checks what it was
/// sent: the upload, once its last byte is out (`sending`), or the release
/// (`waiting`), longest first.
std::vector<std::string> checkingForms(Stage stage, uint64_t archiveSize);
/// The line a terminal shows after a deploy: files packed and bytes read
/// (none for a .zip), the archive's size and the time it all took.
std::string summaryLine(const Packed& packed, uint64_t archiveSize, std::chrono::milliseconds took);

enum class Answer { yes, no, none };

/// Asks "Proceed? [y/N] " and reads one line, 4 KiB of it at most: yes for y
/// or yes in any case, none when the input ends before a single byte of an
/// answer, no otherwise.
Answer confirm(std::istream& in, std::ostream& out);

}  // namespace vt
