#pragma once
// run_host_program: runs a program of the build machine (minisign, python3) with `args`, its
// output discarded or written to `output` (standard output and error, a path of ours), and gives
// its exit status (-1 when it could not be started or did not end
// within a minute). For the suites that check our files with the reference tools.
//
// Under wine the program is the host's own: wine starts Unix programs but gives no handle to wait
// on, so the host's shell runs the program and then renames a file holding its status into place,
// which is waited for; paths given to it must be the host's (host_path). On Windows proper the
// program is found on the PATH.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>

#include <cstdlib>
#endif

namespace drovelith::testing {

#ifdef _WIN32
// The host's name of `p` under wine; `p` itself elsewhere.
inline std::string host_path(const std::filesystem::path& p) {
  using UnixName = char*(__cdecl*)(const wchar_t*);
  const auto unix_name = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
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

// Starts `line` with its output discarded (or written to `output`); gives whether it started, and its process handle in
// `process` (none for a Unix program that wine starts).
inline bool start_quietly(std::wstring line, HANDLE& process, const std::filesystem::path& output = {}) {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE null = output.empty()
                    ? CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr)
                    : CreateFileW(output.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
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

inline int run_host_program(const std::string& program, const std::vector<std::string>& args,
                            const std::filesystem::path& output = {}) {
  const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll"), "wine_get_version") != nullptr;
  if (!wine) {
    std::wstring line = command_line_argument(program);
    for (const auto& a : args) line += L" " + command_line_argument(a);
    HANDLE process = nullptr;
    if (!start_quietly(line, process, output) || process == nullptr) return -1;
    const DWORD waited = WaitForSingleObject(process, 60'000);
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return waited == WAIT_OBJECT_0 ? static_cast<int>(code) : -1;
  }
  static int runs = 0;
  const std::filesystem::path status = std::filesystem::temp_directory_path() /
      ("drovelith-host-program-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++runs));
  std::wstring line = L"\"Z:\\bin\\sh\" -c " +
                      command_line_argument(R"(o=$1; p=$2; shift 2; "$p" "$@" >"$o" 2>&1; echo $? >"$0.tmp" && mv "$0.tmp" "$0")") +
                      L" " + command_line_argument(host_path(status)) + L" " +
                      command_line_argument(output.empty() ? "/dev/null" : host_path(output)) + L" " +
                      command_line_argument(program);
  for (const auto& a : args) line += L" " + command_line_argument(a);
  HANDLE process = nullptr;
  if (!start_quietly(line, process)) return -1;
  if (process != nullptr) CloseHandle(process);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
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
inline std::string host_path(const std::filesystem::path& p) { return p.string(); }

inline int run_host_program(const std::string& program, const std::vector<std::string>& args,
                            const std::filesystem::path& output = {}) {
  auto quoted = [](const std::string& a) {
    std::string q = "'";
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  std::string cmd = quoted(program);
  for (const auto& a : args) cmd += " " + quoted(a);
  const int status = std::system((cmd + " >" + quoted(output.empty() ? "/dev/null" : output.string()) + " 2>&1").c_str());
  return status == -1 ? -1 : WEXITSTATUS(status);
}
#endif

}  // namespace drovelith::testing
