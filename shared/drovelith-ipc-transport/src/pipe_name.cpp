#include "drovelith/ipc/pipe_name.hpp"

namespace drovelith::ipc {

std::string pipe_full_path(std::string_view pipe_name) {
  std::string path(kPipePathPrefix);
  path += pipe_name;
  return path;
}

Result<void, std::string> validate_pipe_name(std::string_view pipe_name) {
  if (pipe_name.empty()) return Err{std::string("empty name")};
  if (pipe_name.size() > kMaxPipeNameLength) {
    return Err{"name longer than " + std::to_string(kMaxPipeNameLength) + " bytes"};
  }
  if (pipe_name == "." || pipe_name == "..") return Err{std::string("name is a relative path component")};
  for (const char c : pipe_name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '/') return Err{std::string("name contains a path separator")};
    if (u < 0x20 || u == 0x7f) return Err{std::string("name contains a control character")};
  }
  return {};
}

}  // namespace drovelith::ipc
