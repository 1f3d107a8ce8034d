#pragma once
// PipeTransport: the named-pipe end point of the bridge, shared by the server object and its
// connection tasks. The full pipe path is "\\.\pipe\" followed by pipe_name.
//
// For now it holds the name and the transport's own connected flag; the listener and the reading
// and writing halves of the accepted connection join it with the pipe listener.
//
// Thread-safety: pipe_name is fixed at construction; connected is atomic.

#include <atomic>
#include <string>
#include <utility>

namespace drovelith::ipc {

struct PipeTransport {
  explicit PipeTransport(std::string name) : pipe_name(std::move(name)) {}
  PipeTransport(const PipeTransport&) = delete;
  PipeTransport& operator=(const PipeTransport&) = delete;

  // The pipe's short name, e.g. drovelith_bridge.
  const std::string pipe_name;

  // Slots still to come with the pipe listener: `listener`, `reader`, `writer`.

  // The transport's own view of the link: set when a client is accepted, cleared by a failed read
  // or write and by stop. Not the server's connected flag.
  std::atomic<bool> connected{false};
};

}  // namespace drovelith::ipc
