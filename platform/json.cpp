/*
 * Turns JSON text into a shallow tree, writes ordered objects as compact text, and cuts the first
 * value out of a stream. A reader can pass pieces to FirstValue::feed until complete() holds, hand
 * the collected bytes to parse, and give the tree to readRecord, which copies texts into the
 * caller's strings. parse drives TreeBuilder through the library's SAX events, so the library
 * judges the syntax while the builder decides what is kept. encode is the separate way out and
 * shares no state with reading.
 */
#include "platform/json.h"

#include "platform/text.h"

namespace vt::json {
namespace {

// Nesting beyond this is refused, as other JSON decoders do.
constexpr size_t kMaxDepth = 10000;
// Records are read at most three levels down (a list of objects of texts);
// deeper values are checked for syntax and noted by kind, but not kept, so
// the tree stays shallow however deep the document.
constexpr size_t kKeptDepth = 3;

// Each event ends in put, open or close, and a false return makes sax_parse stop. stack_ holds the
// kept containers that are still open, outermost first. Its pointers lead to root and into the
// vectors of parent containers; they stay valid because only the top container grows while it is
// open.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value root;
  std::string error;

  bool null() override { return put(Value{}); }
  bool start_object(std::size_t) override { return open(Value::Kind::object); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Kind::array); }
  bool end_array() override { return close(); }
  bool boolean(bool) override { return put(Value{Value::Kind::boolean, {}, {}, {}}); }
  bool number_integer(number_integer_t n) override { return number(std::to_string(n)); }
  bool number_unsigned(number_unsigned_t n) override { return number(std::to_string(n)); }
  bool number_float(number_float_t, const string_t& text) override { return number(text); }
  bool string(string_t& val) override {
    Value v;
    v.kind = Value::Kind::string;
    v.str = std::move(val);
    return put(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool key(string_t& val) override {
    // The member is added with a null value before its value arrives; slot() then hands out this
    // last member to the event that follows.
    if (skipped_ == 0) stack_.back()->members.push_back(Member{std::move(val), Value{}});
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) override {
    std::string what = ex.what();
    // The library's messages open with a bracketed exception name and number; only the text after
    // the first "] " is kept.
    const auto close = what.find("] ");
    error = close == std::string::npos ? what : what.substr(close + 2);
    return false;
  }

 private:
  std::vector<Value*> stack_;
  size_t skipped_ = 0;  // open containers below the kept depth

  bool number(std::string text) { return put(Value{Value::Kind::number, std::move(text), {}, {}}); }

  // Places a finished scalar, or a new container, where the parser is.
  Value* slot() {
    // The outermost value, be it a scalar or a container, fills root itself.
    if (stack_.empty()) return &root;
    Value* top = stack_.back();
    if (top->kind == Value::Kind::array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    return &top->members.back().value;
  }
  bool put(Value v) {
    if (skipped_ == 0) *slot() = std::move(v);
    return true;
  }
  bool open(Value::Kind kind) {
    // Kept and skipped containers both count: the 10000th open one is accepted, the 10001st
    // refused. The error is set here because a stop from this side raises no parse_error.
    if (stack_.size() + skipped_ >= kMaxDepth) {
      error = "exceeded max depth";
      return false;
    }
    if (skipped_ > 0 || stack_.size() == kKeptDepth) {
      // With three containers open, a fourth gets only its kind. For [[[[1]]]] skipped_ goes to 1,
      // put drops the 1, and the first "]" brings skipped_ back to 0, so that the next one pops
      // the stack.
      if (skipped_++ == 0) slot()->kind = kind;  // noted by kind, contents not kept
      return true;
    }
    Value* v = slot();
    v->kind = kind;
    stack_.push_back(v);
    return true;
  }
  bool close() {
    if (skipped_ > 0) --skipped_;
    else stack_.pop_back();
    return true;
  }
};

void appendEscape(std::string& out, const char* esc) { out += esc; }

}  // namespace

const char* kindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return "bool";
    case Value::Kind::number: return "number";
    case Value::Kind::string: return "string";
    case Value::Kind::array: return "array";
    case Value::Kind::object: return "object";
  }
  return "value";
}

std::string encode(const Object& value) {
  // The false leaves non-ASCII characters as raw UTF-8, which is why U+2028 and U+2029 are looked
  // for below as three bytes.
  const std::string raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 16);
  // "<", ">" and "&" never occur outside strings in JSON text, so escaping
  // them everywhere only touches string contents.
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') appendEscape(out, "\\u003c");
    else if (c == '>') appendEscape(out, "\\u003e");
    else if (c == '&') appendEscape(out, "\\u0026");
    else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      appendEscape(out, raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      // Together with the loop's own ++i this passes all three bytes.
      i += 2;
    } else out.push_back(c);
  }
  return out;
}

