#pragma once
// The strict JSON reader shared by every format the program reads: the bridge's JSON replies,
// settings.json, the model records, the chat request and the command arguments.
//
// A record type describes its fields once, as a table (`Record<R>`): the key (or keys) of each
// field, how it is read, and what a missing member means. The same table reads the record
//   - from JSON text, streaming, with failures positioned as " at line L column C", or
//   - from an already parsed `Value` (nlohmann::ordered_json), with failures that carry no position.
// Both follow one set of rules: members are matched by exact, case-sensitive key; unknown members
// are skipped (their values must still be well-formed); a field given twice fails with
// "duplicate field `k`"; a missing required field fails with "missing field `k`"; a record may also
// be given as an array of its values in field order; the first failure ends the read and nothing
// partial is returned.
//
// Every value read from text is limited to `kMaxDepth` nested arrays and objects, so that input
// from outside the process cannot exhaust the stack.
//
// Thread-safety: the readers touch only their arguments; record tables are immutable once built
// (build them in a function-local static) and may be shared by any number of threads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "drovelith/support/result.hpp"

namespace drovelith::json {

using Value = nlohmann::ordered_json;

// The JSON form of an optional value: the value itself, or null when absent.
template <class T>
Value optional_value(const std::optional<T>& v) {
  return v ? Value(*v) : Value(nullptr);
}

// The deepest nesting of arrays and objects accepted in JSON text.
inline constexpr std::size_t kMaxDepth = 128;

// One read failure. `line` is 0 when the failure has no position (read from a parsed value).
struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // The message, followed by " at line L column C" when the failure has a position.
  std::string text() const;
  bool has_position() const { return line != 0; }
};

template <class T>
using ReadResult = Result<T, Error>;
using Status = Result<void, Error>;

// The standard failure texts.
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error invalid_length(std::size_t n, std::string_view expected);
Error invalid_type_error(std::string_view found, std::string_view expected);
Error invalid_value_error(std::string_view found, std::string_view expected);
Error unknown_variant(std::string_view found, const std::vector<std::string_view>& names);
Error custom_error(std::string message);

// The "found kind" of a parsed value in failure texts: "null", "boolean `true`", "integer `7`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_found(const Value& v);
// The shortest text that reads back as the same double, in the form the failure texts use
// ("1.0", "0.001", "1e300", "1.5e-7").
std::string format_float(double d);

// Parses JSON text into a value. A member name given twice keeps its last value at the place of
// its first occurrence. Only white space may follow the value.
ReadResult<Value> parse(std::string_view text);

// ---------------------------------------------------------------------------------------------
// The cursor that the readers pull values from; implemented over text and over a parsed value.
// Each operation reads exactly one value (or one structural step) or fails.

enum class Shape { Map, Seq };

class Source {
 public:
  virtual ~Source() = default;

  // A string value. Any other kind fails with the invalid-type text and `expected`.
  virtual ReadResult<std::string> string(std::string_view expected) = 0;
  virtual ReadResult<bool> boolean(std::string_view expected) = 0;
  // An integer that fits the range [lo, hi]; `expected` names the type ("u32", "u64", "i64").
  virtual ReadResult<std::int64_t> integer(std::int64_t lo, std::int64_t hi, std::string_view expected) = 0;
  virtual ReadResult<std::uint64_t> unsigned_integer(std::uint64_t hi, std::string_view expected) = 0;
  virtual ReadResult<double> floating(std::string_view expected) = 0;
  // True (and the null consumed) when the next value is null; false leaves the value in place.
  virtual ReadResult<bool> null() = 0;
  // Any JSON value, taken whole.
  virtual ReadResult<Value> any() = 0;
  virtual Status skip() = 0;

  // Starts a record: an object or an array; any other kind fails with the invalid-type text.
  virtual ReadResult<Shape> begin_record(std::string_view expected) = 0;
  // Starts a list: only an array.
  virtual Status begin_list(std::string_view expected) = 0;
  // Map shape: the next member's key, or nothing at the end of the object. After a key the
  // caller reads the value with `begin_value` followed by one read, or skips it.
  virtual ReadResult<std::optional<std::string>> next_key() = 0;
  virtual Status begin_value() = 0;
  // Seq shape or list: whether another element follows.
  virtual ReadResult<bool> next_element() = 0;
  // Ends a record or list that `body` has been reading; returns the body's failure (with its
  // position fixed for text) or a failure of the end itself.
  virtual Status end_record(Shape shape, Status body) = 0;
  virtual Status end_list(Status body) = 0;
  // A unit-variant enumeration: one of `names`, as a string or a single-member object with null.
  virtual ReadResult<std::size_t> unit_enum(const std::vector<std::string_view>& names) = 0;

