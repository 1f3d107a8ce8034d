#ifdef _WIN32
#include "platform/protected_file.hpp"

#include <windows.h>
#include <dpapi.h>

#include <system_error>

#include "platform/file_io.hpp"

namespace drovelith::platform {
namespace {

std::string reason(DWORD err) { return std::error_code(static_cast<int>(err), std::system_category()).message(); }

std::string failure(const char* what, const std::filesystem::path& file, DWORD err) {
  return std::string(what) + " " + file.string() + ": " + reason(err);
}

}  // namespace

Result<std::optional<std::string>, std::string> read_protected_file(const std::filesystem::path& file) {
  DWORD attrs = ::GetFileAttributesW(file.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<std::string>{};
    return Err{failure("cannot open", file, err)};
  }
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Err{"cannot read " + file.string() + ": not a regular file"};
  auto sealed = read_whole_file(file);
  if (!sealed) return Err{failure("cannot read", file, static_cast<DWORD>(sealed.error().value()))};
  DATA_BLOB in{static_cast<DWORD>(sealed->size()), reinterpret_cast<BYTE*>(sealed->data())};
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return Err{failure("cannot unseal", file, ::GetLastError())};
  }
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return std::optional<std::string>(std::move(plain));
}

Result<bool, std::string> create_protected_file(const std::filesystem::path& file, std::string_view contents) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return Err{"cannot create folder " + file.parent_path().string() + ": " + ec.message()};
  DATA_BLOB in{static_cast<DWORD>(contents.size()), reinterpret_cast<BYTE*>(const_cast<char*>(contents.data()))};
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return Err{failure("cannot seal", file, ::GetLastError())};
  }
  std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  // Written whole under a temporary name, then moved into place without replacing: a concurrent
  // creator's file wins and is kept.
  const std::filesystem::path temp = unique_temp_name(file, "new");
  HANDLE h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Err{failure("cannot create", file, ::GetLastError())};
  DWORD n = 0;
  const bool wrote = ::WriteFile(h, sealed.data(), static_cast<DWORD>(sealed.size()), &n, nullptr) &&
                     n == sealed.size() && ::FlushFileBuffers(h);
  const DWORD write_error = ::GetLastError();
  ::CloseHandle(h);
  if (!wrote) {
    ::DeleteFileW(temp.c_str());
    return Err{failure("cannot write", file, write_error)};
  }
  if (!::MoveFileExW(temp.c_str(), file.c_str(), MOVEFILE_WRITE_THROUGH)) {
    DWORD err = ::GetLastError();
    ::DeleteFileW(temp.c_str());
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
    return Err{failure("cannot create", file, err)};
  }
  return true;
}

}  // namespace drovelith::platform
#endif  // _WIN32
