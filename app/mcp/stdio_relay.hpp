#pragma once
// `drovelith mcp-stdio`: the MCP endpoint for clients that only start local commands. Each line
// on standard input is one JSON-RPC message, posted to the running program's endpoint (address
// and token from the settings and secrets.enc); each answer goes to standard output as one line.
//
// Before relaying anything it checks the settings: an endpoint that is off, or that has no token
// yet, is said on standard error and the relay ends with 1. A program that does not answer is
// said on standard error once per failing request, and a request then gets a JSON-RPC error
// answer (-32000) rather than none, so the client does not wait for ever; the relay goes on, and
// works as soon as the program is started.
//
// Requests are relayed concurrently (a ping is not held up by a tool call waiting for the
// user); notifications in order with the rest. At the end of standard input the relay waits for
// the answers still due, ends its session (DELETE) and returns 0.
//
// Thread-safety: run once per process; it makes its own threads.

#include <iosfwd>

namespace drovelith::mcp {

// The texts on standard error (each followed by a line feed).
inline constexpr char kRelayOffText[] =
    "drovelith mcp-stdio: the MCP server is off. Turn it on in Drovelith's settings (MCP server), "
    "then start this command again.";
inline constexpr char kRelayNotRunningText[] =
    "drovelith mcp-stdio: Drovelith is not running (nothing answers at %s). Start Drovelith; this "
    "relay keeps trying.";

int run_stdio_relay(std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace drovelith::mcp
