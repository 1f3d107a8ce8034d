#ifdef _WIN32
#include "platform/file_io.hpp"

#include <windows.h>

#include <algorithm>
#include <string>


namespace drovelith::platform {
namespace {

std::error_code last_error() { return std::error_code(static_cast<int>(::GetLastError()), std::system_category()); }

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
  const std::filesystem::path temp = unique_temp_name(file, "tmp");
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
  // A reader that has the old file open (another of our threads, an indexer, a virus scanner)
  // makes the replace fail until it lets go: try again for about a second before giving up.
  DWORD pause_ms = 1;
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(temp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD err = ::GetLastError();
    const DWORD target = ::GetFileAttributesW(file.c_str());
    const bool held = (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) &&
                      target != INVALID_FILE_ATTRIBUTES && !(target & FILE_ATTRIBUTE_DIRECTORY);
    if (!held || attempt == 20) {
      ::SetLastError(err);
      return fail(last_error());
    }
    ::Sleep(pause_ms);
    pause_ms = std::min<DWORD>(pause_ms * 2, 64);
  }
}

std::error_code append_to_private_file(const std::filesystem::path& file, std::string_view bytes) {
  // FILE_APPEND_DATA alone: every write goes to the end, as O_APPEND does.
  HANDLE h = ::CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  std::error_code ec;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data() + done, chunk, &n, nullptr)) {
      ec = last_error();
      break;
    }
    done += n;
  }
  ::CloseHandle(h);
  return ec;
}

// Folders under the user's profile inherit its access rights (the user and the administrators).
std::error_code create_private_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return ec;
}

}  // namespace drovelith::platform
#endif  // _WIN32
