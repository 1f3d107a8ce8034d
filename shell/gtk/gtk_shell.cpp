// The entry of the GTK back end: the display, the web context and its pages, the windows of the
// configuration, the loop, and the end of the process (exit, or a restart that runs the program
// again).
#include "shell/gtk/gtk_shell.hpp"

#include <atomic>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <csignal>

#include <unistd.h>

#include <glib-unix.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/gtk_window.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/pages.hpp"
#include "shell/linux/single_instance.hpp"

namespace drovelith::shell::gtk {

namespace {

// An environment variable for one start-up step whose processes read it (gtk_init, or the web
// process the first view starts), taken away again after it, so that programs we start later
// never inherit it. A value the user set stays as it is.
class StartupEnv {
 public:
  StartupEnv(const char* name, const char* value) : name_(name), ours_(g_getenv(name) == nullptr) {
    if (ours_) g_setenv(name, value, TRUE);
  }
  ~StartupEnv() {
    if (ours_) g_unsetenv(name_);
  }
  StartupEnv(const StartupEnv&) = delete;
  StartupEnv& operator=(const StartupEnv&) = delete;

 private:
  const char* name_;
  bool ours_;
};

// The web process's JavaScript heap is first collected at 8 MiB rather than the engine's 32: three
// small pages never come near it, so what their start-up left behind would otherwise stay.
constexpr const char* kWebHeapStartVariable = "JSC_largeHeapSize";
constexpr const char* kWebHeapStart = "8388608";
// The web process runs the pages' scripts in the engine's interpreter, without its compilers:
// they cost 15 MiB at start and 30 MiB more with a 200 KB answer on screen, which is drawn and
// highlighted as fast without them (bench/desktop_answer.sh). The pages render model output, so
// no machine code is generated from it either.
constexpr const char* kWebJitVariable = "JSC_useJIT";
constexpr const char* kWebJit = "false";

// The EGL vendor list the GL dispatch library reads, once, at the process's first EGL call.
constexpr const char* kEglVendorsVariable = "__EGL_VENDOR_LIBRARY_FILENAMES";
constexpr const char* kNoEglVendors = "/dev/null";

class LoopControl final : public ProcessControl {
 public:
  explicit LoopControl(std::function<void(int code, bool restart)> end) : end_(std::move(end)) {}
  void exit(int code) override { end_(code, false); }
  void restart() override { end_(0, true); }

 private:
  std::function<void(int, bool)> end_;
};

}  // namespace

struct GtkShell::Impl {
  MainThread main;
  WebKitWebContext* context = nullptr;
  std::unique_ptr<GtkWindowBackend> backend;
  std::unique_ptr<Shell> shell;
  GMainLoop* loop = nullptr;
  std::atomic<int> exit_code{0};
  std::atomic<bool> restart{false};
  // The program's path as it was at start. A restart runs this path rather than /proc/self/exe:
  // after an update has swapped the program folder, /proc/self/exe is still the old, deleted file.
  std::string program_path;

  // Ends the loop from any thread; asked before the loop runs, it ends the loop as it starts.
  void end(int code, bool again) {
    exit_code = code;
    restart = again;
    GMainLoop* l = loop;
    MainThread::post([l] { g_main_loop_quit(l); });
  }
  WindowIcon icon;

