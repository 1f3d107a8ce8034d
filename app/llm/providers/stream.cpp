// The protocol streams over the HTTP layer.

#include <deque>
#include <utility>

#include "app/llm/providers/protocol.hpp"

namespace drovelith::copilot::providers {

namespace asio = boost::asio;

// Searches left to right and goes on after the mark just written, so the mark is never searched
// again: with the secret "RED", searching from the same place would find it inside "[REDACTED]"
// and loop forever. An empty secret matches everywhere, hence the early return.
std::string redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  constexpr std::string_view kMark = "[REDACTED]";
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMark.size())) {
    text.replace(at, secret.size(), kMark);
  }
  return text;
}

// The phrase comes from the platform's table, not from the server's answer. The body is copied as
// given, so status_failure masks the key in it before calling here.
std::string status_failure_text(int status, std::string_view body) {
  return "API error " + std::to_string(status) + " " +
         std::string(platform::standard_reason_phrase(status).value_or("<unknown status code>")) + ": " +
         std::string(body);
}

ProtocolBodyReader::ProtocolBodyReader(std::unique_ptr<EventDecoder> decoder, std::string secret)
    : decoder_(std::move(decoder)), secret_(std::move(secret)) {}

// Decodes the events that the new bytes complete; an unfinished one waits in parser_ for the next
// call. Delivering after each event lets a failure set done_ and stop the loop before a later
// event is decoded.
void ProtocolBodyReader::append(std::string_view bytes, std::vector<ProviderStreamItem>& out) {
  if (done_) return;
  parser_.append(bytes);
  while (!done_) {
    auto event = parser_.next();
    if (!event) break;
    decoder_->on_event(*event, scratch_);
    if (decoder_->finished()) done_ = true;
    deliver(scratch_, out);
  }
}

// Drains whole events before asking parser_.finish() for an unclosed last one, the order the
// parser requires. on_end runs only while the decoder is unfinished, and done_ makes a second
// end() do nothing.
void ProtocolBodyReader::end(std::vector<ProviderStreamItem>& out) {
  if (done_) return;
  while (auto event = parser_.next()) decoder_->on_event(*event, scratch_);
  if (auto last = parser_.finish(); last && !decoder_->finished()) decoder_->on_event(*last, scratch_);
  if (!decoder_->finished()) decoder_->on_end(scratch_);
  done_ = true;
  deliver(scratch_, out);
}

// Takes the text unmasked: deliver() redacts it on the way out.
void ProtocolBodyReader::fail(std::string text, std::vector<ProviderStreamItem>& out) {
  if (done_) return;
  scratch_.push_back(provider_item::Failure{std::move(text)});
  done_ = true;
  deliver(scratch_, out);
}

// Moves items out up to and including the first failure, which ends the body: of {text, failure,
// text} two are passed on. The clear() then drops the rest and the moved-from items, so scratch_
// is empty for the next event.
void ProtocolBodyReader::deliver(std::vector<ProviderStreamItem>& items, std::vector<ProviderStreamItem>& out) {
  for (auto& item : items) {
    if (auto* failure = std::get_if<provider_item::Failure>(&item)) {
      failure->text = redact(std::move(failure->text), secret_);
      out.push_back(std::move(item));
      done_ = true;
      break;
    }
    out.push_back(std::move(item));
  }
  items.clear();
}

namespace {

// The failure of a non-2xx answer from its body as read, the key redacted.
provider_item::Failure status_failure(const platform::HttpResponse& response,
                                      const Result<std::string, platform::HttpError>& raw, std::string_view secret) {
  // The body is masked before it is used twice, in the text and in ProviderHttpFailure. A body
  // that could not be read becomes "Unknown error".
  std::string body = redact(
      raw ? platform::decode_body_text(*raw, response.header("content-type")) : std::string("Unknown error"), secret);
  std::string text = status_failure_text(response.status(), body);
  return provider_item::Failure{std::move(text), ProviderHttpFailure{response.status(), std::move(body)}};
}

// A pull stream: next() fills held_ from the request or from one body chunk, then hands items out
// one by one. request_ is emptied when sent, and response_ holds a 2xx answer from then on.
class ProtocolEventStream final : public ProviderEventStream {
 public:
  // With `request`: sends it at the first poll; otherwise reads `response`.
  ProtocolEventStream(platform::HttpClient http, std::optional<platform::HttpRequest> request,
                      std::optional<platform::HttpResponse> response, std::unique_ptr<EventDecoder> decoder,
                      std::string secret)
      : http_(std::move(http)),
        request_(std::move(request)),
        response_(std::move(response)),
        secret_(secret),
        body_(std::move(decoder), std::move(secret)) {}

