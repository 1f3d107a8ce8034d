/*
 * Turns a fatal signal or a fatal_error call into a line on standard error and, when a
 * configuration is present, a pending event file, then ends the process by the signal's default
 * action. Signals arrive here once install_fatal_handlers has run; on_fatal_signal and fatal_error
 * then both go through fatal::entered, report_fatal and die_by. That flag lets one of them report,
 * which is also what allows report_fatal to use static buffers. collect_system_context stands
 * apart: it allocates memory and walks the loaded modules, so it belongs in ordinary code and not
 * in a signal handler.
 */
#include "platform/fatal_report.hpp"

#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <link.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/fatal_event.hpp"

namespace drovelith::platform {

namespace {

using ojson = nlohmann::ordered_json;

// install_fatal_handlers hooks these signals. One added here also needs a case in signal_name, or
// its report carries the bare name "signal".
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// write may take fewer bytes than asked, so the loop continues from where it stopped. An
// interrupted call is repeated; another error ends the output without telling the caller.
void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Writes the message to standard error and the event to a pending file. Async-signal-safe.
void report_fatal(const char* message, std::size_t message_len, int sig, void* const* frames, int frame_count) {
  write_all(2, message, message_len);
  write_all(2, "\n", 1);
  const fatal::Config* cfg = fatal::config.load(std::memory_order_acquire);
  if (cfg == nullptr) return;

  // GRND_NONBLOCK keeps a dying process from waiting for the kernel's random pool. If the 16 bytes
  // are not delivered, a linear congruential generator seeded from the clock and the process id
  // fills the id. Its top byte is used at each step because the low bits of such a generator
  // repeat after short periods.
  unsigned char id[16] = {};
  if (::getrandom(id, sizeof(id), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(id))) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::uint64_t seed = static_cast<std::uint64_t>(ts.tv_nsec) ^ (static_cast<std::uint64_t>(::getpid()) << 32);
    for (auto& b : id) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<unsigned char>(seed >> 56);
    }
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Milliseconds since the epoch: 12 s and 345678901 ns give 12000 + 345 = 12345.
  const std::int64_t ms = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;

  static fatal::EventBuffer event;  // static: the alternate stack is small
  const fatal::Exception exception{signal_name(sig), "fatal signal", "signalhandler", frames, frame_count};
  // fatal_error passes sig 0, so its event is formatted with a null exception and the message
  // alone.
  fatal::format_event(event, id, ms, message, message_len, sig != 0 ? &exception : nullptr, *cfg);

  // Written under a temporary name and renamed into place, so that a reader never sees half a
  // report.
  static fatal::SafeBuffer name;
  static fatal::SafeBuffer final_name;
  fatal::format_file_names(name, final_name, *cfg, ms, static_cast<long>(::getpid()));
  const int fd = ::open(name.data, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, event.data, event.size);
  ::fsync(fd);
  ::close(fd);
  ::rename(name.data, final_name.data);
}

// Ends the process the way the signal would: default action, no handlers, no unwinding.
[[noreturn]] void die_by(int sig) {
  // The default action must be back before raise, or the signal would land in on_fatal_signal
  // again. A signal is blocked while its own handler runs, so it is unblocked too; otherwise raise
  // would leave it pending. The _exit is a fallback in case the process survives, with the code a
  // shell would show: 128 + 6 = 134 for SIGABRT.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
  // A fault inside the reporting itself, or a failure after another report has begun, finds the
  // flag set and goes straight to die_by, so reporting cannot recurse.
  if (fatal::entered.exchange(true)) die_by(sig);
  char text[64] = "fatal signal ";
  std::size_t n = std::strlen(text);
  const char* name = signal_name(sig);
  // The prefix has 13 characters and the longest name 7, so with the terminator 21 of the 64 bytes
  // are used. The + 1 copies the terminator, which n leaves out.
  std::memcpy(text + n, name, std::strlen(name) + 1);
  n += std::strlen(name);
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  report_fatal(text, n, sig, frames, count);
  die_by(sig);
}

}  // namespace

// Does not return. The message is passed on with its length, so it needs no terminating zero. No
// frames are collected on this path.
void fatal_error(std::string_view message) {
  if (!fatal::entered.exchange(true)) report_fatal(message.data(), message.size(), 0, nullptr, 0);
  die_by(SIGABRT);
}

