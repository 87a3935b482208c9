/*
 * Registers command-line options and parses arguments against them. Each declaration is recorded
 * twice: in a map by name, which parsing looks up, and in an ordered list, from which the help
 * text is built. Parsing writes straight through the pointers and setters given at declaration, so
 * the targets must outlive it, and options must be declared before it runs.
 */
#include "platform/flags.h"

#include <algorithm>

#include "platform/text.h"

namespace vt::flags {
namespace {

std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

}  // namespace

// Declaring a name again replaces its lookup entry but adds a second line to the entries.
void FlagSet::text(const std::string& name, std::string* target, Doc doc) {
  flags_[name] = Flag{Kind::text, target, nullptr, nullptr, nullptr, 0};
  entries_.push_back(Entry{{name}, std::move(doc)});
}

void FlagSet::boolean(std::vector<std::string> names, bool* target, Doc doc) {
  // One slot per name, shared by all the aliases: after "--yes -y=false" the slots hold true and
  // false, so the target stays true.
  auto on = std::make_shared<std::vector<bool>>(names.size(), false);
  if (target == nullptr) target = &ignored_;
  for (size_t i = 0; i < names.size(); ++i) flags_[names[i]] = Flag{Kind::boolean, nullptr, target, nullptr, on, i};
  entries_.push_back(Entry{std::move(names), std::move(doc)});
}

void FlagSet::value(const std::string& name, Setter set, Doc doc) {
  flags_[name] = Flag{Kind::value, nullptr, nullptr, std::move(set), nullptr, 0};
  entries_.push_back(Entry{{name}, std::move(doc)});
}

void FlagSet::argument(const std::string& name, Doc doc) { entries_.push_back(Entry{{name}, std::move(doc)}); }

std::string FlagSet::usageList() const {
  constexpr size_t kNameWidth = 21;
  const std::string indent(2 + kNameWidth, ' ');
  std::string out;
  for (const Entry& e : entries_) {
    if (e.doc.help.empty()) continue;
    std::string label;
    for (const std::string& n : e.names) {
      if (!label.empty()) label += ",";
      label += n[0] == '<' ? n : (n.size() == 1 ? "-" : "--") + n;
    }
    // Pads a short label to the description column: "-y,--yes" has 8 characters and gets 13
    // spaces. A label of 21 or more gets two.
    out += "  " + label + std::string(label.size() < kNameWidth ? kNameWidth - label.size() : 2, ' ');
    for (size_t i = 0; i < e.doc.help.size(); ++i) out += (i == 0 ? "" : indent) + e.doc.help[i] + "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::failf(const std::string& message) {
  out_ << message << "\n";
  if (usage_) usage_();
  return Outcome::error;
}

// Options take effect as they are met, so an error or help request leaves earlier ones applied and
// the remaining arguments empty.
FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" is an ordinary argument and stays in the rest.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    ++i;
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failf(text::cat("bad flag syntax: ", s));

    std::optional<std::string> value;
    // Only the first "=" splits: "--name=a=b" gives the value "a=b", and "--name=" an empty value,
    // not a missing one.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the set declares no such name itself, so a declared "h" wins.
      if (name == "help" || name == "h") {
        if (usage_) usage_();
        return Outcome::help;
      }
      return failf(text::cat("flag provided but not defined: -", name));
    }
    Flag& flag = it->second;
    if (flag.kind == Kind::boolean) {
      const auto b = value ? parseBool(*value) : std::optional<bool>(true);
      if (!b) return failf(text::cat("invalid boolean value ", text::quote(*value), " for -", name, ": parse error"));
      (*flag.on)[flag.index] = *b;
      *flag.flag = std::find(flag.on->begin(), flag.on->end(), true) != flag.on->end();
      continue;
    }
    if (!value) {
      if (i >= args.size()) return failf(text::cat("flag needs an argument: -", name));
      // The next argument is taken whatever it looks like, even with a leading dash.
      value = args[i++];
    }
    if (flag.kind == Kind::text) {
      *flag.text = *value;
    } else if (auto set = flag.set(*value); !set) {
      return failf(text::cat("invalid value ", text::quote(*value), " for flag -", name, ": ", set.error().text()));
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::ok;
}

}  // namespace vt::flags
