#pragma once
// Release signing for the updater's suites with Debian's `minisign` tool: a key pair made in a
// private temporary folder, and signatures of packages in the forms the feed carries them
// (base64 of the .minisig file; the key as the base64 of the public-key file).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "app/settings/key_file_cipher.hpp"
#include "platform/sim/temp_folder.hpp"

namespace drovelith::updater::testing {

inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string base64_of(std::string_view text) {
  return crypto::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

#ifdef _WIN32
// Under wine the host's minisign runs (wine starts Unix programs) and is given the files' host
// paths; on Windows it is the minisign.exe found on the PATH.
inline std::string tool_path(const std::filesystem::path& p) {
  using UnixName = char*(__cdecl*)(const wchar_t*);
  const auto unix_name =
      reinterpret_cast<UnixName>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) return p.string();
  char* name = unix_name(p.wstring().c_str());
  std::string out = name != nullptr ? name : p.string();
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

// One argument of a command line as the C runtime splits it.
inline std::wstring command_line_argument(const std::string& arg) {
  std::wstring wide(arg.begin(), arg.end());  // the arguments here are ASCII
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : wide) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

// Starts `line` with its output discarded; gives whether it started, and its process handle in
// `process` (none for a Unix program that wine starts).
inline bool start_quietly(std::wstring line, HANDLE& process) {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE null = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null;
  si.hStdOutput = null;
  si.hStdError = null;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  CloseHandle(null);
  if (pi.hThread != nullptr) CloseHandle(pi.hThread);
  process = pi.hProcess;
  return started != FALSE;
}

// Runs minisign with `args`, its output discarded; gives its exit status. A Unix program that
// wine starts has no process handle to wait on, so there the host's shell runs minisign and then
// renames a file holding its status into place, which is waited for.
inline int run_minisign(const std::vector<std::string>& args) {
  const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll"), "wine_get_version") != nullptr;
  if (!wine) {
    std::wstring line = L"minisign.exe";
    for (const auto& a : args) line += L" " + command_line_argument(a);
    HANDLE process = nullptr;
    if (!start_quietly(line, process) || process == nullptr) return -1;
    WaitForSingleObject(process, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return static_cast<int>(code);
  }
  static int runs = 0;
  const std::filesystem::path status = std::filesystem::temp_directory_path() /
      ("drovelith-minisign-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++runs));
  std::wstring line = L"\"Z:\\bin\\sh\" -c " +
                      command_line_argument(R"(minisign "$@"; echo $? >"$0.tmp" && mv "$0.tmp" "$0")") + L" " +
                      command_line_argument(tool_path(status));
  for (const auto& a : args) line += L" " + command_line_argument(a);
  HANDLE process = nullptr;
  if (!start_quietly(line, process)) return -1;
  if (process != nullptr) CloseHandle(process);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(status)) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    Sleep(5);
  }
  int code = -1;
  std::ifstream(status) >> code;
  std::filesystem::remove(status);
  return code;
}
#else
inline std::string tool_path(const std::filesystem::path& p) { return p.string(); }

inline int run_minisign(const std::vector<std::string>& args) {
  std::string cmd = "minisign";
  for (const auto& a : args) {
    std::string q = "'";
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += " " + q + "'";
  }
  return std::system((cmd + " >/dev/null 2>&1").c_str());
}
#endif

class MinisignKeyPair {
 public:
  MinisignKeyPair() {
    made_ = run_minisign({"-G", "-W", "-p", tool_path(pub()), "-s", tool_path(sec())}) == 0;
    EXPECT_TRUE(made_) << "minisign could not make a key pair (is the minisign package installed?)";
  }

  // The configured form of the public key.
  std::string public_key_config() const { return base64_of(read_whole_file(pub())); }

  // The signature of `package` with `trusted_comment`, as the feed carries it; `legacy` signs the
  // file itself instead of its BLAKE2b-512 hash.
  std::string sign(std::string_view package, std::string_view trusted_comment, bool legacy = false) const {
    const auto file = folder_.path() / ("package-" + std::to_string(++count_));
    std::ofstream(file, std::ios::binary) << package;
    std::vector<std::string> args = {"-S", "-s", tool_path(sec()), "-m", tool_path(file), "-t", std::string(trusted_comment)};
    if (legacy) args.insert(args.begin() + 1, "-l");
    EXPECT_EQ(run_minisign(args), 0) << trusted_comment;
    return base64_of(read_whole_file(file.string() + ".minisig"));
  }

 private:
  std::filesystem::path pub() const { return folder_.path() / "key.pub"; }
  std::filesystem::path sec() const { return folder_.path() / "key.sec"; }

  platform::TempFolder folder_;
  bool made_ = false;
  mutable int count_ = 0;
};

}  // namespace drovelith::updater::testing