namespace {

struct ModuleInfo {
  std::string path;
  std::uintptr_t addr = 0;
  std::uintptr_t size = 0;
  std::string build_id;  // hex
};

// Callback of dl_iterate_phdr, run once per loaded object; returning 0 continues the walk, even
// for an object that is skipped. The range spans from the lowest to the highest loadable segment,
// gaps included: segments at 0 (size 0x1000) and 0x3000 (size 0x500) give size 0x3500.
int collect_module(dl_phdr_info* info, std::size_t, void* out) {
  auto& modules = *static_cast<std::vector<ModuleInfo>*>(out);
  ModuleInfo m;
  m.path = info->dlpi_name != nullptr ? info->dlpi_name : "";
  std::uintptr_t lo = UINTPTR_MAX;
  std::uintptr_t hi = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) {
      lo = std::min<std::uintptr_t>(lo, ph.p_vaddr);
      hi = std::max<std::uintptr_t>(hi, ph.p_vaddr + ph.p_memsz);
    } else if (ph.p_type == PT_NOTE && m.build_id.empty()) {
      const char* p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
      const char* end = p + ph.p_memsz;
      while (p + sizeof(ElfW(Nhdr)) <= end) {
        const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
        const char* name = p + sizeof(ElfW(Nhdr));
        // Name and descriptor are padded to multiples of 4, so a 5-byte name occupies 8 bytes. The
        // step to the next note rounds the same way.
        const char* desc = name + ((note->n_namesz + 3) & ~3u);
        if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
          for (unsigned k = 0; k < note->n_descsz; ++k) {
            const auto b = static_cast<unsigned char>(desc[k]);
            m.build_id += "0123456789abcdef"[b >> 4];
            m.build_id += "0123456789abcdef"[b & 15];
          }
          break;
        }
        p = desc + ((note->n_descsz + 3) & ~3u);
      }
    }
  }
  if (lo == UINTPTR_MAX) return 0;
  if (m.path.empty()) {
    // The main program is visited first and has an empty name, so its path is taken from
    // /proc/self/exe. If that link cannot be read, the path stays empty.
    if (!modules.empty()) return 0;  // the vDSO and other nameless objects
    std::error_code ec;
    m.path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  }
  m.addr = info->dlpi_addr + lo;
  m.size = hi - lo;
  modules.push_back(std::move(m));
  return 0;
}

std::string hex_address(std::uintptr_t v) {
  char buf[2 + 16 + 1];
  std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The debug id the service derives from a build id: its first 16 bytes as a GUID, whose first
// three fields are stored little-endian.
std::string debug_id_of(const std::string& build_id_hex) {
  // Works on hex text, two characters per byte. Longer ids are cut to 32 digits and shorter ones
  // padded with zeros. An id starting 0123456789abcdef becomes 67452301-ab89-efcd, and the
  // remaining digits keep their order.
  std::string b = build_id_hex;
  b.resize(32, '0');
  auto swap_bytes = [&](std::size_t at, std::size_t n) {
    for (std::size_t i = 0; i < n / 2; ++i) {
      std::swap(b[at + 2 * i], b[at + 2 * (n - 1 - i)]);
      std::swap(b[at + 2 * i + 1], b[at + 2 * (n - 1 - i) + 1]);
    }
  };
  swap_bytes(0, 4);
  swap_bytes(8, 2);
  swap_bytes(12, 2);
  return b.substr(0, 8) + "-" + b.substr(8, 4) + "-" + b.substr(12, 4) + "-" + b.substr(16, 4) + "-" + b.substr(20);
}

}  // namespace

ojson collect_system_context(const std::function<std::string(std::string)>& path_filter) {
  ojson contexts = ojson::object();
  utsname u{};
  if (::uname(&u) == 0) {
    contexts["os"] = {{"type", "os"}, {"name", u.sysname}, {"version", u.release}, {"kernel_version", u.version}};
    contexts["device"] = {{"type", "device"}, {"arch", u.machine}};
  } else {
    contexts["os"] = {{"type", "os"}, {"name", "Linux"}};
    contexts["device"] = {{"type", "device"}};
  }
  // sysconf answers -1 for a value it cannot determine; the matching key is then left out.
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus > 0) contexts["device"]["processor_count"] = cpus;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) {
    contexts["device"]["memory_size"] = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  }
  contexts["runtime"] = {{"type", "runtime"}, {"name", "glibc"}, {"version", ::gnu_get_libc_version()}};

  std::vector<ModuleInfo> modules;
  ::dl_iterate_phdr(collect_module, &modules);
  ojson images = ojson::array();
  // An empty path_filter passes paths through unchanged; otherwise what it returns is what enters
  // the report.
  for (const auto& m : modules) {
    ojson image = {{"type", "elf"},
                   {"code_file", path_filter ? path_filter(m.path) : m.path},
                   {"image_addr", hex_address(m.addr)},
                   {"image_size", m.size}};
    if (!m.build_id.empty()) {
      image["code_id"] = m.build_id;
      image["debug_id"] = debug_id_of(m.build_id);
    }
    images.push_back(std::move(image));
  }
  return ojson{{"contexts", std::move(contexts)}, {"debug_meta", {{"images", std::move(images)}}}};
}

void install_fatal_handlers(const FatalReportSetup& setup) {
  fatal::publish_setup(setup);

  // backtrace loads its unwinder on first use, which a signal handler must not be the one to do.
  void* warm[2];
  ::backtrace(warm, 2);

  // After a stack overflow the normal stack has no room for a handler, so SA_ONSTACK below moves
  // it to this one. It is static because the kernel keeps using the memory after this function
  // returns.
  static std::vector<char> alt_stack(std::max<std::size_t>(SIGSTKSZ, 64 * 1024));
  stack_t ss{};
  ss.ss_sp = alt_stack.data();
  ss.ss_size = alt_stack.size();
  ::sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // With an empty mask a different fatal signal can still interrupt the handler; fatal::entered
  // then cuts the second one short.
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
  std::set_terminate(fatal::on_terminate);
}

}  // namespace drovelith::platform
