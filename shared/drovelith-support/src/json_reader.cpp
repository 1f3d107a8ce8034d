#include "drovelith/support/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "drovelith/support/utf8.hpp"

namespace drovelith::json {

// ----------------------------------------------------------------------------------------------
// Failure texts

std::string Error::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Error custom_error(std::string message) { return Error{std::move(message), 0, 0}; }

Error missing_field(std::string_view key) { return custom_error("missing field `" + std::string(key) + "`"); }

Error duplicate_field(std::string_view key) { return custom_error("duplicate field `" + std::string(key) + "`"); }

Error invalid_length(std::size_t n, std::string_view expected) {
  return custom_error("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

Error invalid_type_error(std::string_view found, std::string_view expected) {
  return custom_error("invalid type: " + std::string(found) + ", expected " + std::string(expected));
}

Error invalid_value_error(std::string_view found, std::string_view expected) {
  return custom_error("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

Error unknown_variant(std::string_view found, const std::vector<std::string_view>& names) {
  std::string msg = "unknown variant `" + std::string(found) + "`, ";
  if (names.empty()) {
    msg += "there are no variants";
  } else if (names.size() == 1) {
    msg += "expected `" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    msg += "expected `" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    msg += "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) msg += ", ";
      msg += "`" + std::string(names[i]) + "`";
    }
  }
  return custom_error(std::move(msg));
}

std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form: "d.ddde[+-]x".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  (void)ec;
  std::string sci(buf, end);
  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < epos; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  const int exp10 = std::stoi(sci.substr(epos + 1));
  // Strip trailing zeros of the significand (to_chars already gives the shortest form).
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point relative to the digits
  if (length <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += ".";
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1);
    out += ".";
    out += digits.substr(1);
    out += "e" + std::to_string(kk - 1);
  }
  return out;
}

namespace {

std::string found_integer(std::string_view digits) { return "integer `" + std::string(digits) + "`"; }
std::string found_float(double d) { return "floating point `" + format_float(d) + "`"; }
std::string found_string(std::string_view s) { return "string " + quote_debug(s); }

}  // namespace

std::string describe_found(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned: return found_integer(std::to_string(v.get<std::uint64_t>()));
    case Value::value_t::number_integer: return found_integer(std::to_string(v.get<std::int64_t>()));
    case Value::value_t::number_float: return found_float(v.get<double>());
    case Value::value_t::string: return found_string(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "map";
  }
}

// ----------------------------------------------------------------------------------------------
// Text source: a streaming reader whose failures carry the line and column where they arose.

namespace {

enum class Code {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

const char* code_text(Code c) {
  switch (c) {
    case Code::EofWhileParsingList: return "EOF while parsing a list";
    case Code::EofWhileParsingObject: return "EOF while parsing an object";
    case Code::EofWhileParsingString: return "EOF while parsing a string";
    case Code::EofWhileParsingValue: return "EOF while parsing a value";
    case Code::ExpectedColon: return "expected `:`";
    case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Code::ExpectedSomeIdent: return "expected ident";
    case Code::ExpectedSomeValue: return "expected value";
    case Code::InvalidEscape: return "invalid escape";
    case Code::InvalidNumber: return "invalid number";
    case Code::NumberOutOfRange: return "number out of range";
    case Code::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Code::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeAString: return "key must be a string";
    case Code::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Code::TrailingComma: return "trailing comma";
    case Code::TrailingCharacters: return "trailing characters";
    case Code::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Code::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

// A number as read from text: non-negative integers that fit 64 bits, negative ones that fit,
// and everything else as a double.
struct Number {
  enum Kind { U64, I64, F64 } kind = U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  std::string found() const {
    switch (kind) {
      case U64: return found_integer(std::to_string(u));
      case I64: return found_integer(std::to_string(i));
      case F64: return found_float(f);
    }
    return {};
  }
  Value to_value() const {
    switch (kind) {
      case U64: return Value(u);
      case I64: return Value(i);
      case F64: return Value(f);
    }
    return Value();
  }
};

// How a list or a record separates its elements, and what each misstep is called.
struct Brackets {
  char close;
  Code comma_or_end;  // something else where a comma or the close belongs
  Code eof;           // the text ends where a comma or the close belongs
};
constexpr Brackets kListBrackets{']', Code::ExpectedListCommaOrEnd, Code::EofWhileParsingList};
constexpr Brackets kRecordBrackets{'}', Code::ExpectedObjectCommaOrEnd, Code::EofWhileParsingObject};

class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text) : s_(text) {}

  ReadResult<std::string> string(std::string_view expected) override {
    auto peek = ws();
    if (!peek) return Err{peek_error(Code::EofWhileParsingValue)};
    if (*peek == '"') {
      ++i_;
      std::string out;
      if (auto st = parse_str(out); !st) return Err{std::move(st).error()};
      value_read();
      return out;
    }
    return Err{fix(peek_invalid_type(expected))};
  }

  ReadResult<bool> boolean(std::string_view expected) override {
    auto peek = ws();
    if (!peek) return Err{peek_error(Code::EofWhileParsingValue)};
    if (*peek == 't' || *peek == 'f') {
      ++i_;
      const bool v = *peek == 't';
      if (auto st = ident(v ? "rue" : "alse"); !st) return Err{std::move(st).error()};
      value_read();
      return v;
    }
    return Err{fix(peek_invalid_type(expected))};
  }

  ReadResult<std::int64_t> integer(std::int64_t lo, std::int64_t hi, std::string_view expected) override {
    auto n = number(expected);
    if (!n) return Err{std::move(n).error()};
    value_read();
    switch (n->kind) {
      case Number::U64:
        if (n->u <= static_cast<std::uint64_t>(hi)) return static_cast<std::int64_t>(n->u);
        return Err{fix(invalid_value_error(n->found(), expected))};
      case Number::I64:
        if (n->i >= lo) return n->i;
        return Err{fix(invalid_value_error(n->found(), expected))};
      case Number::F64: return Err{fix(invalid_type_error(n->found(), expected))};
    }
    return Err{fix(invalid_type_error(n->found(), expected))};
  }

  ReadResult<std::uint64_t> unsigned_integer(std::uint64_t hi, std::string_view expected) override {
    auto n = number(expected);
    if (!n) return Err{std::move(n).error()};
    value_read();
    switch (n->kind) {
      case Number::U64:
        if (n->u <= hi) return n->u;
        return Err{fix(invalid_value_error(n->found(), expected))};
      case Number::I64: return Err{fix(invalid_value_error(n->found(), expected))};
      case Number::F64: return Err{fix(invalid_type_error(n->found(), expected))};
    }
    return Err{fix(invalid_type_error(n->found(), expected))};
  }

  ReadResult<double> floating(std::string_view expected) override {
    auto n = number(expected);
    if (!n) return Err{std::move(n).error()};
    value_read();
    switch (n->kind) {
      case Number::U64: return static_cast<double>(n->u);
      case Number::I64: return static_cast<double>(n->i);
      case Number::F64: return n->f;
    }
    return 0.0;
  }

  ReadResult<bool> null() override {
    auto peek = ws();
    if (peek && *peek == 'n') {
      ++i_;
      if (auto st = ident("ull"); !st) return Err{std::move(st).error()};
      value_read();
      return true;
    }
    return false;
  }

  ReadResult<Value> any() override {
    Value v;
    if (auto st = parse_value(&v); !st) return Err{std::move(st).error()};
    value_read();
    return v;
  }

  Status skip() override {
    if (auto st = parse_value(nullptr); !st) return st;
    value_read();
    return {};
  }

  ReadResult<Shape> begin_record(std::string_view expected) override {
    auto peek = ws();
    if (!peek) return Err{peek_error(Code::EofWhileParsingValue)};
    if (*peek == '[' || *peek == '{') {
      if (auto st = enter(); !st) return Err{std::move(st).error()};
      ++i_;
      first_.push_back(true);
      return *peek == '[' ? Shape::Seq : Shape::Map;
    }
    return Err{fix(peek_invalid_type(expected))};
  }

  Status begin_list(std::string_view expected) override {
    auto peek = ws();
    if (!peek) return Err{peek_error(Code::EofWhileParsingValue)};
    if (*peek == '[') {
      if (auto st = enter(); !st) return st;
      ++i_;
      first_.push_back(true);
      return {};
    }
    return Err{fix(peek_invalid_type(expected))};
  }

  ReadResult<std::optional<std::string>> next_key() override {
    std::optional<char> peek;
    if (auto st = step_in_innermost(kRecordBrackets, peek); !st) return Err{std::move(st).error()};
    if (!peek) return std::optional<std::string>{};
    if (*peek != '"') return Err{peek_error(Code::KeyMustBeAString)};
    ++i_;
    std::string key;
    if (auto st = parse_str(key); !st) return Err{std::move(st).error()};
    return std::optional<std::string>(std::move(key));
  }

  Status begin_value() override { return colon(); }

  ReadResult<bool> next_element() override {
    std::optional<char> peek;
    if (auto st = step_in_innermost(kListBrackets, peek); !st) return Err{std::move(st).error()};
    return peek.has_value();
  }

  // step_to_element for the innermost open record or list.
  Status step_in_innermost(const Brackets& b, std::optional<char>& next) {
    bool first = first_.back();
    Status st = step_to_element(b, first, next);
    first_.back() = first;
    return st;
  }

  Status end_record(Shape shape, Status body) override {
    first_.pop_back();
    leave();
    Status end = shape == Shape::Map ? end_map() : end_seq();
    if (!body) return Err{fix(std::move(body).error())};
    if (end) value_read();
    return end;
  }

  Status end_list(Status body) override { return end_record(Shape::Seq, std::move(body)); }

  ReadResult<std::size_t> unit_enum(const std::vector<std::string_view>& names) override {
    auto peek = ws();
    if (!peek) return Err{peek_error(Code::EofWhileParsingValue)};
    if (*peek == '"') return variant(names);
    if (*peek != '{') return Err{peek_error(Code::ExpectedSomeValue)};
    if (auto st = enter(); !st) return Err{std::move(st).error()};
    ++i_;
    auto idx = variant(names);
    if (!idx) return idx;
    if (auto st = colon(); !st) return Err{std::move(st).error()};
    // The variant carries no data: its value must be null.
    auto p = ws();
    if (!p) return Err{peek_error(Code::EofWhileParsingValue)};
    if (*p == 'n') {
      ++i_;
      if (auto st = ident("ull"); !st) return Err{std::move(st).error()};
    } else {
      return Err{fix(peek_invalid_type("unit"))};
    }
    leave();
    auto close = ws();
    if (!close) return Err{error(Code::EofWhileParsingObject)};
    if (*close != '}') return Err{error(Code::ExpectedSomeValue)};
    ++i_;
    value_read();
    return idx;
  }

  Error at_value(Error e) const override {
    if (e.has_position()) return e;
    return at(std::move(e.message), value_end_);
  }

  Status finish() {
    if (ws()) return Err{peek_error(Code::TrailingCharacters)};
    return {};
  }

 private:
  // Line and column of byte index `i`: lines count from 1, columns are bytes since the line start.
  Error at(std::string message, std::size_t i) const {
    std::size_t start = 0;
    std::size_t line = 1;
    for (std::size_t k = 0; k < i && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        start = k + 1;
      }
    }
    return Error{std::move(message), line, i - start};
  }
  Error error(Code c) const { return at(code_text(c), i_); }
  Error peek_error(Code c) const { return at(code_text(c), std::min(s_.size(), i_ + 1)); }
  // Called when a read has taken a whole value, so that a rule about it can point there even
  // after the cursor has moved on.
  void value_read() { value_end_ = i_; }
  Error fix(Error e) const {
    if (e.has_position()) return e;
    Error positioned = at(std::move(e.message), i_);
    return positioned;
  }

  std::optional<char> ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i_;
      } else {
        return c;
      }
    }
    return std::nullopt;
  }