  // Loops because a pass may queue nothing, as when a chunk ends inside an event or the request
  // was just accepted. held_ is checked before done_, so items queued together with the end still
  // go out first.
  asio::awaitable<std::optional<ProviderStreamItem>> next() override {
    for (;;) {
      if (!held_.empty()) {
        ProviderStreamItem item = std::move(held_.front());
        held_.pop_front();
        co_return item;
      }
      if (done_) co_return std::nullopt;
      std::vector<ProviderStreamItem> out;
      if (request_) {
        platform::HttpRequest request = std::move(*request_);
        request_.reset();
        auto sent = co_await http_.send(std::move(request));
        if (!sent) {
          out.push_back(provider_item::Failure{redact(sent.error().message, secret_)});
        } else if (sent->status() < 200 || sent->status() > 299) {
          auto raw = co_await sent->read_all();
          provider_item::Failure failure = status_failure(*sent, raw, secret_);
          failure.text = redact(std::move(failure.text), secret_);
          out.push_back(std::move(failure));
        } else {
          response_.emplace(std::move(*sent));
        }
      } else {
        auto piece = co_await response_->next_chunk();
        if (!piece) {
          body_.fail(piece.error().message, out);
        } else if (!piece->has_value()) {
          body_.end(out);
        } else {
          body_.append(**piece, out);
        }
        if (body_.done()) done_ = true;
      }
      deliver(out);
    }
  }

 private:
  // Queues `out` up to and including its first failure (its text redacted already); a failure
  // ends the stream.
  void deliver(std::vector<ProviderStreamItem>& out) {
    for (auto& item : out) {
      if (std::holds_alternative<provider_item::Failure>(item)) {
        held_.push_back(std::move(item));
        done_ = true;
        break;
      }
      held_.push_back(std::move(item));
    }
    if (done_) response_.reset();  // releases the connection
  }

  platform::HttpClient http_;
  std::optional<platform::HttpRequest> request_;
  std::optional<platform::HttpResponse> response_;
  // Must stay declared before body_: members are initialised in this order, and the constructor
  // copies the parameter here before moving it into body_.
  std::string secret_;
  ProtocolBodyReader body_;
  std::deque<ProviderStreamItem> held_;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<ProviderEventStream> lazy_protocol_stream(platform::HttpClient http, platform::HttpRequest request,
                                                          std::unique_ptr<EventDecoder> decoder, std::string secret) {
  return std::make_unique<ProtocolEventStream>(std::move(http), std::move(request), std::nullopt, std::move(decoder),
                                               std::move(secret));
}

// Sends at once, so a failed send or a non-2xx status comes back as Err here; with
// lazy_protocol_stream it is the stream's first item.
asio::awaitable<Result<std::unique_ptr<ProviderEventStream>, provider_item::Failure>> open_protocol_stream(
    platform::HttpClient http, platform::HttpRequest request, std::unique_ptr<EventDecoder> decoder,
    std::string secret) {
  auto sent = co_await http.send(std::move(request));
  if (!sent) co_return Err{provider_item::Failure{redact(sent.error().message, secret)}};
  if (sent->status() < 200 || sent->status() > 299) {
    auto raw = co_await sent->read_all();
    provider_item::Failure failure = status_failure(*sent, raw, secret);
    failure.text = redact(std::move(failure.text), secret);
    co_return Err{std::move(failure)};
  }
  std::unique_ptr<ProviderEventStream> stream = std::make_unique<ProtocolEventStream>(
      std::move(http), std::nullopt, std::move(*sent), std::move(decoder), std::move(secret));
  co_return stream;
}

}  // namespace drovelith::copilot::providers
