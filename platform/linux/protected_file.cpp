#include "platform/protected_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/file_io.hpp"

namespace drovelith::platform {
namespace {

std::string reason(int err) { return std::error_code(err, std::system_category()).message(); }

std::string failure(const char* what, const std::filesystem::path& file, int err) {
  return std::string(what) + " " + file.string() + ": " + reason(err);
}

// Creates every missing folder of `folder` with mode 0700; existing folders are left as they are.
Result<void, std::string> make_private_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  struct stat st{};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Err{failure("cannot create folder", folder, ENOTDIR)};
  }
  if (errno != ENOENT) return Err{failure("cannot create folder", folder, errno)};
  if (auto parent = make_private_folders(folder.parent_path()); !parent) return parent;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Err{failure("cannot create folder", folder, errno)};
  return {};
}

}  // namespace

Result<std::optional<std::string>, std::string> read_protected_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return Err{failure("cannot open", file, errno)};
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Err{failure("cannot read", file, err)};
  }
  ::close(fd);
  if (!S_ISREG(st.st_mode)) return Err{"cannot read " + file.string() + ": not a regular file"};
  auto bytes = read_whole_file(file);
  if (!bytes) return Err{failure("cannot read", file, bytes.error().value())};
  return std::optional<std::string>(std::move(*bytes));
}

Result<bool, std::string> create_protected_file(const std::filesystem::path& file, std::string_view contents) {
  if (auto folders = make_private_folders(file.parent_path()); !folders) return Err{folders.error()};
  // The whole contents go under a private temporary name first; link() then puts them in place and
  // refuses to replace an existing file, so a concurrent creator's file is never overwritten and
  // the final name never holds a partial file.
  const std::filesystem::path temp = unique_temp_name(file, "new");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err{failure("cannot create", file, errno)};
  auto fail = [&](const char* what, int err) -> Result<bool, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return Err{failure(what, file, err)};
  };
  std::size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("cannot write", errno);
  const int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return fail("cannot write", errno);
  if (::link(temp.c_str(), file.c_str()) != 0) {
    if (errno == EEXIST) {
      ::unlink(temp.c_str());
      return false;
    }
    return fail("cannot create", errno);
  }
  ::unlink(temp.c_str());
  if (int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace drovelith::platform