  Status enter() {
    if (depth_ >= kMaxDepth) return Err{peek_error(Code::RecursionLimitExceeded)};
    ++depth_;
    return {};
  }
  void leave() {
    if (depth_) --depth_;
  }

  Status ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
      if (i_ >= s_.size()) return Err{error(Code::EofWhileParsingValue)};
      if (s_[i_++] != *p) return Err{error(Code::ExpectedSomeIdent)};
    }
    return {};
  }

  Status colon() {
    auto peek = ws();
    if (!peek) return Err{peek_error(Code::EofWhileParsingObject)};
    if (*peek != ':') return Err{peek_error(Code::ExpectedColon)};
    ++i_;
    return {};
  }

  Status end_map() {
    auto peek = ws();
    if (!peek) return Err{peek_error(Code::EofWhileParsingObject)};
    if (*peek == '}') {
      ++i_;
      return {};
    }
    if (*peek == ',') return Err{peek_error(Code::TrailingComma)};
    return Err{peek_error(Code::TrailingCharacters)};
  }

  Status end_seq() {
    auto peek = ws();
    if (!peek) return Err{peek_error(Code::EofWhileParsingList)};
    if (*peek == ']') {
      ++i_;
      return {};
    }
    if (*peek == ',') {
      ++i_;
      auto next = ws();
      if (next && *next == ']') return Err{peek_error(Code::TrailingComma)};
    }
    return Err{peek_error(Code::TrailingCharacters)};
  }

  ReadResult<std::size_t> variant(const std::vector<std::string_view>& names) {
    auto peek = ws();
    if (!peek) return Err{peek_error(Code::EofWhileParsingValue)};
    if (*peek != '"') return Err{fix(peek_invalid_type("variant identifier"))};
    ++i_;
    std::string name;
    if (auto st = parse_str(name); !st) return Err{std::move(st).error()};
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == name) {
        value_read();
        return k;
      }
    }
    return Err{fix(unknown_variant(name, names))};
  }

  // Describes the value at the cursor for an invalid-type failure, consuming it when it is a
  // scalar (so that the failure is placed after it).
  Error peek_invalid_type(std::string_view expected) {
    const char c = i_ < s_.size() ? s_[i_] : '\0';
    switch (c) {
      case 'n':
        ++i_;
        if (auto st = ident("ull"); !st) return std::move(st).error();
        return fix(invalid_type_error("null", expected));
      case 't':
        ++i_;
        if (auto st = ident("rue"); !st) return std::move(st).error();
        return fix(invalid_type_error("boolean `true`", expected));
      case 'f':
        ++i_;
        if (auto st = ident("alse"); !st) return std::move(st).error();
        return fix(invalid_type_error("boolean `false`", expected));
      case '"': {
        ++i_;
        std::string str;
        if (auto st = parse_str(str); !st) return std::move(st).error();
        return fix(invalid_type_error(found_string(str), expected));
      }
      case '[': return fix(invalid_type_error("sequence", expected));
      case '{': return fix(invalid_type_error("map", expected));
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          auto n = parse_number();
          if (!n) return std::move(n).error();
          return fix(invalid_type_error(n->found(), expected));
        }
        return peek_error(Code::ExpectedSomeValue);
    }
  }

  ReadResult<Number> number(std::string_view expected) {
    auto peek = ws();
    if (!peek) return Err{peek_error(Code::EofWhileParsingValue)};
    if (*peek == '-' || (*peek >= '0' && *peek <= '9')) return parse_number();
    return Err{fix(peek_invalid_type(expected))};
  }

  ReadResult<Number> parse_number() {
    const std::size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (i_ >= s_.size()) return Err{error(Code::EofWhileParsingValue)};
    const char first = s_[i_++];
    bool is_float = false;
    if (first == '0') {
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return Err{peek_error(Code::InvalidNumber)};
    } else if (first >= '1' && first <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return Err{error(Code::InvalidNumber)};
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      bool digit = false;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
        ++i_;
        digit = true;
      }
      if (!digit) {
        if (i_ < s_.size()) return Err{peek_error(Code::InvalidNumber)};
        return Err{peek_error(Code::EofWhileParsingValue)};
      }
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return Err{error(Code::EofWhileParsingValue)};
      if (!(s_[i_] >= '0' && s_[i_] <= '9')) {
        ++i_;
        return Err{error(Code::InvalidNumber)};
      }
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    const std::string_view text = s_.substr(start, i_ - start);
    Number n;
    if (!is_float) {
      const std::string_view digits = negative ? text.substr(1) : text;
      std::uint64_t u = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
      (void)p;
      if (ec == std::errc()) {
        if (!negative) {
          n.kind = Number::U64;
          n.u = u;
          return n;
        }
        if (u == 0) {
          // "-0" has no fraction or exponent and fits: it is the integer 0.
          n.kind = Number::U64;
          n.u = 0;
          return n;
        }
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          n.kind = Number::I64;
          n.i = static_cast<std::int64_t>(0 - u);
          return n;
        }
        // Integers below the i64 range are read as doubles.
      }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    (void)p;
    if (ec == std::errc::result_out_of_range) {
      // Tiny magnitudes become zero; huge ones cannot be represented.
      const auto e = text.find_first_of("eE");
      const bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
      if (!tiny) return Err{error(Code::NumberOutOfRange)};
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || std::isinf(d)) {
      return Err{error(Code::NumberOutOfRange)};
    }
    n.kind = Number::F64;
    n.f = d;
    return n;
  }

  // Reads four hex digits of a \u escape.
  ReadResult<std::uint16_t> hex4() {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return Err{error(Code::EofWhileParsingString)};
    }
    std::uint16_t n = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return Err{error(Code::InvalidEscape)};
      }
      n = static_cast<std::uint16_t>(n * 16 + d);
    }
    return n;
  }

  // Reads the rest of a string whose opening quote has been consumed.
  Status parse_str(std::string& out) {
    for (;;) {
      const std::size_t run = i_;
      while (i_ < s_.size()) {
        const unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (i_ > run) {
        const std::string_view chunk = s_.substr(run, i_ - run);
        if (auto bad = validate_utf8(chunk)) {
          // Incomplete sequences at a quote or escape are just as invalid.
          i_ = run + bad->valid_up_to;
          return Err{error(Code::InvalidUnicodeCodePoint)};
        }
        out.append(chunk);
      }
      if (i_ >= s_.size()) return Err{error(Code::EofWhileParsingString)};
      const char c = s_[i_++];
      if (c == '"') return {};
      if (c != '\\') return Err{error(Code::ControlCharacterWhileParsingString)};
      if (i_ >= s_.size()) return Err{error(Code::EofWhileParsingString)};
      const char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto n1 = hex4();
          if (!n1) return Err{std::move(n1).error()};
          if (*n1 >= 0xDC00 && *n1 <= 0xDFFF) return Err{error(Code::LoneLeadingSurrogateInHexEscape)};
          if (*n1 >= 0xD800 && *n1 <= 0xDBFF) {
            if (i_ >= s_.size()) return Err{error(Code::EofWhileParsingString)};
            if (s_[i_] != '\\') {
              ++i_;
              return Err{error(Code::UnexpectedEndOfHexEscape)};
            }
            ++i_;
            if (i_ >= s_.size()) return Err{error(Code::EofWhileParsingString)};
            if (s_[i_] != 'u') {
              ++i_;
              return Err{error(Code::UnexpectedEndOfHexEscape)};
            }
            ++i_;
            auto n2 = hex4();
            if (!n2) return Err{std::move(n2).error()};
            if (*n2 < 0xDC00 || *n2 > 0xDFFF) return Err{error(Code::LoneLeadingSurrogateInHexEscape)};
            const char32_t cp = ((char32_t(*n1 - 0xD800) << 10) | char32_t(*n2 - 0xDC00)) + 0x10000;
            append_utf8(out, cp);
          } else {
            append_utf8(out, *n1);
          }
          break;
        }
        default: return Err{error(Code::InvalidEscape)};
      }
    }
  }

  // Reads any value; stores it in `out` unless `out` is null (skipping still checks the syntax).
  Status parse_value(Value* out) {
    auto peek = ws();
    if (!peek) return Err{peek_error(Code::EofWhileParsingValue)};
    const char c = *peek;
    switch (c) {
      case 'n': return parse_null(out);
      case 't':
      case 'f': return parse_bool(c == 't', out);
      case '"': return parse_string_value(out);
      case '[': return parse_list(out);
      case '{': return parse_record(out);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number_value(out);
        return Err{peek_error(Code::ExpectedSomeValue)};
    }
  }

  // The parse_value cases, each entered with i_ at the value's first character.

  Status parse_null(Value* out) {
    ++i_;
    if (auto st = ident("ull"); !st) return st;
    if (out) *out = nullptr;
    return {};
  }

  Status parse_bool(bool truth, Value* out) {
    ++i_;
    if (auto st = ident(truth ? "rue" : "alse"); !st) return st;
    if (out) *out = truth;
    return {};
  }

  Status parse_string_value(Value* out) {
    ++i_;
    std::string str;
    if (auto st = parse_str(str); !st) return st;
    if (out) *out = std::move(str);
    return {};
  }

  Status parse_number_value(Value* out) {
    auto n = parse_number();
    if (!n) return Err{std::move(n).error()};
    if (out) *out = n->to_value();
    return {};
  }

  Status parse_list(Value* out) {
    if (auto st = enter(); !st) return st;
    ++i_;
    if (out) *out = Value::array();
    Status body = list_elements(out);
    leave();
    if (!body) return body;
    return end_seq();
  }

  Status parse_record(Value* out) {
    if (auto st = enter(); !st) return st;
    ++i_;
    if (out) *out = Value::object();
    Status body = record_members(out);
    leave();
    if (!body) return body;
    return end_map();
  }

  // Inside a list or record: steps over the comma after the previous element. Sets `next` to the
  // next element's first character, or to nothing when the close comes (left for end_seq or
  // end_map to read). `first` is true until the first element has been seen.
  Status step_to_element(const Brackets& b, bool& first, std::optional<char>& next) {
    auto p = ws();
    if (p && *p == b.close) {
      next.reset();
      return {};
    }
    if (p && *p == ',' && !first) {
      ++i_;
      p = ws();
    } else if (p) {
      if (!first) return Err{peek_error(b.comma_or_end)};
      first = false;
    } else {
      return Err{peek_error(b.eof)};
    }
    if (!p) return Err{peek_error(Code::EofWhileParsingValue)};
    if (*p == b.close) return Err{peek_error(Code::TrailingComma)};
    next = p;
    return {};
  }

  Status list_elements(Value* out) {
    bool first = true;
    for (;;) {
      std::optional<char> p;
      if (auto st = step_to_element(kListBrackets, first, p); !st) return st;
      if (!p) return {};
      if (out) {
        out->push_back(Value());
        if (auto st = parse_value(&out->back()); !st) return st;
      } else if (auto st = parse_value(nullptr); !st) {
        return st;
      }
    }
  }

  Status record_members(Value* out) {
    bool first = true;
    for (;;) {
      std::optional<char> p;
      if (auto st = step_to_element(kRecordBrackets, first, p); !st) return st;
      if (!p) return {};
      if (*p != '"') return Err{peek_error(Code::KeyMustBeAString)};
      ++i_;
      std::string key;
      if (auto st = parse_str(key); !st) return st;
      if (auto st = colon(); !st) return st;
      if (out) {
        // A repeated name keeps its first place and its last value.
        Value& slot = (*out)[key];
        slot = Value();
        if (auto st = parse_value(&slot); !st) return st;
      } else if (auto st = parse_value(nullptr); !st) {
        return st;
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  std::size_t value_end_ = 0;  // just after the last value read whole
  std::vector<bool> first_;  // per open record or list: no element read yet
};

// ----------------------------------------------------------------------------------------------
// Value source: the same reads over a parsed document; failures carry no position.

class ValueSource final : public Source {
 public:
  explicit ValueSource(const Value& v) : cur_(&v) {}

  ReadResult<std::string> string(std::string_view expected) override {
    if (cur_->is_string()) return cur_->get<std::string>();
    return Err{invalid_type_error(describe_found(*cur_), expected)};
  }

  ReadResult<bool> boolean(std::string_view expected) override {
    if (cur_->is_boolean()) return cur_->get<bool>();
    return Err{invalid_type_error(describe_found(*cur_), expected)};
  }

  ReadResult<std::int64_t> integer(std::int64_t lo, std::int64_t hi, std::string_view expected) override {
    if (cur_->is_number_unsigned() || (cur_->is_number_integer() && cur_->get<std::int64_t>() >= 0)) {
      const std::uint64_t u = cur_->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(hi)) return static_cast<std::int64_t>(u);
      return Err{invalid_value_error(describe_found(*cur_), expected)};
    }
    if (cur_->is_number_integer()) {
      const std::int64_t v = cur_->get<std::int64_t>();
      if (v >= lo) return v;
      return Err{invalid_value_error(describe_found(*cur_), expected)};
    }
    return Err{invalid_type_error(describe_found(*cur_), expected)};
  }

  ReadResult<std::uint64_t> unsigned_integer(std::uint64_t hi, std::string_view expected) override {
    if (cur_->is_number_unsigned() || (cur_->is_number_integer() && cur_->get<std::int64_t>() >= 0)) {
      const std::uint64_t u = cur_->get<std::uint64_t>();
      if (u <= hi) return u;
      return Err{invalid_value_error(describe_found(*cur_), expected)};
    }
    if (cur_->is_number_integer()) return Err{invalid_value_error(describe_found(*cur_), expected)};
    return Err{invalid_type_error(describe_found(*cur_), expected)};
  }

  ReadResult<double> floating(std::string_view expected) override {
    if (cur_->is_number()) return cur_->get<double>();
    return Err{invalid_type_error(describe_found(*cur_), expected)};
  }

  ReadResult<bool> null() override { return cur_->is_null(); }

  ReadResult<Value> any() override { return *cur_; }

  Status skip() override { return {}; }

  ReadResult<Shape> begin_record(std::string_view expected) override {
    if (cur_->is_object()) {
      frames_.push_back(Frame{cur_, 0, cur_->begin()});
      return Shape::Map;
    }
    if (cur_->is_array()) {
      frames_.push_back(Frame{cur_, 0, {}});
      return Shape::Seq;
    }
    return Err{invalid_type_error(describe_found(*cur_), expected)};
  }

  Status begin_list(std::string_view expected) override {
    if (!cur_->is_array()) return Err{invalid_type_error(describe_found(*cur_), expected)};
    frames_.push_back(Frame{cur_, 0, {}});
    return {};
  }

  ReadResult<std::optional<std::string>> next_key() override {
    Frame& f = frames_.back();
    if (f.it == f.node->end()) return std::optional<std::string>{};
    std::string key = f.it.key();
    cur_ = &f.it.value();
    ++f.it;
    return std::optional<std::string>(std::move(key));
  }

  Status begin_value() override { return {}; }

  ReadResult<bool> next_element() override {
    Frame& f = frames_.back();
    if (f.index >= f.node->size()) return false;
    cur_ = &(*f.node)[f.index++];
    return true;
  }

  Status end_record(Shape shape, Status body) override {
    Frame f = frames_.back();
    frames_.pop_back();
    cur_ = f.node;
    if (!body) return body;
    if (shape == Shape::Seq && f.index < f.node->size()) {
      return Err{invalid_length(f.node->size(), "fewer elements in array")};
    }
    return {};
  }

  Status end_list(Status body) override { return end_record(Shape::Seq, std::move(body)); }

  ReadResult<std::size_t> unit_enum(const std::vector<std::string_view>& names) override {
    const Value* payload = nullptr;
    std::string name;
    if (cur_->is_string()) {
      name = cur_->get<std::string>();
    } else if (cur_->is_object()) {
      if (cur_->size() != 1) return Err{invalid_value_error("map", "map with a single key")};
      name = cur_->begin().key();
      payload = &cur_->begin().value();
    } else {
      return Err{invalid_type_error(describe_found(*cur_), "string or map")};
    }
    std::size_t idx = names.size();
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == name) {
        idx = k;
        break;
      }
    }
    if (idx == names.size()) return Err{unknown_variant(name, names)};
    if (payload && !payload->is_null()) return Err{invalid_type_error(describe_found(*payload), "unit")};
    return idx;
  }

  Error at_value(Error e) const override { return e; }

 private:
  struct Frame {
    const Value* node;
    std::size_t index;
    Value::const_iterator it;
  };
  const Value* cur_;
  std::vector<Frame> frames_;
};

}  // namespace

