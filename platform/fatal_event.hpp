#pragma once
// The parts of the fatal path that both systems share: the fixed buffers the handlers fill
// without allocating, the event and file name they write, the breadcrumbs they add and the
// setup they read. Internal to the crash-report library (fatal_report.cpp, and
// linux/fatal_report_posix.cpp or windows/fatal_report_win32.cpp).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/fatal_report.hpp"

namespace drovelith::platform::fatal {

// A fixed buffer filled without allocating.
template <std::size_t N>
struct FixedBuffer {
  char data[N];
  std::size_t size = 0;

  void put(const char* s, std::size_t n) {
    if (n > sizeof(data) - size) n = sizeof(data) - size;
    std::memcpy(data + size, s, n);
    size += n;
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void put_hex(std::uintptr_t v) {
    char tmp[2 + 16];
    int n = 0;
    do {
      tmp[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v != 0);
    put("0x", 2);
    while (n > 0) put(&tmp[--n], 1);
  }
  void put_decimal(long v) {
    char tmp[24];
    int n = 0;
    bool neg = v < 0;
    unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
      tmp[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (neg) put("-", 1);
    while (n > 0) put(&tmp[--n], 1);
  }
  // A JSON string body: quotes, backslashes and control characters escaped, invalid UTF-8
  // replaced by U+FFFD, at most `limit` bytes of input.
  void put_json_text(const char* s, std::size_t n, std::size_t limit = 4096) {
    if (n > limit) n = limit;
    for (std::size_t i = 0; i < n;) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\') {
        const char esc[2] = {'\\', static_cast<char>(c)};
        put(esc, 2);
        ++i;
      } else if (c < 0x20) {
        char esc[6] = {'\\', 'u', '0', '0', "0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15]};
        put(esc, 6);
        ++i;
      } else if (c < 0x80) {
        put(s + i, 1);
        ++i;
      } else {
        const std::size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
        bool ok = len != 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok && len == 3) {
          const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
          ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
        } else if (ok && len == 4) {
          const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
          ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (ok) {
          put(s + i, len);
          i += len;
        } else {
          put("\\ufffd");
          ++i;
        }
      }
    }
  }
};
using SafeBuffer = FixedBuffer<16384>;
using EventBuffer = FixedBuffer<65536>;

// What the handlers read: written once by publish_setup, published through an atomic pointer and
// never freed (a replaced setup stays readable by a handler already running).
struct Config {
  std::string dir;
  std::string tail;  // ,"release":...} : the event after its message
};

extern std::atomic<Config*> config;
// Set by the first handler to run; a second one (a crash in the handler) only ends the process.
extern std::atomic<bool> entered;

// std::terminate's handler: the active exception's text, reported through fatal_error.
[[noreturn]] void on_terminate();

// Makes the pending folder and publishes what the handlers need.
void publish_setup(const FatalReportSetup& setup);

// The exception of an event: its type (a signal's name, or the Windows exception's), the value
// and the mechanism the service shows, and the frames, innermost first.
struct Exception {
  const char* type = nullptr;
  const char* value = nullptr;
  const char* mechanism = nullptr;
  void* const* frames = nullptr;
  int frame_count = 0;
};

// The event of a fatal error: `id` its 16 random bytes, `ms` the time, `exception` absent for a
// failed expectation. Allocates nothing; safe in a handler.
void format_event(EventBuffer& event, const unsigned char (&id)[16], std::int64_t ms, const char* message,
                  std::size_t message_len, const Exception* exception, const Config& cfg);

// <dir>/pending-<16-digit ms>-<pid>.json, and the same with ".tmp" after it, under which the
// file is written before it is renamed into place.
void format_file_names(SafeBuffer& temporary, SafeBuffer& final_name, const Config& cfg, std::int64_t ms, long pid);

}  // namespace drovelith::platform::fatal
