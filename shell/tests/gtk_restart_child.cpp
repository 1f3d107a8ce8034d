// The program shell_gtk_test starts to see the GTK shell's own process control end a real process:
//
//   gtk_restart_child FOLDER CODE [ARGUMENT]...
//   gtk_restart_child FOLDER wait
//
// First run (FOLDER/first missing): records itself in FOLDER/first, starts the shell, puts a fresh
// copy of its own file in place of the running one (as an update does), and asks for a restart. Second run:
// records itself in FOLDER/second and asks to exit with CODE. A record is one line per argument,
// then "pid <pid>" and "exe <target of /proc/self/exe>". With "wait" it runs the loop without
// asking for anything, writes FOLDER/running once the loop runs, and returns what run() gives.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <glib.h>

#include "shell/gtk/gtk_shell.hpp"

namespace {

namespace fs = std::filesystem;
using namespace drovelith::shell;

bool record(const fs::path& file, int argc, char** argv) {
  std::ofstream out(file);
  for (int i = 0; i < argc; ++i) out << argv[i] << '\n';
  std::error_code ec;
  out << "pid " << ::getpid() << '\n' << "exe " << fs::read_symlink("/proc/self/exe", ec).string() << '\n';
  return static_cast<bool>(out);
}

// A new file at the program's path: the running image is then a deleted file.
bool replace_self(const fs::path& self) {
  const fs::path fresh = self.string() + ".new";
  std::error_code ec;
  fs::copy_file(self, fresh, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(fresh, self, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: gtk_restart_child FOLDER CODE [ARGUMENT]...\n");
    return 2;
  }
  const fs::path folder = argv[1];
  const int code = std::atoi(argv[2]);
  if (std::string(argv[2]) == "wait") {
    static const AssetTable no_pages;
    AppContext context = build_app_context(no_pages);
    context.config.windows.clear();
    auto created = gtk::GtkShell::create(std::move(context), Plugins{});
    if (!created) return 5;
    static fs::path running;
    running = folder / "running";
    g_idle_add(
        [](gpointer) -> gboolean {
          std::ofstream(running) << "running\n";
          return G_SOURCE_REMOVE;
        },
        nullptr);
    return (*created)->run();
  }
  const bool first = !fs::exists(folder / "first");
  if (!record(folder / (first ? "first" : "second"), argc, argv)) return 3;

  // No windows: only the loop and its process control are wanted.
  static const AssetTable no_pages;
  AppContext context = build_app_context(no_pages);
  context.config.windows.clear();
  auto created = gtk::GtkShell::create(std::move(context), Plugins{});
  if (!created) {
    std::fprintf(stderr, "gtk_restart_child: %s\n", created.error().c_str());
    return 5;
  }
  gtk::GtkShell& shell = **created;
  // After the shell has started, as an update swaps the program folder under a running program.
  if (first && !replace_self(fs::read_symlink("/proc/self/exe"))) return 4;
  // Asked from another thread while the loop runs, as the updater and the pages' commands do.
  std::thread ask([&] {
    const auto& process = shell.shell().plugins().process;
    if (first) process->restart();
    else process->exit(code);
  });
  const int result = shell.run();
  ask.join();
  // Reached after a restart only when the program could not be started again.
  return first ? 6 : result;
}
