#pragma once
// The desktop facilities of the GTK back end: the confirmation dialog and the opener of addresses.

#include <memory>

#include "shell/plugins.hpp"

namespace drovelith::shell::gtk {

// The confirmation dialog: a modal GTK message dialog with the request's title, text, kind and
// button labels ("OK" and "Cancel" when none are given). It has no owner window, so it shows and
// answers even while every window of the program is hidden; it stays above them. The answer is
// true only for the OK button; closing the dialog answers false. Any thread; the dialog lives on
// the main thread.
std::shared_ptr<Dialogs> make_dialogs();

// An Opener for the user's default handler of an address (GIO's default application).
std::shared_ptr<Opener> make_desktop_opener();

}  // namespace drovelith::shell::gtk
