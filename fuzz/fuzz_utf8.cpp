// The validator and the quoted form must agree with each other on every input and never fault.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "drovelith/support/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  auto err = drovelith::validate_utf8(s);
  if (err && err->valid_up_to > size) std::abort();
  if (err && !drovelith::is_valid_utf8(s.substr(0, err->valid_up_to))) std::abort();
  auto q = drovelith::quote_debug(s);
  if (!drovelith::is_valid_utf8(q)) std::abort();
  return 0;
}
