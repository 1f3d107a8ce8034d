/*
 * Opens addresses and asks yes/no questions through the desktop. The opener calls GIO directly on
 * the calling thread and reports failure as text. The dialog is built in a task posted to the main
 * thread, so confirm returns without waiting, and the answer arrives later through the response
 * signal. From then on the signal connection owns the answer callback.
 */
#include "shell/gtk/desktop_facilities.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <gtk/gtk.h>

#include "shell/gtk/main_thread.hpp"

namespace drovelith::shell::gtk {

namespace {

class DesktopOpener final : public Opener {
 public:
  // The view need not end in a null character, so it is copied into a string before GIO reads it.
  Result<void, std::string> open_url(std::string_view url) override {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error)) return {};
    std::string text = error ? error->message : "no handler for the address";
    if (error) g_error_free(error);
    return Err{std::move(text)};
  }
};

class GtkDialogs final : public Dialogs {
 public:
  void confirm(ConfirmRequest request, std::function<void(bool)> answer) override {
    // Request and answer move into the task because confirm may return before it runs; `mutable`
    // lets the answer be moved on again.
    MainThread::post([request = std::move(request), answer = std::move(answer)]() mutable {
      GtkMessageType type = GTK_MESSAGE_QUESTION;
      if (request.kind == "info") type = GTK_MESSAGE_INFO;
      else if (request.kind == "warning") type = GTK_MESSAGE_WARNING;
      else if (request.kind == "error") type = GTK_MESSAGE_ERROR;
      // The message goes in as an argument to "%s", so a percent sign in it is shown as text.
      GtkWidget* dialog =
          gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", request.message.c_str());
      auto* win = GTK_WINDOW(dialog);
      if (!request.title.empty()) gtk_window_set_title(win, request.title.c_str());
      gtk_window_set_keep_above(win, TRUE);
      gtk_window_set_position(win, GTK_WIN_POS_CENTER);
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.cancel_label.empty() ? "Cancel" : request.cancel_label.c_str(),
                            GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.ok_label.empty() ? "OK" : request.ok_label.c_str(),
                            GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
      // A dialog destroyed unanswered drops the answer, and the caller's reply fails.
      g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new std::function<void(bool)>(std::move(answer)),
                            [](gpointer box, GClosure*) { delete static_cast<std::function<void(bool)>*>(box); },
                            GConnectFlags{});
      gtk_widget_show(dialog);
    });
  }

 private:
  static void on_response(GtkDialog* dialog, gint response, gpointer box) {
    auto& answer = *static_cast<std::function<void(bool)>*>(box);
    // The stored function is emptied before it is called, so a second response finds nothing to
    // call. Only the OK response passes true.
    if (answer) std::exchange(answer, nullptr)(response == GTK_RESPONSE_OK);
    gtk_widget_destroy(GTK_WIDGET(dialog));
  }
};

}  // namespace

std::shared_ptr<Dialogs> make_dialogs() { return std::make_shared<GtkDialogs>(); }

std::shared_ptr<Opener> make_desktop_opener() { return std::make_shared<DesktopOpener>(); }

}  // namespace drovelith::shell::gtk
