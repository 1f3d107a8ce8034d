#include "platform/fatal_report.hpp"

#include <windows.h>
#include <bcrypt.h>
#include <psapi.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>
#include <vector>

#include "platform/fatal_event.hpp"

namespace drovelith::platform {

namespace {

using ojson = nlohmann::ordered_json;

const char* exception_name(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "EXCEPTION_ACCESS_VIOLATION";
    case EXCEPTION_STACK_OVERFLOW: return "EXCEPTION_STACK_OVERFLOW";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case EXCEPTION_PRIV_INSTRUCTION: return "EXCEPTION_PRIV_INSTRUCTION";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case EXCEPTION_INT_OVERFLOW: return "EXCEPTION_INT_OVERFLOW";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: return "EXCEPTION_FLT_DIVIDE_BY_ZERO";
    case EXCEPTION_IN_PAGE_ERROR: return "EXCEPTION_IN_PAGE_ERROR";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "EXCEPTION_DATATYPE_MISALIGNMENT";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
    case 0xC0000374: return "STATUS_HEAP_CORRUPTION";
    case 0xC0000409: return "STATUS_STACK_BUFFER_OVERRUN";
    default: return "EXCEPTION";
  }
}

void write_all(HANDLE h, const char* p, std::size_t n) {
  while (n > 0) {
    DWORD written = 0;
    const DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    if (!WriteFile(h, p, chunk, &written, nullptr) || written == 0) return;
    p += written;
    n -= written;
  }
}

// The UTF-8 name as UTF-16 in a fixed buffer; empty when it does not fit.
template <std::size_t N>
bool wide_name(const char* utf8, wchar_t (&out)[N]) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, out, static_cast<int>(N));
  return n > 0;
}

std::int64_t now_unix_ms() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<std::int64_t>(ticks / 10'000) - 11'644'473'600'000;  // 100 ns since 1601
}

// Writes the message to standard error and the event to a pending file. Allocates nothing, so a
// crash in the allocator or under its lock is still reported.
void report_fatal(const char* message, std::size_t message_len, const fatal::Exception* exception) {
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE) {
    write_all(err, message, message_len);
    write_all(err, "\n", 1);
  }
  const fatal::Config* cfg = fatal::config.load(std::memory_order_acquire);
  if (cfg == nullptr) return;

  const std::int64_t ms = now_unix_ms();
  unsigned char id[16] = {};
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, id, sizeof(id), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    std::uint64_t seed = static_cast<std::uint64_t>(ms) ^ (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32);
    for (auto& b : id) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<unsigned char>(seed >> 56);
    }
  }
  static fatal::EventBuffer event;  // static: a stack overflow leaves little stack
  fatal::format_event(event, id, ms, message, message_len, exception, *cfg);

  // Written under a temporary name and renamed into place, so that a reader never sees half a
  // report.
  static fatal::SafeBuffer name;
  static fatal::SafeBuffer final_name;
  fatal::format_file_names(name, final_name, *cfg, ms, static_cast<long>(GetCurrentProcessId()));
  static wchar_t wide_temporary[MAX_PATH * 4];
  static wchar_t wide_final[MAX_PATH * 4];
  if (!wide_name(name.data, wide_temporary) || !wide_name(final_name.data, wide_final)) return;
  const HANDLE file = CreateFileW(wide_temporary, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  write_all(file, event.data, event.size);
  FlushFileBuffers(file);
  CloseHandle(file);
  MoveFileExW(wide_temporary, wide_final, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

// Ends the process at once, with no unwinding, no handlers and no error dialog.
[[noreturn]] void die_with(UINT code) {
  TerminateProcess(GetCurrentProcess(), code);
  ExitProcess(code);  // not reached
}

// The faulting thread's frames, unwound from the exception's context with the tables of the
// x64 calling convention: no allocation and no symbol look-up.
int unwind_frames(const CONTEXT& fault, void** frames, int max) {
  CONTEXT ctx = fault;
  ULONG_PTR low = 0, high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  int n = 0;
  while (n < max && ctx.Rip != 0) {
    frames[n++] = reinterpret_cast<void*>(ctx.Rip);
    DWORD64 image_base = 0;
    PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(ctx.Rip, &image_base, nullptr);
    if (function == nullptr) {
      // A leaf function: its return address is on top of the stack.
      if (ctx.Rsp < low || ctx.Rsp + sizeof(DWORD64) > high) break;
      ctx.Rip = *reinterpret_cast<const DWORD64*>(ctx.Rsp);
      ctx.Rsp += sizeof(DWORD64);
    } else {
      void* handler_data = nullptr;
      DWORD64 establisher = 0;
      RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, ctx.Rip, function, &ctx, &handler_data, &establisher, nullptr);
    }
    if (ctx.Rsp < low || ctx.Rsp >= high) break;
  }
  return n;
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
  const DWORD code = info->ExceptionRecord->ExceptionCode;
  if (fatal::entered.exchange(true)) die_with(code);
  const char* name = exception_name(code);
  static char text[96];
  std::snprintf(text, sizeof(text), "fatal exception %s (0x%08lx)", name, static_cast<unsigned long>(code));
  static void* frames[64];
  const int count = unwind_frames(*info->ContextRecord, frames, 64);
  const fatal::Exception exception{name, "fatal exception", "UnhandledExceptionFilter", frames, count};
  report_fatal(text, std::strlen(text), &exception);
  die_with(code);
}

// abort() raises SIGABRT through the C runtime, which is no structured exception.
void on_abort(int) {
  if (fatal::entered.exchange(true)) die_with(3);
  static constexpr std::string_view text = "fatal signal SIGABRT";
  static void* frames[64];
  const int count = static_cast<int>(CaptureStackBackTrace(1, 64, frames, nullptr));
  const fatal::Exception exception{"SIGABRT", "fatal signal", "signalhandler", frames, count};
  report_fatal(text.data(), text.size(), &exception);
  die_with(3);
}

std::string utf8_of(const wchar_t* text) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(bytes - 1));
  return out;
}

