#include <windows.h>

#include <cstdint>
#include <system_error>

#include "app/updater/installer.hpp"
#include "drovelith/support/random.hpp"

namespace drovelith::updater {
namespace {

std::string last_error_text(std::string_view what) {
  return std::string(what) + ": " + std::system_category().message(static_cast<int>(::GetLastError()));
}

}  // namespace

Result<std::filesystem::path, std::string> save_private_package(std::string_view bytes, std::string_view name,
                                                                const std::filesystem::path& parent) {
  std::error_code ec;
  // The user's own temporary folder, which other users cannot enter.
  const std::filesystem::path base = parent.empty() ? std::filesystem::temp_directory_path(ec) : parent;
  if (ec) return Err{"no temporary folder: " + ec.message()};
  std::uint8_t random[6];
  fill_random_bytes(random);
  std::wstring suffix;
  for (auto b : random) {
    static constexpr wchar_t kDigits[] = L"0123456789abcdef";
    suffix += kDigits[b >> 4];
    suffix += kDigits[b & 15];
  }
  const std::filesystem::path folder = base / (L"drovelith-update-" + suffix);
  if (!::CreateDirectoryW(folder.c_str(), nullptr)) return Err{last_error_text("cannot create the download folder")};
  const std::filesystem::path file = folder / std::filesystem::path(std::string(name));
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Err{last_error_text("cannot create the update package file")};
  bool ok = true;
  while (ok && !bytes.empty()) {
    DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    ok = ::WriteFile(h, bytes.data(), chunk, &written, nullptr) && written > 0;
    bytes.remove_prefix(written);
  }
  ok = ok && ::FlushFileBuffers(h);
  std::string error = ok ? std::string() : last_error_text("cannot write the update package file");
  ::CloseHandle(h);
  if (!ok) return Err{error};
  return file;
}

WindowsInstaller::WindowsInstaller(std::string install_mode, std::function<void()> exit)
    : install_mode_(std::move(install_mode)), exit_(std::move(exit)) {}

Result<void, std::string> WindowsInstaller::install(const std::filesystem::path& package) {
  std::wstring command_line = installer_command_line(package, install_mode_);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(package.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info)) {
    return Err{last_error_text("cannot start the update installer")};
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  if (exit_) exit_();
  return {};
}

}  // namespace drovelith::updater
