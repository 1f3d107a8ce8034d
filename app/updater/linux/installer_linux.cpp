#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "app/updater/installer.hpp"
#include "drovelith/support/random.hpp"

extern char** environ;

namespace drovelith::updater {
namespace {

std::string errno_text(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

std::string random_suffix() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::uint8_t bytes[6];
  fill_random_bytes(bytes);
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Runs `argv` (no shell) and waits for it; true when it exited with 0.
Result<void, std::string> run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (int err = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ); err != 0) {
    return Err{errno_text("cannot start " + argv[0], err)};
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Err{errno_text("cannot wait for " + argv[0], errno)};
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Err{argv[0] + " could not unpack the update package"};
  return {};
}

}  // namespace

Result<std::filesystem::path, std::string> save_private_package(std::string_view bytes, std::string_view name,
                                                                const std::filesystem::path& parent) {
  std::error_code ec;
  const std::filesystem::path base = parent.empty() ? std::filesystem::temp_directory_path(ec) : parent;
  if (ec) return Err{"no temporary folder: " + ec.message()};
  std::string folder = (base / "drovelith-update-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return Err{errno_text("cannot create the download folder", errno)};
  const std::filesystem::path file = std::filesystem::path(folder) / std::string(name);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err{errno_text("cannot create the update package file", errno)};
  const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!written) return Err{errno_text("cannot write the update package file", err)};
  return file;
}

FolderSwapInstaller::FolderSwapInstaller(std::filesystem::path program_folder, std::function<void()> restart)
    : program_folder_(std::move(program_folder)), restart_(std::move(restart)) {}

Result<void, std::string> FolderSwapInstaller::install(const std::filesystem::path& package) {
  auto swapped = swap_in(package);
  // The download's private folder goes either way: a failed install downloads anew next time.
  std::error_code ec;
  std::filesystem::remove_all(package.parent_path(), ec);
  if (!swapped) return swapped;
  if (restart_) restart_();
  return {};
}

Result<void, std::string> FolderSwapInstaller::swap_in(const std::filesystem::path& package) {
  std::error_code ec;
  if (!std::filesystem::is_directory(program_folder_, ec)) return Err{std::string("the program folder does not exist")};
  // The swap replaces the whole folder, so it must be a folder of its own that a package made: a
  // program run from a shared folder (/usr/bin, a build tree) would take everything beside it along.
  if (!std::filesystem::is_regular_file(program_folder_ / kProgramFolderMarker, ec)) {
    return Err{"the program folder " + program_folder_.string() + " was not installed from an update package (no " +
               std::string(kProgramFolderMarker) + "); update it by hand"};
  }
  // The new folder sits beside the old one, on the same file system, so that one rename can
  // exchange them: a start at any moment finds either the whole old or the whole new program.
  const auto staging = program_folder_.parent_path() / ("." + program_folder_.filename().string() + ".update-" + random_suffix());
  if (::mkdir(staging.c_str(), 0755) != 0) return Err{errno_text("cannot create the folder for the update", errno)};
  auto unpacked = run_program({"tar", "-x", "-z", "--no-same-owner", "-f", package.string(), "-C", staging.string()});
  if (!unpacked) {
    std::filesystem::remove_all(staging, ec);
    return unpacked;
  }
  if (!std::filesystem::is_regular_file(staging / kProgramFolderMarker, ec)) {
    std::filesystem::remove_all(staging, ec);
    return Err{"the update package holds no program folder (no " + std::string(kProgramFolderMarker) + ")"};
  }
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, program_folder_.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    std::filesystem::remove_all(staging, ec);
    return Err{errno_text("cannot swap in the new program folder", err)};
  }
  std::filesystem::remove_all(staging, ec);  // the old program now
  return {};
}

Result<std::filesystem::path, std::string> running_program_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Err{"cannot find the running program: " + ec.message()};
  return exe.parent_path();
}

}  // namespace drovelith::updater
