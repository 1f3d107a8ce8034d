#pragma once
// Many whole chats through the copilot service, each with a deadline: the chat client, a
// scripted chat-completions provider whose model asks for one editor command and then answers,
// and the figures of a soak (hangs, runs that did not finish, latency percentiles, memory).
// Shared by the soak suite and the soak tool in bench/.
//
// Thread-safety: post_chat and run_soak may be called from any number of threads at once; the
// provider handler is called by the loopback server one request at a time.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drovelith/support/json_reader.hpp"
#include "tests/support/client_socket.hpp"
#include "tests/support/loopback_http_server.hpp"

namespace drovelith::testing {

struct ChatResult {
  bool answered = false;   // a whole 200 answer arrived within the deadline
  bool timed_out = false;  // the deadline passed first
  std::vector<std::string> types;  // the event types in order
  std::string error_code;          // the RUN_ERROR's code, if one came
  std::chrono::microseconds latency{0};
  bool finished() const { return answered && !types.empty() && types.back() == "RUN_FINISHED"; }
};

// Posts `body` to /copilot on 127.0.0.1:`port` and reads the event stream to its end; a read that
// waits longer than `deadline` for a byte, or a whole chat longer than `deadline`, is a hang.
inline ChatResult post_chat(std::uint16_t port, const std::string& body, std::chrono::milliseconds deadline) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  ChatResult out;
  const auto started = std::chrono::steady_clock::now();
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  connect_loopback(s, port, ec);
  if (ec) return out;
  set_io_time_limit(s.native_handle(), deadline);
  const std::string request = "POST /copilot HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::write(s, asio::buffer(request), ec);
  if (ec) return out;
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  http::read(s, buffer, parser, ec);
  out.latency = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  if (ec) {
    out.timed_out = ec == asio::error::would_block || ec == asio::error::timed_out || ec == asio::error::try_again;
    return out;
  }
  if (out.latency > deadline) out.timed_out = true;
  out.answered = parser.get().result_int() == 200 && !out.timed_out;
  const std::string& text = parser.get().body();
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find("\n\n", at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, 6, "data: ") == 0) {
      auto event = json::parse(std::string_view(text).substr(at + 6, end - at - 6));
      if (event.ok() && event->is_object()) {
        out.types.push_back(event->value("type", ""));
        if (out.types.back() == "RUN_ERROR") out.error_code = event->value("code", "");
      }
    }
    at = end + 2;
  }
  return out;
}

inline std::string chat_body(std::size_t n) {
  return R"({"messages":[{"role":"user","content":"看帧率 )" + std::to_string(n) + R"("}],"threadId":"soak-)" +
         std::to_string(n) + R"("})";
}

// A chat-completions provider: a request without a tool result gets a streamed call of
// execute_cmd ("stat fps"); one with a tool result gets a short streamed text answer.
inline LoopbackHttpServer::Handler tool_then_text_provider() {
  return [](const RecordedRequest& request) {
    auto chunk = [](const std::string& delta, const std::string& finish = "null") {
      return "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":" + delta +
             ",\"finish_reason\":" + finish + "}]}\n\n";
    };
    const bool has_result = request.body.find(R"("role":"tool")") != std::string::npos;
    std::string body;
    if (!has_result) {
      body = chunk(R"({"role":"assistant","content":"打开统计"})") +
             chunk(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"execute_cmd","arguments":"{\"cmd\":\"stat fps\"}"}}]})") +
             chunk("{}", "\"tool_calls\"") + "data: [DONE]\n\n";
    } else {
      body = chunk(R"({"content":"已打开"})") + chunk(R"({"content":"帧率统计"})") + chunk("{}", "\"stop\"") +
             "data: [DONE]\n\n";
    }
    return sse_response(split_lines(body));
  };
}

// The value at fraction `p` (0..1) of `values`, nearest rank; 0 for none.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(rank, values.size() - 1)];
}

struct SoakFigures {
  std::size_t chats = 0;
  std::size_t finished = 0;
  std::size_t hangs = 0;
  std::vector<std::string> failures;  // a line per chat that neither finished nor hung
  std::vector<double> latency_ms;
};

// `sequential` chats one after the other, then `concurrent` chats at once, each in a thread of
// its own, every chat with `deadline`.
inline SoakFigures run_soak(std::uint16_t port, std::size_t sequential, std::size_t concurrent,
                            std::chrono::milliseconds deadline) {
  SoakFigures figures;
  std::mutex mu;
  auto note = [&](std::size_t n, const ChatResult& r) {
    std::lock_guard lock(mu);
    ++figures.chats;
    figures.latency_ms.push_back(static_cast<double>(r.latency.count()) / 1000.0);
    if (r.finished()) {
      ++figures.finished;
    } else if (r.timed_out) {
      ++figures.hangs;
    } else {
      std::string types;
      for (const auto& t : r.types) types += t + " ";
      figures.failures.push_back("chat " + std::to_string(n) + ": " + types + r.error_code);
    }
  };
  for (std::size_t i = 0; i < sequential; ++i) note(i, post_chat(port, chat_body(i), deadline));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < concurrent; ++i) {
    threads.emplace_back([&, i] { note(sequential + i, post_chat(port, chat_body(sequential + i), deadline)); });
  }
  for (auto& t : threads) t.join();
  return figures;
}

// The resident set of this process in KiB (VmRSS), 0 when unknown.
inline std::size_t resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return static_cast<std::size_t>(std::stoul(line.substr(6)));
  }
  return 0;
}

}  // namespace drovelith::testing
