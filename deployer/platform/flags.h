#pragma once
// A command-line option set with the conventions users of Go tools know:
// one or two leading dashes, values as --name=value or the next argument,
// switches that take a value only after "=", and parsing that stops at the
// first argument that is not an option.
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vt::flags {

class FlagSet {
 public:
  /// Sets a value from one option occurrence; gives an error text on refusal.
  using Setter = std::function<std::optional<std::string>(const std::string&)>;

  enum class Outcome { ok, help, error };

  explicit FlagSet(std::ostream& out) : out_(out) {}

  void text(const std::string& name, std::string* target);
  void boolean(const std::string& name, bool* target);
  void value(const std::string& name, Setter set);

  /// Called for a help request and after every parse error.
  void setUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  /// Parses `args`. A parse error prints its one-line message and then the
  /// usage to the output stream; a help request prints the usage only.
  Outcome parse(const std::vector<std::string>& args);

  /// The arguments left after the options.
  const std::vector<std::string>& args() const { return rest_; }

 private:
  enum class Kind { text, boolean, value };
  struct Flag {
    Kind kind;
    std::string* text = nullptr;
    bool* flag = nullptr;
    Setter set;
  };

  Outcome failf(const std::string& message);

  std::ostream& out_;
  std::function<void()> usage_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace vt::flags
