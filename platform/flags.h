#pragma once
// A command-line option set with the conventions users of Go tools know:
// one or two leading dashes, values as --name=value or the next argument,
// switches that take a value only after "=", and parsing that stops at the
// first argument that is not an option.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "platform/error.h"
#include <vector>

namespace vt::flags {

/// How an option is documented: in the help text, the man page and the
/// shell completions, which all list what the flag set declares.
struct Doc {
  /// The value's name ("url", "name=value"); empty for a switch.
  std::string valueName;
  /// The description's lines as the help text wraps them; none when the
  /// help text does not list the option.
  std::vector<std::string> help;
  /// Accepted so that older command lines keep working, and documented in
  /// the man page only.
  bool compatibility = false;
};

class FlagSet {
 public:
  /// Sets a value from one option occurrence, or refuses it, saying why.
  using Setter = std::function<Status(const std::string&)>;

  enum class Outcome { ok, help, error };

  /// One entry of what the set declares, in declaration order.
  struct Entry {
    std::vector<std::string> names;  ///< without dashes; an argument's name is in angle brackets
    Doc doc;
  };

  explicit FlagSet(std::ostream& out) : out_(out) {}

  void text(const std::string& name, std::string* target, Doc doc = {});
  /// A switch with one or more names; it is on when any of its names turned
  /// it on (so "--yes -y=false" stays on). A null target accepts the switch
  /// and ignores it.
  void boolean(std::vector<std::string> names, bool* target, Doc doc = {});
  void value(const std::string& name, Setter set, Doc doc = {});
  /// A positional argument, documented only: "<path>".
  void argument(const std::string& name, Doc doc);

  /// Called for a help request and after every parse error.
  void setUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  /// Parses `args`. A parse error prints its one-line message and then the
  /// usage to the output stream; a help request prints the usage only.
  Outcome parse(const std::vector<std::string>& args);

  /// The arguments left after the options.
  const std::vector<std::string>& args() const { return rest_; }

  const std::vector<Entry>& entries() const { return entries_; }

  /// The help text's list of the entries that have help lines: each name
  /// ("-y,--yes", "--url", "<path>") indented by two spaces, its description
  /// from the 24th column, continuation lines indented by 23 spaces.
  std::string usageList() const;

 private:
  enum class Kind { text, boolean, value };
  struct Flag {
    Kind kind;
    std::string* text = nullptr;
    bool* flag = nullptr;
    Setter set;
    // For a switch with several names: which of them turned it on.
    std::shared_ptr<std::vector<bool>> on;
    size_t index = 0;
  };

  Outcome failf(const std::string& message);

  std::ostream& out_;
  std::function<void()> usage_;
  std::map<std::string, Flag> flags_;
  std::vector<Entry> entries_;
  std::vector<std::string> rest_;
  bool ignored_ = false;
};

}  // namespace vt::flags
