#pragma once
// The run step: the whole life of the process after its entry.
//   1. the nearest `.env` file (variables already set win);
//   2. crash reporting, decided from the environment as it then stands;
//   3. the plug-ins, in order: single instance, updater, process, opener, dialog, notification,
//      store, global shortcut (those this platform has so far);
//   4. the application configuration, built on a thread of its own with an 8 MiB stack;
//   5. the shell: with a display the GTK back end; without one the browser back end on loopback,
//      which prints each page's address;
//   6. the setup step, the window-event handler and the command dispatcher, then the event loop.
// A headless run writes its page events to standard output, one JSON line each
// ({"event": name, "payload": payload}), and runs until SIGINT or SIGTERM, when it stops the
// editor session and the bridge (removing the pipe) and ends with 0. A desktop run ends with the
// code an exit request gives; a second start of the program hands over to the first and ends
// with 0.
//
// Main thread only; called once.

#include <functional>

#include "shell/config.hpp"

namespace drovelith::app {

// Runs `job` on a new thread with an 8 MiB stack and waits for it. Ends the process with "unable to
// create thread with 8MiB stack" and the system's error when the thread cannot be made.
void run_on_large_stack(const std::function<void()>& job);

// The process, started with `argv` (argc entries and a null); gives its exit code. With the
// argument "mcp-stdio" it is the MCP endpoint's stdio relay instead (app/mcp/stdio_relay.hpp). The program
// built without the desktop back end hands a run with a display over to the desktop program beside
// it (`drovelith-desktop`, same arguments) and goes on headless only when that cannot start.
int run(int argc, char** argv);

}  // namespace drovelith::app
