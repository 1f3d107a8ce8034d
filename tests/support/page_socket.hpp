#pragma once
// A page of the browser back end as the program suites meet it: its WebSocket (the address and
// origin the program announced, the per-run token), one command call at a time. Blocking; one
// thread.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <string>

#include "drovelith/support/json_reader.hpp"

namespace drovelith::testing {

class PageSocket {
 public:
  // `start` is the program's {"origin", "pages"} line; `label` names the page.
  explicit PageSocket(const json::Value& start, const std::string& label = "sidebar") {
    const std::string address = start["pages"][label];
    const std::string origin = start["origin"];
    const auto token = address.substr(address.find("token="));
    const auto port = origin.substr(origin.rfind(':') + 1);
    ws_.next_layer().connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(port))});
    ws_.set_option(boost::beast::websocket::stream_base::decorator([origin](boost::beast::websocket::request_type& req) {
      req.set(boost::beast::http::field::origin, origin);
    }));
    ws_.handshake("127.0.0.1:" + port, "/__drovelith/ws?label=" + label + "&" + token);
  }
  // The reply to one call of `cmd`.
  json::Value call(const std::string& cmd, const json::Value& args = json::Value::object()) {
    const int id = ++next_id_;
    ws_.write(boost::asio::buffer(json::Value{{"kind", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump()));
    for (;;) {
      boost::beast::flat_buffer buffer;
      ws_.read(buffer);
      auto m = json::Value::parse(boost::beast::buffers_to_string(buffer.data()));
      if (m.value("kind", "") == "reply" && m.value("id", 0) == id) return m;
    }
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
  int next_id_ = 0;
};

}  // namespace drovelith::testing