  // Places a failure of a field's own rule about the value it has just read: from text, right
  // after that value (as the reader's own invalid-type and invalid-value failures are), not at the
  // end of the enclosing record; from a parsed value, without a position.
  virtual Error at_value(Error e) const = 0;
};

// ---------------------------------------------------------------------------------------------
// Record tables.

enum class Presence {
  Required,  // missing member: "missing field"; may not be left off the array form
  Optional,  // missing member: the default; may not be left off the array form
  Defaulted  // missing member: the default; may be left off the end of the array form
};

template <class R>
struct Field {
  std::vector<std::string> keys;  // the first key names the field in failure texts
  Presence presence = Presence::Required;
  std::function<Status(Source&, R&)> read;
  std::function<void(R&)> fill_default;  // empty for required fields
};

template <class R>
struct Record {
  std::string name;        // "struct X": expected text when something else stands in its place
  std::string array_text;  // "struct X with N elements": expected text of a short array
  std::vector<Field<R>> fields;
};

template <class T, class = void>
struct Reader;  // Reader<T>::read(Source&, T&) -> Status

template <class T>
Status read_into(Source& src, T& out) {
  return Reader<T>::read(src, out);
}

// A field bound to a member. The default of a non-required field is `T{}` unless given.
template <class R, class T>
Field<R> field(std::initializer_list<std::string> keys, T R::*member, Presence presence = Presence::Required) {
  Field<R> f;
  f.keys = keys;
  f.presence = presence;
  f.read = [member](Source& src, R& r) { return read_into(src, r.*member); };
  if (presence != Presence::Required) f.fill_default = [member](R& r) { r.*member = T{}; };
  return f;
}

template <class R, class T, class D>
Field<R> field(std::initializer_list<std::string> keys, T R::*member, Presence presence, D default_value) {
  Field<R> f = field(keys, member, presence);
  f.fill_default = [member, d = T(std::move(default_value))](R& r) { r.*member = d; };
  return f;
}

template <class R>
Record<R> record(std::string type_name, std::vector<Field<R>> fields) {
  Record<R> rec;
  rec.name = "struct " + type_name;
  rec.array_text = "struct " + type_name + " with " + std::to_string(fields.size()) + " elements";
  rec.fields = std::move(fields);
  return rec;
}

// Reads one record by its table.
template <class R>
Status read_record(Source& src, const Record<R>& rec, R& out) {
  auto shape = src.begin_record(rec.name);
  if (!shape) return Err{std::move(shape).error()};
  const std::size_t n = rec.fields.size();
  Status body = [&]() -> Status {
    if (*shape == Shape::Map) {
      std::vector<bool> filled(n, false);
      for (;;) {
        auto key = src.next_key();
        if (!key) return Err{std::move(key).error()};
        if (!key->has_value()) break;
        const std::string& k = **key;
        std::size_t idx = n;
        for (std::size_t i = 0; i < n && idx == n; ++i) {
          for (const auto& candidate : rec.fields[i].keys) {
            if (candidate == k) {
              idx = i;
              break;
            }
          }
        }
        if (idx == n) {
          if (auto s = src.begin_value(); !s) return s;
          if (auto s = src.skip(); !s) return s;
          continue;
        }
        if (filled[idx]) return Err{duplicate_field(rec.fields[idx].keys.front())};
        if (auto s = src.begin_value(); !s) return s;
        if (auto s = rec.fields[idx].read(src, out); !s) return s;
        filled[idx] = true;
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (filled[i]) continue;
        if (rec.fields[i].presence == Presence::Required) return Err{missing_field(rec.fields[i].keys.front())};
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (!filled[i]) rec.fields[i].fill_default(out);
      }
      return {};
    }
    for (std::size_t i = 0; i < n; ++i) {
      auto more = src.next_element();
      if (!more) return Err{std::move(more).error()};
      if (!*more) {
        if (rec.fields[i].presence != Presence::Defaulted) return Err{invalid_length(i, rec.array_text)};
        rec.fields[i].fill_default(out);
        continue;
      }
      if (auto s = rec.fields[i].read(src, out); !s) return s;
    }
    return {};
  }();
  return src.end_record(*shape, std::move(body));
}

// A unit-variant enumeration table: the names of the variants in declaration order.
template <class E>
struct Enum {
  std::vector<std::string_view> names;
  std::vector<E> values;
};

