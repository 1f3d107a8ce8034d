#pragma once
// The shell's Linux process facilities: the single instance over a per-user Unix socket, and the
// program's own arguments (what a second start hands over, and what a restart runs again).

#include <memory>
#include <string>
#include <vector>

#include "shell/plugins.hpp"

namespace drovelith::shell {

// Single instance through a per-user Unix socket "drovelith_instance" in `folder` (empty: the
// folder of the editor pipe, $XDG_RUNTIME_DIR or /tmp/drovelith-<uid>, created 0700 and refused
// when it is a link, another user's, or open to others). The first start listens there and runs
// the callback on the GLib main thread (the default main context) for each later start of the
// same user, with that start's arguments and working folder; a later start hands them over, waits
// (at most 2 s) for the first to take them, and is told it is not the first. A lock file beside
// the socket keeps two starts at the same moment apart; a socket left by a dead instance is
// replaced.
std::shared_ptr<SingleInstance> make_single_instance(std::string folder = {});

// This program's own arguments, as the kernel keeps them (empty when they cannot be read).
std::vector<std::string> own_arguments();

}  // namespace drovelith::shell
