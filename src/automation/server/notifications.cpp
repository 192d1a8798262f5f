// The GET side of /mcp: a server-sent events stream that tells a client the tool list may
// have changed (first at once, then on every publication) and keeps the connection alive
// with comments. A new token or port, or the server stopping, ends it.
#include <httplib.h>

#include <algorithm>
#include <chrono>

#include "automation/server/server.h"
#include "support/text.h"

namespace tessmark::automation::server {

namespace {

constexpr std::string_view kListChanged =
    "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\n";
constexpr std::string_view kKeepAlive = ":\n\n";
// How often a waiting stream looks whether its client is still there.
constexpr auto kPeerCheck = std::chrono::milliseconds(500);

bool is_visible_text(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

}  // namespace

void SnapshotChannel::publish(const std::string& next_token, std::uint16_t next_port) {
  {
    std::lock_guard lock(mutex);
    token = next_token;
    port = next_port;
    ++changes;
  }
  changed.notify_all();
}

void SnapshotChannel::close() {
  {
    std::lock_guard lock(mutex);
    closed = true;
  }
  changed.notify_all();
}

bool accepts_event_stream(const std::vector<std::string>& accept_values) {
  for (const std::string& value : accept_values) {
    if (!is_visible_text(value)) continue;
    std::size_t start = 0;
    while (start <= value.size()) {
      const std::size_t comma = std::min(value.find(',', start), value.size());
      std::string_view piece(value.data() + start, comma - start);
      piece = piece.substr(0, piece.find(';'));
      if (ascii_lower(trim_ascii_whitespace(piece)) == "text/event-stream") return true;
      start = comma + 1;
    }
  }
  return false;
}

void McpServer::open_event_stream(const httplib::Request& req, httplib::Response& res, const AutomationConfig& admitted) {
  std::vector<std::string> accept;
  for (std::size_t i = 0, n = req.get_header_value_count("Accept"); i < n; ++i)
    accept.push_back(req.get_header_value("Accept", i));
  if (!accepts_event_stream(accept)) {
    res.status = 406;
    return;
  }
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(channel_->mutex);
    if (channel_->closed) {
      res.status = 503;
      return;
    }
    if (channel_->token != admitted.token || channel_->port != admitted.port) {
      res.status = 401;
      return;
    }
    seen = channel_->changes;
  }
  struct Stream {
    std::shared_ptr<SnapshotChannel> channel;
    std::string token;
    std::uint16_t port;
    std::uint64_t seen;
    bool first = true;
    std::chrono::steady_clock::time_point keep_alive_due;
  };
  const auto interval = keep_alive_;
  auto stream = std::make_shared<Stream>(
      Stream{channel_, admitted.token, admitted.port, seen, true, std::chrono::steady_clock::now() + interval});
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider(
      "text/event-stream",
      [stream, interval](std::size_t, httplib::DataSink& sink) {
        std::unique_lock lock(stream->channel->mutex);
        for (;;) {
          if (stream->channel->closed) {
            sink.done();
            return true;
          }
          if (stream->first || stream->channel->changes != stream->seen) {
            stream->first = false;
            stream->seen = stream->channel->changes;
            if (stream->channel->token != stream->token || stream->channel->port != stream->port) {
              sink.done();
              return true;
            }
            lock.unlock();
            stream->keep_alive_due = std::chrono::steady_clock::now() + interval;
            return sink.write(kListChanged.data(), kListChanged.size());
          }
          if (std::chrono::steady_clock::now() >= stream->keep_alive_due) {
            lock.unlock();
            stream->keep_alive_due = std::chrono::steady_clock::now() + interval;
            return sink.write(kKeepAlive.data(), kKeepAlive.size());
          }
          // Wakes for a publication, the close, the keep-alive deadline, or to look whether
          // the client went away: its permit comes back then, not at the next keep-alive.
          const std::uint64_t before = stream->channel->changes;
          const auto until = std::min(stream->keep_alive_due, std::chrono::steady_clock::now() + kPeerCheck);
          stream->channel->changed.wait_until(lock, until);
          if (!stream->channel->closed && stream->channel->changes == before &&
              std::chrono::steady_clock::now() < stream->keep_alive_due) {
            lock.unlock();
            const bool present = sink.is_writable();  // false once the peer closed its end
            lock.lock();
            if (!present) return false;
          }
        }
      },
      // The permit the endpoint took for this GET goes back when the stream ends.
      [this](bool) { stream_permits_.give_back(); });
}

}  // namespace tessmark::automation::server
