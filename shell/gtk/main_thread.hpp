#pragma once
// The hand-off to the GTK main thread, for the back end's own files: a window operation or a page
// message from any thread is carried to the thread that runs the default main context.
//
// Thread-safety: call() and post() may be called from any thread. REQUIRES of a call() from
// another thread: the main thread is running the loop (or will, and is not waiting on the caller).

#include <functional>
#include <future>
#include <thread>
#include <utility>

#include <glib.h>

namespace drovelith::shell::gtk {

// Runs `f` on the main thread and hands back its result: at once when called there, otherwise
// through the default main context while the caller waits.
class MainThread {
 public:
  MainThread() : id_(std::this_thread::get_id()) {}
  bool here() const { return std::this_thread::get_id() == id_; }

  template <class F>
  auto call(F&& f) const -> decltype(f()) {
    using R = decltype(f());
    if (here()) return f();
    std::packaged_task<R()> task(std::forward<F>(f));
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

  // Runs `f` on the main thread later, in the order of the calls. Always through a source of the
  // default context: g_main_context_invoke would run `f` at once on the calling thread whenever no
  // thread owns the context, as before the loop starts, which is the wrong thread, and a quit asked
  // then would be lost when the loop starts.
  static void post(std::function<void()> f) {
    auto* boxed = new std::function<void()>(std::move(f));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }

 private:
  std::thread::id id_;
};
}  // namespace drovelith::shell::gtk