Result<Value> parse(std::string_view text, Extent extent) {
  // Bytes that are not UTF-8 read as U+FFFD inside strings; elsewhere they
  // remain a syntax error either way.
  std::string repaired;
  if (!text::isValidUTF8(text)) {
    repaired = text::toValidUTF8(text);
    // The view now points into repaired, which is declared outside this block so that it lives
    // until the parse ends.
    text = repaired;
  }
  TreeBuilder builder;
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json,
                                            extent == Extent::wholeText);
  if (!ok) return failed(plainError(builder.error.empty() ? "invalid JSON" : builder.error));
  return std::move(builder.root);
}

namespace {
bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isNumberByte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }
}  // namespace

// Resumes where the last piece stopped, since the state, depth and string flags outlive the call.
// Each turn of the loop moves i forward or ends the scan.
size_t FirstValue::feed(std::string_view piece, std::string& value) {
  size_t i = 0;
  const auto take = [&](size_t end) {
    value.append(piece.data() + i, end - i);
    i = end;
  };
  while (i < piece.size() && state_ != State::done) {
    const char c = piece[i];
    switch (state_) {
      case State::before:
        // White space, and a byte order mark at the very start, come before
        // the value and are not kept.
        if (seen_ < 3 && c == "\xEF\xBB\xBF"[seen_]) {
          ++i;
          ++seen_;
          break;
        }
        seen_ = 3;
        if (isJSONSpace(c)) {
          ++i;
          break;
        }
        // The first byte is consumed here, so the states that follow start at the second: depth_
        // already counts the opening bracket and matched_ the first letter.
        if (c == '{' || c == '[') state_ = State::container, depth_ = 1;
        else if (c == '"') state_ = State::string, inString_ = true;
        else if (c == 't') state_ = State::literal, literal_ = "true", matched_ = 1;
        else if (c == 'f') state_ = State::literal, literal_ = "false", matched_ = 1;
        else if (c == 'n') state_ = State::literal, literal_ = "null", matched_ = 1;
        else if (c == '-' || (c >= '0' && c <= '9')) state_ = State::number;
        else state_ = State::done;  // cannot start a value: the parser says why
        take(i + 1);
        break;
      case State::literal:
        // Ends with its last letter, or at the first byte that does not fit.
        if (c != literal_[matched_]) state_ = State::done;
        take(i + 1);
        if (++matched_ == literal_.size()) state_ = State::done;
        break;
      case State::number: {
        size_t end = i;
        while (end < piece.size() && isNumberByte(piece[end])) ++end;
        take(end);
        // A number has no closing byte, so only a later byte can end it, and that byte is not
        // consumed. feed("12") gives 2 and stays incomplete; feed(",") then gives 0 and completes.
        // At the end of a stream a number may therefore still be open.
        if (end < piece.size()) state_ = State::done;
        break;
      }
      case State::string:
      case State::container: {
        size_t end = i;
        for (; end < piece.size(); ++end) {
          const char b = piece[end];
          // Brackets inside a string do not count, and a quote after a backslash does not end it:
          // in {"a":"}"} depth_ reaches 0 only at the last byte.
          if (inString_) {
            if (escaped_) escaped_ = false;
            else if (b == '\\') escaped_ = true;
            else if (b == '"') inString_ = false;
            if (!inString_ && state_ == State::string) break;
          } else if (b == '"') {
            inString_ = true;
          } else if (b == '{' || b == '[') {
            // Both kinds of bracket share one count, so "[}" also ends the scan and is left for
            // parse to refuse.
            ++depth_;
          } else if ((b == '}' || b == ']') && --depth_ == 0) {
            break;
          }
        }
        if (end < piece.size()) {
          take(end + 1);
          state_ = State::done;
        } else {
          take(end);
        }
        break;
      }
      case State::done: break;
    }
  }
  return i;
}

Status readRecord(const Value& v, std::initializer_list<Field> fields) {
  if (v.kind == Value::Kind::null) return {};
  if (v.kind != Value::Kind::object)
    return failed(plainError(text::cat("a ", kindName(v.kind), " where an object was expected")));
  Status first;
  // Members are taken in document order, so with a single field "a", {"a":"1","A":"2"} leaves "2"
  // in it.
  for (const auto& [name, member] : v.members) {
    const Field* target = nullptr;
    // An exact name is sought among all fields before a case-insensitive one, so fields that
    // differ only in case each get their own member.
    for (const Field& f : fields)
      if (f.name == name) { target = &f; break; }
    if (target == nullptr)
      for (const Field& f : fields)
        if (text::equalFold(f.name, name)) { target = &f; break; }
    if (target == nullptr) continue;
    if (member.kind == Value::Kind::string) {
      *target->out = member.str;
    } else if (member.kind != Value::Kind::null && first) {
      // first tests true while it holds no error, so a later error does not replace the one kept.
      first = failed(plainError(text::cat("member ", target->name, " is a ", kindName(member.kind),
                                          ", not a string")));
    }
  }
  return first;
}

}  // namespace vt::json
