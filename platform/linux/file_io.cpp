/*
 * Reads, replaces and appends to files through POSIX calls and hands failures back as error codes.
 * write_file_atomically writes, syncs and closes a temporary file before renaming it over the
 * target, so a reader opening the target gets the old contents or the new, not a mixture. The
 * private variants create files and folders for the owner alone.
 */
#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>


namespace drovelith::platform {
namespace {

// Call this right after the failure, before another call such as close can overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

Result<void, std::error_code> write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{last_error()};
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Makes the rename itself durable. A failure here is not reported: the new contents are in place
// for every reader already.
void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{last_error()};
  std::string out;
  char buf[16384];
  for (;;) {
    // Reading until a result of 0, without asking for the size first, also handles files that
    // report size 0, as many under /proc do.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return Err{ec};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void, std::error_code> write_file_atomically(const std::filesystem::path& file, std::string_view bytes,
                                                    const AtomicWriteOptions& options) {
  const std::filesystem::path temp = unique_temp_name(file, "tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(options.mode));
  if (fd < 0) return Err{last_error()};
  // The argument is evaluated before this body runs, so close and unlink cannot alter the error
  // reported. fd becomes -1 ahead of the explicit close below, so the same descriptor is not
  // closed twice.
  auto fail = [&](std::error_code ec) -> Result<void, std::error_code> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return Err{ec};
  };
  if (auto w = write_all(fd, bytes); !w) return fail(w.error());
  // The data has to reach the disk before the rename; otherwise a power cut could leave the final
  // name on an incomplete file.
  if (::fsync(fd) != 0) return fail(last_error());
  const int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return fail(last_error());
  if (options.before_rename) options.before_rename(temp);
  if (::rename(temp.c_str(), file.c_str()) != 0) return fail(last_error());
  sync_folder(file.parent_path());
  return {};
}

std::error_code append_to_private_file(const std::filesystem::path& file, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  (void)::fchmod(fd, 0600);  // a file made by an older build, or under another umask
  auto written = write_all(fd, bytes);
  ::close(fd);
  return written ? std::error_code() : written.error();
}

// Creates missing parents first. For /a/b/c with only /a present, the calls descend to /a, then
// make b and c on the way back. Folders that already exist keep their permissions.
std::error_code create_private_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  struct stat st{};
  if (::stat(folder.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
  }
  if (errno != ENOENT) return last_error();
  if (folder.has_relative_path() && folder.parent_path() != folder) {
    if (auto parent = create_private_folders(folder.parent_path())) return parent;
  }
  // EEXIST is accepted because another process may have created the folder since the stat above.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  return {};
}

}  // namespace drovelith::platform
