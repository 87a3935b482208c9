#pragma once
// JSON at the program's boundary. Writing is compact and HTML-safe with
// members in insertion order. Reading builds a small tree that keeps the
// members of an object in document order, duplicates included, so that
// records can be filled the way the service's peers expect: names match
// exactly or else without regard to case, the later of two values wins, and
// a member of the wrong type is an error that does not stop the others.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace vt::json {

using Object = nlohmann::ordered_json;

/// Compact text of `value`: no white space, "<", ">" and "&" (and U+2028,
/// U+2029) as \u escapes, invalid UTF-8 replaced by U+FFFD.
std::string encode(const Object& value);

struct Member;

struct Value {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  std::string str;  ///< the text of a string; a number as written (an integer in decimal)
  std::vector<Value> items;
  std::vector<Member> members;  ///< in document order, duplicates kept
};

struct Member {
  std::string name;
  Value value;
};

const char* kindName(Value::Kind k);

enum class Extent {
  firstValue,  ///< read one value and ignore whatever follows it
  wholeText,   ///< the text must hold one value and nothing but white space after it
};

/// Parses `text`. The error's text is the parser's message.
[[nodiscard]] Result<Value> parse(std::string_view text, Extent extent);

/// Finds the end of the first JSON value of a stream that arrives in pieces,
/// so that a reader can stop at the value's last byte and never read what
/// follows. Only the value's own bytes are kept: white space before it is
/// dropped. It checks structure only (brackets, strings, escapes), not
/// syntax: whatever it keeps is given to `parse`, which judges it, and a
/// byte that cannot start or continue a value ends the scan at once.
class FirstValue {
 public:
  /// Appends to `value` the bytes of `piece` that belong to the value; gives
  /// how many bytes of `piece` were consumed (all of them until it completes).
  size_t feed(std::string_view piece, std::string& value);
  /// The value has ended; nothing more belongs to it.
  bool complete() const { return state_ == State::done; }

 private:
  enum class State { before, number, literal, string, container, done };
  State state_ = State::before;
  size_t seen_ = 0;              // bytes before the value, for a leading BOM
  std::string_view literal_;     // true, false or null, while one is read
  size_t matched_ = 0;
  size_t depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
};

struct Field {
  std::string_view name;
  std::string* out;
};

/// Fills the text fields of a record from `v`. A null leaves the record
/// empty; anything but an object or null is an error. Members that name no
/// field are ignored; a member holding null leaves its field alone; a member
/// of any other non-text type is an error, but the other fields are still
/// filled. Gives the first error met.
[[nodiscard]] Status readRecord(const Value& v, std::initializer_list<Field> fields);

}  // namespace vt::json