// ----------------------------------------------------------------------------------------------
// Readers of the basic kinds and entry points

Status Reader<std::string>::read(Source& src, std::string& out) {
  auto v = src.string("a string");
  if (!v) return Err{std::move(v).error()};
  out = std::move(*v);
  return {};
}

Status Reader<bool>::read(Source& src, bool& out) {
  auto v = src.boolean("a boolean");
  if (!v) return Err{std::move(v).error()};
  out = *v;
  return {};
}

Status Reader<double>::read(Source& src, double& out) {
  auto v = src.floating("f64");
  if (!v) return Err{std::move(v).error()};
  out = *v;
  return {};
}

Status Reader<Value>::read(Source& src, Value& out) {
  auto v = src.any();
  if (!v) return Err{std::move(v).error()};
  out = std::move(*v);
  return {};
}

std::unique_ptr<Source> text_source(std::string_view text) { return std::make_unique<TextSource>(text); }

Status finish_text(Source& src) { return static_cast<TextSource&>(src).finish(); }

std::unique_ptr<Source> value_source(const Value& v) { return std::make_unique<ValueSource>(v); }

ReadResult<Value> parse(std::string_view text) {
  TextSource src(text);
  auto v = src.any();
  if (!v) return v;
  if (auto st = src.finish(); !st) return Err{std::move(st).error()};
  return v;
}

}  // namespace drovelith::json
