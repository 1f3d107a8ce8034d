#ifdef _WIN32
#include "platform/file_io.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "drovelith/support/random.hpp"

namespace drovelith::platform {
namespace {

std::error_code last_error() { return std::error_code(static_cast<int>(::GetLastError()), std::system_category()); }

std::filesystem::path temp_name_for(const std::filesystem::path& file) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint8_t rnd[4];
  fill_random_bytes(rnd);
  static constexpr char hex[] = "0123456789abcdef";
  std::string suffix = std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter.fetch_add(1)) + "-";
  for (std::uint8_t b : rnd) {
    suffix.push_back(hex[b >> 4]);
    suffix.push_back(hex[b & 0x0F]);
  }
  return file.parent_path() / (L"." + file.filename().wstring() + L".tmp-" + std::filesystem::path(suffix).wstring());
}

}  // namespace

Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& file) {
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Err{last_error()};
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      auto ec = last_error();
      ::CloseHandle(h);
      return Err{ec};
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  ::CloseHandle(h);
  return out;
}

Result<void, std::error_code> write_file_atomically(const std::filesystem::path& file, std::string_view bytes,
                                                    const AtomicWriteOptions& options) {
  const std::filesystem::path temp = temp_name_for(file);
  HANDLE h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Err{last_error()};
  auto fail = [&](std::error_code ec) -> Result<void, std::error_code> {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    ::DeleteFileW(temp.c_str());
    return Err{ec};
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data() + done, chunk, &n, nullptr)) return fail(last_error());
    done += n;
  }
  if (!::FlushFileBuffers(h)) return fail(last_error());
  HANDLE closing = h;
  h = INVALID_HANDLE_VALUE;
  if (!::CloseHandle(closing)) return fail(last_error());
  if (options.before_rename) options.before_rename(temp);
  if (!::MoveFileExW(temp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(last_error());
  }
  return {};
}

}  // namespace drovelith::platform
#endif  // _WIN32
