// The browser shell serving the sidebar's first paint: the document (with the token) and every file
// it names, fetched one after another over one keep-alive loopback connection, as the page's
// loader would before it can paint. Also one lookup and decompression of the largest chunk, and
// the same-user check of one accepted connection among many open ones, beside reading the whole
// kernel TCP table once (what the check cost when it searched that table).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/loopback_peer.hpp"
#include "shell/browser/browser_shell.hpp"
#include "shell/sim/sim_backend.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace shell = drovelith::shell;

// The files the sidebar document names ("/assets/..." in quotes), after the host script.
std::vector<std::string> first_paint_files(const shell::AssetTable& table) {
  std::vector<std::string> files{"/__drovelith/host.js"};
  const auto body = (*table.serve("/sidebar.html"))->body;
  const std::string html(body.begin(), body.end());
  for (auto at = html.find("\"/assets/"); at != std::string::npos; at = html.find("\"/assets/", at + 1)) {
    files.push_back(html.substr(at + 1, html.find('"', at + 1) - at - 1));
  }
  return files;
}

void BM_BrowserShellSidebarFirstPaint(benchmark::State& state) {
  shell::sim::SimBackend backend;
  const shell::AssetTable& assets = shell::embedded_pages();
  shell::Shell app(shell::build_app_context(assets), backend, {});
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto server = std::move(*shell::browser::BrowserShell::start(io.get_executor(), app, assets));
  std::thread runner([&io] { io.run(); });
  const auto files = first_paint_files(assets);
  const std::string host = "127.0.0.1:" + std::to_string(server->port());
  const std::string cookie = "drovelith_" + std::to_string(server->port()) + "=" + server->token();
  std::size_t bytes = 0;
  {
    asio::io_context client_io;
    beast::tcp_stream stream(client_io);
    stream.connect({asio::ip::address_v4::loopback(), server->port()});
    beast::flat_buffer buffer;
    auto fetch = [&](const std::string& target) {
      http::request<http::empty_body> req(http::verb::get, target, 11);
      req.set(http::field::host, host);
      req.set(http::field::cookie, cookie);
      http::write(stream, req);
      http::response<http::string_body> res;
      http::read(stream, buffer, res);
      bytes += res.body().size();
    };
    for (auto _ : state) {
      fetch("/sidebar.html?token=" + server->token());
      for (const auto& f : files) fetch(f);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["files"] = static_cast<double>(files.size() + 1);
  server->stop();
  work.reset();
  io.stop();
  runner.join();
}
BENCHMARK(BM_BrowserShellSidebarFirstPaint)->Unit(benchmark::kMillisecond);

void BM_EmbeddedLargestFileServed(benchmark::State& state) {
  const shell::AssetTable& assets = shell::embedded_pages();
  const shell::EmbeddedAsset* largest = &assets.entries().front();
  for (const auto& e : assets.entries()) {
    if (e.size > largest->size) largest = &e;
  }
  for (auto _ : state) benchmark::DoNotOptimize(assets.serve(largest->path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * largest->size));
  state.SetLabel(largest->path);
}
BENCHMARK(BM_EmbeddedLargestFileServed)->Unit(benchmark::kMicrosecond);

// `n` open loopback connections; the check looks up the last one.
struct OpenConnections {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  std::vector<asio::ip::tcp::socket> clients, servers;
  explicit OpenConnections(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      clients.emplace_back(io).connect(acceptor.local_endpoint());
      servers.push_back(acceptor.accept());
    }
  }
};

drovelith::platform::Ipv4Endpoint ipv4(const asio::ip::tcp::endpoint& e) {
  return {e.address().to_v4().to_uint(), e.port()};
}

void BM_LoopbackPeerSameUserCheck(benchmark::State& state) {
  OpenConnections open(static_cast<std::size_t>(state.range(0)));
  const auto local = ipv4(open.servers.back().local_endpoint());
  const auto peer = ipv4(open.servers.back().remote_endpoint());
  for (auto _ : state) {
    if (!drovelith::platform::loopback_peer_is_same_user(local, peer)) state.SkipWithError("not found");
  }
}
BENCHMARK(BM_LoopbackPeerSameUserCheck)->Arg(10)->Arg(400)->Unit(benchmark::kMicrosecond);

void BM_KernelTcpTableRead(benchmark::State& state) {
  OpenConnections open(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::ifstream table("/proc/net/tcp");
    std::size_t lines = 0;
    for (std::string line; std::getline(table, line);) ++lines;
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_KernelTcpTableRead)->Arg(10)->Arg(400)->Unit(benchmark::kMicrosecond);

}  // namespace
