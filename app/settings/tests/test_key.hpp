#pragma once
// The secrets key of the settings suites: 32 bytes 00 01 ... 1f as 64 hexadecimal digits.

namespace drovelith::testing {

inline constexpr char kKeyHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

}  // namespace drovelith::testing
