#pragma once
// Size, encoder and decoder of any bridge value, derived from one list of fields per record, so
// that the three can never disagree about a field's kind or place.
//
// A record type R takes part by offering, in its own namespace (found by argument-dependent
// lookup), `wire_fields(R&)` and `wire_fields(const R&)` returning std::tie of its fields in wire
// order; the WIRE_FIELDS macro below writes both. A std::variant of records is an enumeration:
// u32 index, then the chosen record's fields.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "drovelith/ipc/binary_reader.hpp"
#include "drovelith/ipc/binary_writer.hpp"
#include "drovelith/ipc/codec_error.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::ipc::wire {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... T>
struct is_variant<std::variant<T...>> : std::true_type {};

template <class T>
std::size_t size(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return kBoolSize;
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return kU32Size;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return kU64Size;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return text_size(v);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return bytes_size(v.size());
  } else if constexpr (is_vector<T>::value) {
    std::size_t n = kU64Size;
    for (const auto& e : v) n += wire::size(e);
    return n;
  } else if constexpr (is_optional<T>::value) {
    return kTagSize + (v ? wire::size(*v) : 0);
  } else if constexpr (is_variant<T>::value) {
    return kVariantIndexSize + std::visit([](const auto& alt) { return wire::size(alt); }, v);
  } else {
    return std::apply([](const auto&... f) { return (std::size_t{0} + ... + wire::size(f)); }, wire_fields(v));
  }
}

template <class T>
void write(BinaryWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    w.u32(v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    w.u64(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.text(v);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    w.bytes(v);
  } else if constexpr (is_vector<T>::value) {
    w.u64(v.size());
    for (const auto& e : v) wire::write(w, e);
  } else if constexpr (is_optional<T>::value) {
    w.tag(v.has_value());
    if (v) wire::write(w, *v);
  } else if constexpr (is_variant<T>::value) {
    w.u32(static_cast<std::uint32_t>(v.index()));
    std::visit([&w](const auto& alt) { wire::write(w, alt); }, v);
  } else {
    std::apply([&w](const auto&... f) { (wire::write(w, f), ...); }, wire_fields(v));
  }
}

template <class T>
void read(BinaryReader& r, T& v);

// Reads alternative I of variant V into `v`, built in place.
template <class V, std::size_t I>
void read_alternative(BinaryReader& r, V& v) {
  wire::read(r, v.template emplace<I>());
}

template <class V, std::size_t... I>
void read_variant(BinaryReader& r, V& v, std::index_sequence<I...>) {
  using Reader = void (*)(BinaryReader&, V&);
  static constexpr std::array<Reader, sizeof...(I)> kReaders = {&read_alternative<V, I>...};
  const std::uint32_t index = r.variant_index(static_cast<std::uint32_t>(sizeof...(I)));
  if (!r.ok()) return;
  kReaders[index](r, v);
}

template <class T>
void read(BinaryReader& r, T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    v = r.boolean();
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    v = r.u32();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    v = r.u64();
  } else if constexpr (std::is_same_v<T, std::string>) {
    r.text_into(v);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    r.bytes_into(v);
  } else if constexpr (is_vector<T>::value) {
    const std::uint64_t n = r.count();
    v.clear();
    // Every element takes at least one byte (a text at least its length), so the bytes left
    // bound the count worth reserving too.
    constexpr std::size_t kLeast = std::is_same_v<typename T::value_type, std::string> ? kU64Size : 1;
    v.reserve(std::min<std::size_t>(prealloc_entries<typename T::value_type>(n), r.remaining() / kLeast));
    for (std::uint64_t i = 0; i < n && r.ok(); ++i) {
      wire::read(r, v.emplace_back());
      if (!r.ok()) v.pop_back();
    }
  } else if constexpr (is_optional<T>::value) {
    v.reset();
    if (r.tag()) {
      wire::read(r, v.emplace());
      if (!r.ok()) v.reset();
    }
  } else if constexpr (is_variant<T>::value) {
    read_variant(r, v, std::make_index_sequence<std::variant_size_v<T>>{});
  } else {
    std::apply([&r](auto&... f) { (wire::read(r, f), ...); }, wire_fields(v));
  }
}

// Encodes `v` into a buffer reserved once at its exact size.
template <class T>
std::vector<std::uint8_t> encode(const T& v) {
  BinaryWriter w(wire::size(v));
  wire::write(w, v);
  return std::move(w).finish();
}

// Decodes a T from the start of `bytes`; later bytes are ignored.
template <class T>
Result<T, CodecError> decode(std::span<const std::uint8_t> bytes) {
  BinaryReader r(bytes);
  T v{};
  wire::read(r, v);
  if (!r.ok()) return Err{std::move(r).take_error()};
  return v;
}

}  // namespace drovelith::ipc::wire

// Declares the fields of record `Type` in wire order, for the functions above.
// Fields are named through `v`: WIRE_FIELDS(SearchQuery, v.query, v.limit).
#define WIRE_FIELDS(Type, ...)                                                                  \
  [[maybe_unused]] inline auto wire_fields([[maybe_unused]] Type& v) { return std::tie(__VA_ARGS__); } \
  [[maybe_unused]] inline auto wire_fields([[maybe_unused]] const Type& v) { return std::tie(__VA_ARGS__); }