std::string hex_address(std::uintptr_t v) {
  char buf[2 + 16 + 1];
  std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The module's identity as the service reads a PE image: the code id (link time stamp and image
// size) and, when the linker wrote a CodeView record, the debug id (its GUID and age) and file.
void add_pe_identity(const unsigned char* base, ojson& image) {
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) return;
  char code_id[32];
  std::snprintf(code_id, sizeof(code_id), "%08lX%lx", static_cast<unsigned long>(nt->FileHeader.TimeDateStamp),
                static_cast<unsigned long>(nt->OptionalHeader.SizeOfImage));
  image["code_id"] = code_id;
  const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
  if (dir.VirtualAddress == 0 || dir.Size < sizeof(IMAGE_DEBUG_DIRECTORY)) return;
  const auto* entries = reinterpret_cast<const IMAGE_DEBUG_DIRECTORY*>(base + dir.VirtualAddress);
  for (std::size_t i = 0; i < dir.Size / sizeof(IMAGE_DEBUG_DIRECTORY); ++i) {
    if (entries[i].Type != IMAGE_DEBUG_TYPE_CODEVIEW || entries[i].AddressOfRawData == 0 || entries[i].SizeOfData < 24) continue;
    const unsigned char* cv = base + entries[i].AddressOfRawData;
    if (std::memcmp(cv, "RSDS", 4) != 0) continue;
    GUID guid;
    std::memcpy(&guid, cv + 4, sizeof(guid));
    std::uint32_t age = 0;
    std::memcpy(&age, cv + 20, sizeof(age));
    char debug_id[64];
    std::snprintf(debug_id, sizeof(debug_id), "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x-%x",
                  static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7], age);
    image["debug_id"] = debug_id;
    const char* pdb = reinterpret_cast<const char*>(cv + 24);
    image["debug_file"] = std::string(pdb, strnlen(pdb, entries[i].SizeOfData - 24));
    return;
  }
}

}  // namespace

void fatal_error(std::string_view message) {
  if (!fatal::entered.exchange(true)) report_fatal(message.data(), message.size(), nullptr);
  die_with(3);  // abort()'s exit status
}

ojson collect_system_context(const std::function<std::string(std::string)>& path_filter) {
  ojson contexts = ojson::object();
  // The true version: GetVersionEx answers what the program's manifest claims.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  const auto rtl_get_version =
      reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll"), "RtlGetVersion")));
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  if (rtl_get_version != nullptr && rtl_get_version(&version) == 0) {
    contexts["os"] = {{"type", "os"},
                      {"name", "Windows"},
                      {"version", std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion)},
                      {"build", std::to_string(version.dwBuildNumber)}};
  } else {
    contexts["os"] = {{"type", "os"}, {"name", "Windows"}};
  }
  SYSTEM_INFO system{};
  GetNativeSystemInfo(&system);
  contexts["device"] = {{"type", "device"}, {"arch", "x86_64"}, {"processor_count", system.dwNumberOfProcessors}};
  MEMORYSTATUSEX memory{};
  memory.dwLength = sizeof(memory);
  if (GlobalMemoryStatusEx(&memory)) contexts["device"]["memory_size"] = memory.ullTotalPhys;
  contexts["runtime"] = {{"type", "runtime"}, {"name", "mingw-w64"}};

  std::vector<HMODULE> modules(256);
  DWORD needed = 0;
  const HANDLE self = GetCurrentProcess();
  while (EnumProcessModules(self, modules.data(), static_cast<DWORD>(modules.size() * sizeof(HMODULE)), &needed) &&
         needed > modules.size() * sizeof(HMODULE)) {
    modules.resize(needed / sizeof(HMODULE));
  }
  modules.resize(std::min<std::size_t>(modules.size(), needed / sizeof(HMODULE)));
  ojson images = ojson::array();
  for (HMODULE m : modules) {
    MODULEINFO info{};
    if (!GetModuleInformation(self, m, &info, sizeof(info))) continue;
    wchar_t path[MAX_PATH * 4];
    const DWORD len = GetModuleFileNameW(m, path, static_cast<DWORD>(std::size(path)));
    if (len == 0 || len >= std::size(path)) continue;
    std::string file = utf8_of(path);
    ojson image = {{"type", "pe"},
                   {"code_file", path_filter ? path_filter(file) : file},
                   {"image_addr", hex_address(reinterpret_cast<std::uintptr_t>(info.lpBaseOfDll))},
                   {"image_size", info.SizeOfImage}};
    add_pe_identity(static_cast<const unsigned char*>(info.lpBaseOfDll), image);
    images.push_back(std::move(image));
  }
  return ojson{{"contexts", std::move(contexts)}, {"debug_meta", {{"images", std::move(images)}}}};
}

void install_fatal_handlers(const FatalReportSetup& setup) {
  fatal::publish_setup(setup);
  // No error dialogs: the report is ours, and the process ends without waiting for anyone.
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  // Room for the filter when the fault is a stack overflow.
  ULONG guarantee = 64 * 1024;
  SetThreadStackGuarantee(&guarantee);
  SetUnhandledExceptionFilter(on_unhandled_exception);
  std::signal(SIGABRT, on_abort);
  std::set_terminate(fatal::on_terminate);
}

}  // namespace drovelith::platform