// Types that describe themselves: `static const drovelith::json::Record<T>& json_record();`
// or `static const drovelith::json::Enum<T>& json_enum();` (a static member, or a free function
// found through a `JsonTraits<T>` specialisation).
template <class T>
struct JsonTraits;

template <class T, class = void>
struct HasRecord : std::false_type {};
template <class T>
struct HasRecord<T, std::void_t<decltype(T::json_record())>> : std::true_type {};
template <class T, class = void>
struct HasEnum : std::false_type {};
template <class T>
struct HasEnum<T, std::void_t<decltype(T::json_enum())>> : std::true_type {};
template <class T, class = void>
struct HasEnumTraits : std::false_type {};
template <class T>
struct HasEnumTraits<T, std::void_t<decltype(JsonTraits<T>::json_enum())>> : std::true_type {};

template <>
struct Reader<std::string> {
  static Status read(Source& src, std::string& out);
};
template <>
struct Reader<bool> {
  static Status read(Source& src, bool& out);
};
template <>
struct Reader<double> {
  static Status read(Source& src, double& out);
};
template <>
struct Reader<Value> {
  static Status read(Source& src, Value& out);
};

template <class T>
struct Reader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view type_name() {
    if constexpr (std::is_unsigned_v<T>) {
      if constexpr (sizeof(T) == 1) return "u8";
      if constexpr (sizeof(T) == 2) return "u16";
      if constexpr (sizeof(T) == 4) return "u32";
      return "u64";
    } else {
      if constexpr (sizeof(T) == 1) return "i8";
      if constexpr (sizeof(T) == 2) return "i16";
      if constexpr (sizeof(T) == 4) return "i32";
      return "i64";
    }
  }
  static Status read(Source& src, T& out) {
    if constexpr (std::is_unsigned_v<T>) {
      auto v = src.unsigned_integer(std::numeric_limits<T>::max(), type_name());
      if (!v) return Err{std::move(v).error()};
      out = static_cast<T>(*v);
    } else {
      auto v = src.integer(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), type_name());
      if (!v) return Err{std::move(v).error()};
      out = static_cast<T>(*v);
    }
    return {};
  }
};

template <class T>
struct Reader<std::optional<T>> {
  static Status read(Source& src, std::optional<T>& out) {
    auto is_null = src.null();
    if (!is_null) return Err{std::move(is_null).error()};
    if (*is_null) {
      out.reset();
      return {};
    }
    T v{};
    if (auto s = read_into(src, v); !s) return s;
    out = std::move(v);
    return {};
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static Status read(Source& src, std::vector<T>& out) {
    if (auto s = src.begin_list("a sequence"); !s) return s;
    out.clear();
    Status body = [&]() -> Status {
      for (;;) {
        auto more = src.next_element();
        if (!more) return Err{std::move(more).error()};
        if (!*more) return {};
        T v{};
        if (auto s = read_into(src, v); !s) return s;
        out.push_back(std::move(v));
      }
    }();
    return src.end_list(std::move(body));
  }
};

template <class T>
struct Reader<T, std::enable_if_t<HasRecord<T>::value>> {
  static Status read(Source& src, T& out) { return read_record(src, T::json_record(), out); }
};

template <class E>
Status read_enum(Source& src, const Enum<E>& table, E& out) {
  auto idx = src.unit_enum(table.names);
  if (!idx) return Err{std::move(idx).error()};
  out = table.values[*idx];
  return {};
}

template <class T>
struct Reader<T, std::enable_if_t<std::is_enum_v<T> && HasEnumTraits<T>::value>> {
  static Status read(Source& src, T& out) { return read_enum(src, JsonTraits<T>::json_enum(), out); }
};

// ---------------------------------------------------------------------------------------------
// Entry points.

// A source over JSON text; `finish` checks that only white space follows the value.
std::unique_ptr<Source> text_source(std::string_view text);
Status finish_text(Source& src);
// A source over a parsed value; the value is borrowed and must outlive the source.
std::unique_ptr<Source> value_source(const Value& v);

// Reads a T from JSON text (failures carry line and column).
template <class T>
ReadResult<T> from_text(std::string_view text) {
  auto src = text_source(text);
  T out{};
  if (auto s = read_into(*src, out); !s) return Err{std::move(s).error()};
  if (auto s = finish_text(*src); !s) return Err{std::move(s).error()};
  return out;
}

// Reads a T from a parsed value (failures carry no position).
template <class T>
ReadResult<T> from_value(const Value& v) {
  auto src = value_source(v);
  T out{};
  if (auto s = read_into(*src, out); !s) return Err{std::move(s).error()};
  return out;
}

}  // namespace drovelith::json