  ~Impl() {
    // The windows first: they detach their pages from the shell.
    if (backend) {
      for (auto& w : backend->windows) w->destroy();
    }
    shell.reset();
    backend.reset();
    if (context) g_object_unref(context);
    if (loop) g_main_loop_unref(loop);
  }
};

std::string_view page_origin() { return kOrigin; }

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GtkShell::~GtkShell() = default;

Result<std::unique_ptr<GtkShell>, std::string> GtkShell::create(AppContext context, Plugins plugins,
                                                              GtkShellOptions options) {
  if (!context.assets) return Err{std::string("no page table to serve")};
  // Without a GPU, GTK's own GL (probed when the display opens, to choose visuals) would load a
  // software rasterizer into this process for nothing: no window of ours draws with GL.
  bool opened = false;
  {
    std::optional<StartupEnv> gl_off;
    if (!gpu_available()) gl_off.emplace("GDK_GL", "disable");
    opened = gtk_init_check(nullptr, nullptr);
  }
  if (!opened) return Err{std::string("cannot open the display")};
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return Err{std::string("the display is not X11")};

  auto impl = std::make_unique<Impl>();
  Impl* raw = impl.get();
  impl->loop = g_main_loop_new(nullptr, FALSE);
  if (gchar* self = g_file_read_link("/proc/self/exe", nullptr)) {
    impl->program_path = self;
    g_free(self);
  }
  impl->icon = context.default_icon;
  {
    // Without a GPU the views draw on the CPU and hand this process plain images, yet the context
    // opens an EGL display as it is made, which loads the software rasterizer and its compiler
    // library (about 20 MiB) into this process for nothing. With no EGL vendor listed the display
    // is not opened; the web process, started later, has the environment as it was.
    std::optional<StartupEnv> no_egl;
    if (!gpu_available()) no_egl.emplace(kEglVendorsVariable, kNoEglVendors);
    impl->context = webkit_web_context_new();
  }
  // The pages are local and few: no page cache or large memory caches are worth their memory.
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_pages(impl->context, context.assets);

  if (!plugins.process) {
    plugins.process = std::make_shared<LoopControl>([raw](int code, bool again) { raw->end(code, again); });
  }
  std::shared_ptr<Opener> opener = plugins.opener;
  impl->backend = std::make_unique<GtkWindowBackend>(impl->context, impl->icon, options);
  {
    // The first view starts the web process, which reads its settings from the environment then.
    StartupEnv heap(kWebHeapStartVariable, kWebHeapStart);
    StartupEnv jit(kWebJitVariable, kWebJit);
    impl->backend->make_visible_first(context.config.windows);
    impl->shell = std::make_unique<Shell>(std::move(context), *impl->backend, std::move(plugins));
    impl->backend->start(*impl->shell, opener, impl->shell->context().access);
  }
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

Shell& GtkShell::shell() { return *impl_->shell; }

int GtkShell::run() {
  // A stop asked by the system (logout, a service manager, kill) ends the program as Quit does,
  // so that it takes its sockets and files away; the default action would leave them behind.
  const guint terminate = g_unix_signal_add(
      SIGTERM,
      [](gpointer data) -> gboolean {
        static_cast<Impl*>(data)->end(0, false);
        return G_SOURCE_CONTINUE;
      },
      impl_.get());
  g_main_loop_run(impl_->loop);
  g_source_remove(terminate);
  if (impl_->restart) {
    auto args = own_arguments();
    if (!args.empty()) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(impl_->program_path.empty() ? "/proc/self/exe" : impl_->program_path.c_str(), argv.data());
    }
    // The program could not be started again: this one ends as on exit.
  }
  return impl_->exit_code;
}

void GtkShell::quit(int code) { impl_->end(code, false); }

std::string GtkShell::page_address(std::string_view label) const {
  const auto* def = impl_->shell->context().window(label);
  return def ? std::string(kOrigin) + def->url : std::string();
}

void GtkShell::run_script(std::string_view label, std::string script) {
  impl_->main.call([this, label, &script] {
    for (const auto& w : impl_->backend->windows) {
      if (w->label() != label || !w->view()) continue;
      webkit_web_view_evaluate_javascript(w->view(), script.data(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  });
}

std::uint64_t GtkShell::x11_window(std::string_view label) const {
  return impl_->main.call([this, label]() -> std::uint64_t {
    for (const auto& w : impl_->backend->windows) {
      if (w->label() != label) continue;
      GdkWindow* gdk_window = gtk_widget_get_window(w->widget());
      return gdk_window ? static_cast<std::uint64_t>(gdk_x11_window_get_xid(gdk_window)) : 0;
    }
    return 0;
  });
}

}  // namespace drovelith::shell::gtk
