// Client and server over 127.0.0.1 in one process: a real exchange, and every tampering,
// replay, size, deadline and capacity failure ending only its own connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "lan_sync/net/server.h"
#include "platform/fake/fake_sockets.h"
#include "samples.h"

namespace tessmark::lan_sync {
namespace {

using namespace std::chrono_literals;

// Fixed group key, bytes 0, 3, 6 up to 93, used by both ends. Authentication failures in these
// tests therefore come from what was altered, not from a different secret.
Key32 group_secret() {
  Key32 k{};
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i * 3);
  return k;
}

// A listener on 127.0.0.1 with short deadlines; remembers how each connection ended.
class LoopbackServer {
 public:
  // Takes any options, but replaces on_connection_end with its own recorder. The listener thread
  // starts last, when the port, the stop flag and the recorder are ready.
  explicit LoopbackServer(LanListenerOptions options = {}, RequestHandler handler = nullptr) {
    // Port 0 lets the system pick a free one, so tests running side by side don't collide. The
    // chosen port is read back on the next line.
    int fd = *lan_open_listener("127.0.0.1", 0);
    port_ = *lan_listener_port(fd);
    stop_ = std::make_shared<std::atomic<bool>>(false);
    // Without a handler of its own, a test gets an echo: peer_id carries the kind of the decoded
    // request, a read returns its offset with a full-size chunk, and a write returns its byte
    // count as the cursor.
    if (!handler) handler = [](Request r) {
      Response out = error_response(LanError::parse("SYNC_X"));
      // error_response is used only to get a filled-in response; dropping the error makes it a
      // success.
      out.error.reset();
      out.peer_id = std::string(request_kind_name(r));
      if (auto* read = std::get_if<FileRead>(&r)) {
        out.file_reply = FileReply{};
        out.file_reply->offset = read->offset;
        out.file_reply->chunk = std::vector<std::uint8_t>(kMaxAttachment, 0x33);
      }
      if (auto* write = std::get_if<FileWrite>(&r)) out.cursor = write->data.size();
      return out;
    };
    // Called from the server's side while the test waits in next_code, hence the lock and the
    // notify. An empty code stands for a connection that ended without failure.
    options.on_connection_end = [this](const std::string& code) {
      std::lock_guard lock(mutex_);
      codes_.push_back(code);
      cv_.notify_all();
    };
    thread_ = std::thread([=, this] { lan_transport_listener(fd, stop_, handler, group_secret(), options); });
  }
  // Joins before the members go away, since the listener's callback still uses the mutex, the
  // condition variable and the list of codes.
  ~LoopbackServer() { stop(); }

  void stop() {
    // May be called twice, by a test and then by the destructor: setting the flag again changes
    // nothing, and a joined thread is not joinable any more.
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
  }

  sockaddr_in address() const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  // Waits for the next connection outcome.
  std::string next_code(std::chrono::milliseconds wait = 5s) {
    // Each call consumes one outcome in the order they were recorded, including those that came
    // before the call. A test that skips one would read it later in place of the one it expects.
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, wait, [&] { return seen_ < codes_.size(); })) return "<none>";
    return codes_[seen_++];
  }

  LanResult<Response> exchange(const Request& request) {
    // The full client path, with its checks and retries, while connect_raw leaves each frame to
    // the test.
    sockaddr_in a = address();
    return lan_request_exchange(reinterpret_cast<sockaddr*>(&a), group_secret(), request);
  }

  // A raw client connection with its greeting read and checked.
  struct Raw {
    LanConnection conn;
    LanSessionKeys keys;
  };
  Raw connect_raw() {
    sockaddr_in a = address();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // No stop flag on the client's side; the 5 s deadline alone keeps a test from hanging when the
    // server never answers.
    Raw raw{*lan_conn_open(fd, nullptr, 5000ms), {}};
    Greeting g{};
    EXPECT_TRUE(lan_conn_read_exact(raw.conn, g).has_value());
    // The keys come from this connection's greeting, so each Raw has its own, and a frame sealed
    // with them is good only there.
    raw.keys = *lan_client_check_greeting(group_secret(), g);
    return raw;
  }

 private:
  std::uint16_t port_ = 0;
  StopFlag stop_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> codes_;
  std::size_t seen_ = 0;
};

// Keeps the other options at their defaults. The tests pass a few hundred milliseconds when they
// wait for the deadline, and several seconds when it must not interfere.
LanListenerOptions short_deadline(std::chrono::milliseconds ms = 2000ms) {
  LanListenerOptions o;
  o.connection_deadline = ms;
  return o;
}

// Sends header and body bytes as given, then reads what the server answers.
std::string send_frame(LanConnection& conn, const FrameHeader& header, std::span<const std::uint8_t> body) {
  EXPECT_TRUE(lan_conn_write_all(conn, header).has_value());
  // The result is ignored on purpose: the server may refuse on the header alone and close before
  // the body is written.
  if (!body.empty()) (void)lan_conn_write_all(conn, body);
  std::uint8_t byte;
  // One byte is enough to tell an answer from a close. The rest of the answer stays unread, so the
  // connection is of no further use after this.
  auto r = lan_conn_read_exact(conn, std::span(&byte, 1));
  if (r) return "answered";
  // Closed without a byte: an orderly end, or a reset when our bytes were left unread.
  if (r.error().text() == "SYNC_TRUNCATED_FRAME" || r.error().text() == "SYNC_IO_FAILED: Connection reset by peer") return "closed";
  return r.error().text();
}

TEST(LoopbackTransport, RequestAndResponseWithAttachments) {
  LoopbackServer server(short_deadline());
  auto hb = server.exchange(Heartbeat{"p1"});
  ASSERT_TRUE(hb.has_value()) << hb.error().text();
  EXPECT_EQ(hb->peer_id, "heartbeat");
  // The clean end of the heartbeat's connection. The codes of the exchanges below are not read, as
  // their answers say enough.
  EXPECT_EQ(server.next_code(), "");

  auto read = server.exchange(FileRead{"p1", "k", 7});
  ASSERT_TRUE(read.has_value()) << read.error().text();
  ASSERT_TRUE(read->file_reply.has_value());
  // The echoed offset and the full chunk show that both the request's fields and an attachment of
  // the largest size came through whole.
  EXPECT_EQ(read->file_reply->offset, 7u);
  EXPECT_EQ(read->file_reply->chunk, std::vector<std::uint8_t>(kMaxAttachment, 0x33));

  auto write = server.exchange(FileWrite{"p1", "h", 0, "tk", std::vector<std::uint8_t>(1000, 1)});
  ASSERT_TRUE(write.has_value()) << write.error().text();
  // The default handler returns the number of bytes it received, so 1000 shows that the attachment
  // arrived in full on the server.
  EXPECT_EQ(write->cursor, 1000u);

  // Fifty full changes make a large message with no attachment, so here the size lies in the JSON
  // part.
  auto big = server.exchange(AutoFileReserve{"p1", std::vector<SyncChange>(50, testing::full_change())});
  ASSERT_TRUE(big.has_value()) << big.error().text();
}

TEST(LoopbackTransport, TamperedReplayedAndMisdirectedFramesEndOnlyTheirConnection) {
  LoopbackServer server(short_deadline());
  RequestId id{};
  // Any id will do for a raw frame. The same one is used on all connections, so a refusal can't
  // come from differing ids.
  id.fill(5);

  // A greeting changed on its way: the client stops there.
  for (auto [byte, code] : {std::pair<std::size_t, const char*>{3, "SYNC_PROTOCOL_MISMATCH"},
                            {11, "SYNC_PROTOCOL_MISMATCH"}, {20, "SYNC_AUTH_FAILED"}, {70, "SYNC_AUTH_FAILED"}}) {
    sockaddr_in a = server.address();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto conn = *lan_conn_open(fd, nullptr, 5000ms);
    Greeting g{};
    ASSERT_TRUE(lan_conn_read_exact(conn, g).has_value());
    // One bit is flipped after the real greeting arrived. A change near the start is reported as
    // another protocol, and a later one as failed authentication.
    g[byte] ^= 0x01;
    EXPECT_EQ(lan_client_check_greeting(group_secret(), g).error().text(), code) << byte;
    conn.close();
    EXPECT_EQ(server.next_code(), "SYNC_TRUNCATED_FRAME");  // the server saw the client leave
  }

  // Seals a valid heartbeat, flips one bit in the header or the body, and returns how the server
  // ended the connection. When body_byte is given, header_byte is not used and the header goes out
  // intact.
  auto flip = [&](std::size_t header_byte, std::optional<std::size_t> body_byte) {
    auto raw = server.connect_raw();
    auto frame = *request_serialize(raw.keys, id, Heartbeat{"p"});
    // Sealed before the bit is flipped, so the tags belong to the original bytes and the change
    // has to be noticed through them.
    auto header = lan_frame_seal_header(raw.keys, Direction::kRequest, id, frame.nonce, frame.body_length);
    if (body_byte) frame.body[*body_byte] ^= 1;
    else header[header_byte] ^= 0x04;
    EXPECT_EQ(send_frame(raw.conn, header, frame.body), "closed");  // no answer
    return server.next_code();
  };
  EXPECT_EQ(flip(0, std::nullopt), "SYNC_AUTH_FAILED");    // request id
  EXPECT_EQ(flip(20, std::nullopt), "SYNC_AUTH_FAILED");   // AEAD nonce
  EXPECT_EQ(flip(60, std::nullopt), "SYNC_AUTH_FAILED");   // header tag
  EXPECT_EQ(flip(0, 0), "SYNC_AUTH_FAILED");               // first body byte
  EXPECT_EQ(flip(0, 40), "SYNC_AUTH_FAILED");              // body tag

  // A frame sealed for one connection, replayed on another.
  auto first = server.connect_raw();
  auto frame = *request_serialize(first.keys, id, Heartbeat{"p"});
  auto header = lan_frame_seal_header(first.keys, Direction::kRequest, id, frame.nonce, frame.body_length);
  auto second = server.connect_raw();
  EXPECT_EQ(send_frame(second.conn, header, frame.body), "closed");
  EXPECT_EQ(server.next_code(), "SYNC_AUTH_FAILED");
  // The very same bytes are accepted on the first connection. The refusal above was due to the
  // other connection's keys, not to a badly built frame.
  EXPECT_EQ(send_frame(first.conn, header, frame.body), "answered");  // still good where it belongs
  EXPECT_EQ(server.next_code(), "");

  // A response-direction frame sent as a request.
  auto third = server.connect_raw();
  // The keys and the id are right and only the direction differs, so the direction itself must be
  // part of what is authenticated.
  auto reply = *response_seal(third.keys, id, error_response(LanError::parse("SYNC_X")));
  auto reply_header = lan_frame_seal_header(third.keys, Direction::kResponse, id, reply.nonce, reply.body_length);
  EXPECT_EQ(send_frame(third.conn, reply_header, reply.body), "closed");
  EXPECT_EQ(server.next_code(), "SYNC_AUTH_FAILED");

  // A request that decodes to nothing valid.
  auto fourth = server.connect_raw();
  BoundedJsonWriter w(kJsonBudget);
  // Sealed correctly but lacking the peer id a heartbeat carries. It passes authentication and
  // fails in decoding, which gives a different code from the cases above.
  w.raw(R"({"kind":"heartbeat"})");
  auto bad = *lan_seal_body(fourth.keys, Direction::kRequest, id, std::move(w), false, {});
  auto bad_header = lan_frame_seal_header(fourth.keys, Direction::kRequest, id, bad.nonce, bad.body_length);
  EXPECT_EQ(send_frame(fourth.conn, bad_header, bad.body), "closed");
  EXPECT_EQ(server.next_code(), "SYNC_INVALID_MESSAGE");

  // After all those refusals an ordinary exchange still works, so each failure ended its own
  // connection and not the listener.
  EXPECT_TRUE(server.exchange(Heartbeat{"still"}).has_value());
}

TEST(LoopbackTransport, OversizedFramesAndSlowPeers) {
  // Short enough for the silent connections below to time out quickly. The size checks come from
  // the header alone and don't wait for it.
  LanListenerOptions options = short_deadline(400ms);
  options.frame_limit = 4096;
  LoopbackServer server(options);
  RequestId id{};
  Nonce12 nonce{};

  auto raw = server.connect_raw();
  // One byte above the limit of 4096. The header is sealed properly and no body follows, so the
  // refusal has to come from the announced length.
  auto header = lan_frame_seal_header(raw.keys, Direction::kRequest, id, nonce, 4097);
  EXPECT_EQ(send_frame(raw.conn, header, {}), "closed");
  EXPECT_EQ(server.next_code(), "SYNC_MESSAGE_TOO_LARGE");

  auto raw2 = server.connect_raw();
  // Announces one byte more than the protocol's own maximum, which is refused with the same code.
  auto huge = lan_frame_seal_header(raw2.keys, Direction::kRequest, id, nonce, kMaxBodyLength + 1);
  EXPECT_EQ(send_frame(raw2.conn, huge, {}), "closed");
  EXPECT_EQ(server.next_code(), "SYNC_MESSAGE_TOO_LARGE");

  // Silent after the greeting, then silent in the middle of a body.
  auto silent = server.connect_raw();
  EXPECT_EQ(server.next_code(), "SYNC_TIMEOUT");
  auto partial = server.connect_raw();
  auto frame = *request_serialize(partial.keys, id, Heartbeat{"p"});
  auto h = lan_frame_seal_header(partial.keys, Direction::kRequest, id, frame.nonce, frame.body_length);
  EXPECT_TRUE(lan_conn_write_all(partial.conn, h).has_value());
  // The header and 10 body bytes arrive, then nothing. Partial progress doesn't save a connection
  // from its deadline.
  EXPECT_TRUE(lan_conn_write_all(partial.conn, std::span(frame.body.data(), 10)).has_value());
  EXPECT_EQ(server.next_code(), "SYNC_TIMEOUT");
  // A peer that leaves in the middle of a body.
  auto leaving = server.connect_raw();
  auto leaving_frame = *request_serialize(leaving.keys, id, Heartbeat{"p"});
  EXPECT_TRUE(lan_conn_write_all(leaving.conn, lan_frame_seal_header(leaving.keys, Direction::kRequest, id,
                                                                     leaving_frame.nonce, leaving_frame.body_length))
                  .has_value());
  // Leaving is told apart from staying silent: the server sees the end of the stream at once and
  // reports a cut frame, not a timeout.
  leaving.conn.close();
  EXPECT_EQ(server.next_code(), "SYNC_TRUNCATED_FRAME");

  EXPECT_TRUE(server.exchange(Heartbeat{"still"}).has_value());
}

TEST(LoopbackTransport, HandlerPastTheDeadlineGetsNoResponse) {
  // The handler takes 500 ms against a deadline of 300 ms, so it returns a response when the
  // connection's time is already up.
  LoopbackServer server(short_deadline(300ms), [](Request) {
    std::this_thread::sleep_for(500ms);
    return error_response(LanError::parse("SYNC_X"));
  });
  auto r = server.exchange(Join{"n"});  // one attempt only
  ASSERT_FALSE(r.has_value());
  // The client finds the connection closed without an answer, while the server records its own
  // reason, the timeout.
  EXPECT_EQ(r.error().text(), "SYNC_TRUNCATED_FRAME");
  EXPECT_EQ(server.next_code(), "SYNC_TIMEOUT");
}

// Idle connections hold no worker: past the count per address, the oldest of them is closed
// for the newcomer, while the others stay usable.
TEST(LoopbackTransport, IdleConnectionsHoldNoWorkerAndTheOldestMakesRoom) {
  // Ten seconds, so no held connection runs into its own deadline. The SYNC_TIMEOUT expected below
  // can only come from making room.
  LanListenerOptions options = short_deadline(10'000ms);
  options.waiting_per_address = 8;
  LoopbackServer server(options);
  std::vector<LoopbackServer::Raw> held;
  // Fills the 8 places exactly, so the exchange that follows is the ninth connection from this
  // address.
  for (int i = 0; i < 8; ++i) held.push_back(server.connect_raw());
  auto served = server.exchange(Heartbeat{"p"});
  ASSERT_TRUE(served.has_value()) << served.error().text();
  EXPECT_EQ(server.next_code(), "SYNC_TIMEOUT");  // the oldest idle one, closed for it
  EXPECT_EQ(server.next_code(), "");
  std::uint8_t byte;
  // The first one opened is the one that was closed, which shows the choice goes by age.
  EXPECT_FALSE(lan_conn_read_exact(held.front().conn, std::span(&byte, 1)).has_value());
  // The newest idle one is still served.
  LoopbackServer::Raw& last = held.back();
  RequestId id{};
  id[0] = 9;
  auto frame = *request_serialize(last.keys, id, Heartbeat{"late"});
  EXPECT_EQ(send_frame(last.conn, lan_frame_seal_header(last.keys, Direction::kRequest, id, frame.nonce,
                                                        frame.body_length),
                       frame.body),
            "answered");
}

// More complete frames than workers wait for one instead of being refused.
TEST(LoopbackTransport, FramesBeyondTheWorkersWaitForOne) {
  LanListenerOptions options = short_deadline(5'000ms);
  // Two workers for eight clients at 150 ms a request means four rounds, about 600 ms. That is far
  // below the deadline of 5 s, so waiting for a worker costs no client its answer.
  options.max_connections = 2;
  LoopbackServer server(options, [](Request) {
    std::this_thread::sleep_for(150ms);
    Response out = error_response(LanError::parse("SYNC_X"));
    out.error.reset();
    return out;
  });
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&] {
      // Failures are only left uncounted, so the total of 8 below holds only if every client was
      // answered.
      if (server.exchange(Heartbeat{"p"})) ++answered;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), 8);
}

// Memory the process holds in RAM, from Linux's statm: the second field counts resident pages,
// which the page size turns into bytes. Client and server share this process, so the figure covers
// both ends.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A peer with the secret announcing the largest bodies on many connections: the host holds
// what arrived, not what was announced.
TEST(LoopbackTransport, BodyMemoryGrowsWithWhatArrived) {
  LoopbackServer server(short_deadline(10'000ms));
  // Taken with the listener already running, so its fixed cost is left out. The comparison below
  // subtracts the smaller of the two readings, as a plain unsigned difference could wrap if memory
  // had shrunk.
  const std::size_t before = resident_bytes();
  std::vector<LoopbackServer::Raw> held;
  // One MiB per connection. Its content doesn't matter: the bodies are never completed, so they
  // never get as far as being opened.
  const std::vector<std::uint8_t> part(1 << 20, 0x5a);
  RequestId id{};
  Nonce12 nonce{};
  // The connections are kept in held, as closing them would let the server release the partial
  // bodies before they are measured.
  for (int i = 0; i < 24; ++i) {
    held.push_back(server.connect_raw());
    auto& raw = held.back();
    ASSERT_TRUE(lan_conn_write_all(raw.conn, lan_frame_seal_header(raw.keys, Direction::kRequest, id, nonce,
                                                                   kMaxBodyLength))
                    .has_value());
    ASSERT_TRUE(lan_conn_write_all(raw.conn, part).has_value());
  }
  // Gives the server time to read what was sent; measuring at once could miss bytes still in the
  // socket buffers.
  std::this_thread::sleep_for(300ms);
  // 24 × 72 MiB announced; 24 MiB arrived.
  EXPECT_LT(resident_bytes() - std::min(before, resident_bytes()), std::size_t{200} << 20);
  EXPECT_TRUE(server.exchange(Heartbeat{"p"}).has_value());
}

// Under a small bound, a large body waits for room while small requests still pass, and the
// bound never stops a body for good.
TEST(LoopbackTransport, LargeBodiesWaitForRoomAndSmallRequestsPass) {
  LanListenerOptions options = short_deadline(5'000ms);
  options.frame_limit = 4 << 20;
  // 256 KiB for all bodies together against frames of up to 4 MiB, so a single allowed frame can
  // be larger than the whole bound.
  options.body_memory_limit = 256 << 10;
  LoopbackServer server(options);
  RequestId id{};
  Nonce12 nonce{};
  auto stalled = server.connect_raw();
  ASSERT_TRUE(lan_conn_write_all(stalled.conn, lan_frame_seal_header(stalled.keys, Direction::kRequest, id, nonce,
                                                                     (4 << 20) - 100))
                  .has_value());
  // Sends 1 MiB of the nearly 4 MiB announced and stops. That is past the bound, and the body
  // stays unfinished while the small request below is tried.
  ASSERT_TRUE(lan_conn_write_all(stalled.conn, std::vector<std::uint8_t>(1 << 20, 1)).has_value());
  auto small = server.exchange(Heartbeat{"p"});
  EXPECT_TRUE(small.has_value()) << small.error().text();
  // The first outcome is the small request's clean end, so it was served while the stalled
  // connection was still open.
  EXPECT_EQ(server.next_code(), "");
  // Two requests together, each past the bound alone: both are served in turn.
  stalled.conn.close();
  EXPECT_EQ(server.next_code(), "SYNC_TRUNCATED_FRAME");
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 2; ++i)
    clients.emplace_back([&] {
      // Neither body could ever fit if the bound were strict. Both clients being answered shows
      // that a body too large for it is let through in its turn.
      auto r = server.exchange(FileWrite{"p1", "h", 0, "tk", std::vector<std::uint8_t>(kMaxAttachment, 2)});
      if (r) ++answered;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), 2);
}

TEST(LoopbackTransport, StopEndsListenerAfterItsConnections) {
  LoopbackServer server(short_deadline(10'000ms));
  // A connection that has been greeted and then sends nothing, so at the stop the server holds one
  // in the middle of waiting.
  auto raw = server.connect_raw();
  auto start = SteadyClock::now();
  server.stop();  // shuts the held connection down and waits for its thread
  EXPECT_LT(SteadyClock::now() - start, 6s);  // well below the 10 s deadline, even on a loaded machine
  // The connection ends either in its read (cut off) or on seeing the stop flag first.
  const std::string code = server.next_code();
  EXPECT_TRUE(code == "SYNC_TRUNCATED_FRAME" || code == "SYNC_STOPPED") << code;
}

// A one-shot fake server that answers with a tampered response, for the client's checks.
std::string client_against(std::function<void(const LanSessionKeys&, const VerifiedHeader&, FrameHeader&,
                                               FrameBytes&)> tamper) {
  // Listens before the client starts. The connection can then wait in the system's queue, and the
  // thread's accept may come later than the connect.
  int listen_fd = *lan_open_listener("127.0.0.1", 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*lan_listener_port(listen_fd));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::thread fake([&] {
    int fd = ::accept(listen_fd, nullptr, nullptr);
    auto conn = *lan_conn_open(fd, nullptr, 5000ms);
    Key32 nonce{};
    nonce.fill(9);
    // The nonce is fixed but the keys are derived as a real server does it, so the client accepts
    // the greeting and goes on to check the answer.
    auto keys = lan_derive_session_keys(group_secret(), nonce);
    auto g = lan_server_greeting(keys);
    (void)lan_conn_write_all(conn, g);
    FrameHeader header{};
    if (!lan_conn_read_exact(conn, header)) return;
    // The server can't know the request id beforehand, so none is given to compare with; the id
    // found here goes into the answer.
    auto verified = *lan_frame_verify_header(keys, Direction::kRequest, header, std::nullopt);
    // The body is read to its end though it is not opened. Closing a TCP socket with unread bytes
    // can reset the connection, and the client would then see that instead of the answer.
    std::vector<std::uint8_t> body(verified.body_length);
    if (!lan_conn_read_exact(conn, body)) return;
    auto sealed = *response_seal(keys, verified.request_id, error_response(LanError::parse("SYNC_X")));
    auto out_header = lan_frame_seal_header(keys, Direction::kResponse, verified.request_id, sealed.nonce,
                                            sealed.body_length);
    // Runs after a valid answer has been sealed and before it is sent, so each test changes
    // exactly one thing in an otherwise correct reply.
    tamper(keys, verified, out_header, sealed.body);
    (void)lan_conn_write_all(conn, out_header);
    (void)lan_conn_write_all(conn, sealed.body);
  });
  // A join is sent once and not repeated, which fits a server that accepts a single connection.
  auto r = lan_request_exchange(reinterpret_cast<sockaddr*>(&a), group_secret(), Join{"n"});
  fake.join();
  ::close(listen_fd);
  // The result "ok" means the exchange passed the client's checks. The answer itself still carries
  // SYNC_X as its error.
  return r ? "ok" : r.error().text();
}

TEST(LoopbackTransport, ClientRefusesTamperedResponses) {
  auto none = [](const LanSessionKeys&, const VerifiedHeader&, FrameHeader&, FrameBytes&) {};
  // The untouched answer comes first. If it failed, the refusals below would prove nothing about
  // the tampering.
  EXPECT_EQ(client_against(none), "ok");
  EXPECT_EQ(client_against([](auto&, auto&, FrameHeader& h, auto&) { h[40] ^= 1; }), "SYNC_AUTH_FAILED");
  EXPECT_EQ(client_against([](auto&, auto&, auto&, FrameBytes& b) { b[3] ^= 1; }), "SYNC_AUTH_FAILED");
  EXPECT_EQ(client_against([](const LanSessionKeys& k, const VerifiedHeader& v, FrameHeader& h, FrameBytes& b) {
              RequestId other = v.request_id;
              other[0] ^= 1;
              // Header and body are both sealed correctly for another request id, so
              // authentication passes and the comparison with the client's own id is what fails.
              auto sealed = *response_seal(k, other, error_response(LanError::parse("SYNC_X")));
              h = lan_frame_seal_header(k, Direction::kResponse, other, sealed.nonce, sealed.body_length);
              b = sealed.body;
            }),
            "SYNC_REQUEST_MISMATCH");
  // The client's own request sent back as the response: wrong direction.
  EXPECT_EQ(client_against([](const LanSessionKeys& k, const VerifiedHeader& v, FrameHeader& h, FrameBytes&) {
              h = lan_frame_seal_header(k, Direction::kRequest, v.request_id, v.nonce, v.body_length);
            }),
            "SYNC_AUTH_FAILED");
  // The header still announces the full length, so the client waits for the missing half and meets
  // the close instead.
  EXPECT_EQ(client_against([](auto&, auto&, auto&, FrameBytes& b) { b.resize(b.size() / 2); }),
            "SYNC_TRUNCATED_FRAME");
}

TEST(LoopbackTransport, ClientRefusesNonLocalAddressesBeforeConnecting) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  // A public address. The expected code is the client's own refusal, which makes the test
  // independent of any network.
  inet_pton(AF_INET, "8.8.8.8", &a.sin_addr);
  EXPECT_EQ(lan_request_exchange(reinterpret_cast<sockaddr*>(&a), group_secret(), Heartbeat{"p"}).error().text(),
            "SYNC_ADDRESS_NOT_LOCAL");
  // A loopback port the system gave, held without listening: nothing can answer on it.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // Port 0 asks the system for a free port, and getsockname below writes the chosen one into the
  // same address. Holding it bound keeps other programs from taking it and answering.
  a.sin_port = 0;
  socklen_t length = sizeof a;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &length), 0);
  auto r = lan_request_exchange(reinterpret_cast<sockaddr*>(&a), group_secret(), Heartbeat{"p"});
  ::close(held);
  // Only the prefix is compared, as the text after it is the system's wording of the reason.
  EXPECT_TRUE(r.error().text().starts_with("SYNC_PEER_UNREACHABLE: ")) << r.error().text();
}

TEST(LoopbackTransport, RetriesOnlyCutOffExchangesOfRepeatableKinds) {
  // A server whose first `cut` connections close right after accepting.
  auto run = [](int cut, const Request& request) {
    int listen_fd = *lan_open_listener("127.0.0.1", 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(*lan_listener_port(listen_fd));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::atomic<int> accepted{0};
    std::thread fake([&] {
      // Accepts cut + 1 times: with cut 2, two connections are closed and the third is served. For
      // a join with cut 1 the second accept waits for a client that doesn't return.
      for (int i = 0; i <= cut; ++i) {
        int fd = ::accept(listen_fd, nullptr, nullptr);
        // The way out when the client gives up early: the shutdown after the exchange makes the
        // waiting accept fail, and the join below can finish.
        if (fd < 0) return;
        ++accepted;
        if (i < cut) {
          ::close(fd);
          continue;
        }
        // The handler fails, and the wrapper turns that failure into a response. The exchange
        // itself succeeds and carries the error inside.
        lan_serve_connection(fd, nullptr, lan_sync_request_handler([](Request) -> LanResult<Response> {
                               return lan_fail(LanFailure::kSessionExpired);
                             }),
                             group_secret(), LanListenerOptions{});
      }
    });
    auto start = SteadyClock::now();
    auto r = lan_request_exchange(reinterpret_cast<sockaddr*>(&a), group_secret(), request);
    auto took = SteadyClock::now() - start;
    ::shutdown(listen_fd, SHUT_RDWR);
    fake.join();
    ::close(listen_fd);
    return std::tuple(r, accepted.load(), took);
  };
  // Two cut connections and one good one; a heartbeat may be repeated, so the client reaches the
  // third.
  auto [hb, hb_connections, hb_took] = run(2, Heartbeat{"p"});
  ASSERT_TRUE(hb.has_value()) << hb.error().text();
  EXPECT_EQ(hb->error, LanError(LanFailure::kSessionExpired));  // the handler's failure travels as a code
  EXPECT_EQ(hb_connections, 3);
  EXPECT_GE(hb_took, 150ms);  // waits of 50 ms and 100 ms
  auto [join, join_connections, join_took] = run(1, Join{"n"});
  ASSERT_FALSE(join.has_value());
  EXPECT_EQ(join.error().text(), "SYNC_TRUNCATED_FRAME");
  // One connection only: the server may have acted on a join before the cut, so sending it again
  // could join twice.
  EXPECT_EQ(join_connections, 1);
}

// A peer whose program is gone (the machine refuses the connection) is told apart from
// one that is there but silent or cut off, also when the program died during an attempt.
TEST(LoopbackTransport, TellsARefusedConnectionFromOtherFailures) {
  // What the client finds at the address. The cases differ in who listens, who accepts and who
  // closes, and in when that happens.
  enum class Peer { kAnswers, kGone, kDiesDuringTheExchange, kSilent, kClosesEveryConnection };
  struct Case {
    const char* name;
    Peer peer;
    ExchangeFailure failure;
  };
  const Case cases[] = {
      {"answers", Peer::kAnswers, ExchangeFailure::kNone},
      {"nothing listens", Peer::kGone, ExchangeFailure::kRefused},
      {"cut off, then nothing listens", Peer::kDiesDuringTheExchange, ExchangeFailure::kRefused},
      {"accepted but silent", Peer::kSilent, ExchangeFailure::kOther},
      {"closes every connection", Peer::kClosesEveryConnection, ExchangeFailure::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<LoopbackServer> server;
    int listen_fd = -1;
    std::thread fake;
    sockaddr_in a{};
    if (c.peer == Peer::kAnswers) {
      // Runs the real server, for the one case in which the exchange succeeds.
      server = std::make_unique<LoopbackServer>();
      a = server->address();
    } else {
      // Opened even for a peer that is gone: this gives a port that was free a moment ago, and
      // closing it makes the system refuse connections to it. A silent peer just never accepts, as
      // the system completes the connection by itself.
      listen_fd = *lan_open_listener("127.0.0.1", 0);
      a.sin_family = AF_INET;
      a.sin_port = htons(*lan_listener_port(listen_fd));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (c.peer == Peer::kGone) {
        ::close(listen_fd);
        listen_fd = -1;
      } else if (c.peer == Peer::kDiesDuringTheExchange) {
        // The listener is closed before the accepted connection. The client notices the cut only
        // when the second close happens, so its next attempt already meets a port where nothing
        // listens.
        fake = std::thread([&] {
          const int fd = ::accept(listen_fd, nullptr, nullptr);
          ::close(listen_fd);
          listen_fd = -1;
          if (fd >= 0) ::close(fd);
        });
      } else if (c.peer == Peer::kClosesEveryConnection) {
        fake = std::thread([&] {
          // Three accepts for the client's three attempts. The thread ends after the third, and
          // the join below waits for that.
          for (int i = 0; i < 3; ++i) {
            const int fd = ::accept(listen_fd, nullptr, nullptr);
            if (fd < 0) return;
            ::close(fd);
          }
        });
      }
    }
    // Starts as kOther, so the answering case passes only if the exchange itself sets kNone.
    ExchangeFailure failure = ExchangeFailure::kOther;
    ExchangeOptions options;
    options.deadline = 300ms;
    options.failure = &failure;
    auto r = lan_request_exchange(reinterpret_cast<sockaddr*>(&a), group_secret(), LiveTextPoll{"p", 0}, options);
    // The join comes before listen_fd is read, because one of the threads closes it and sets it to
    // -1.
    if (fake.joinable()) fake.join();
    if (listen_fd >= 0) ::close(listen_fd);
    EXPECT_EQ(r.has_value(), c.failure == ExchangeFailure::kNone) << (r ? "" : r.error().text());
    // Compared as integers, which the test framework can print when they differ.
    EXPECT_EQ(static_cast<int>(failure), static_cast<int>(c.failure));
  }
}

using platform::fake::FakeSockets;
using platform::fake::SocketFault;

// What a client meets from a real peer that greets, takes the request's header and a byte
// of its body, and resets the connection.
std::string real_reset_failure(std::string& logged_kind) {
  int listen_fd = *lan_open_listener("127.0.0.1", 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*lan_listener_port(listen_fd));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::thread peer([&] {
    const int fd = ::accept(listen_fd, nullptr, nullptr);
    if (fd < 0) return;
    // Any nonce will do, as long as the greeting is made from keys derived with the shared secret;
    // otherwise the client would stop at the greeting.
    Key32 nonce{};
    nonce[0] = 7;
    const Greeting greeting = lan_server_greeting(lan_derive_session_keys(group_secret(), nonce));
    (void)!::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
    // Waits for the whole header and one body byte, so the reset falls in the middle of the
    // exchange and not before the request is under way.
    std::uint8_t taken[kFrameHeaderSize + 1];
    (void)!::recv(fd, taken, sizeof taken, MSG_WAITALL);
    // Lingering switched on with a time of zero makes close send a reset instead of an orderly
    // end.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  });
  ExchangeOptions options;
  options.errors = std::make_shared<ConnectionErrorLog>();
  auto r = lan_request_exchange(reinterpret_cast<sockaddr*>(&a), group_secret(), Join{"n"}, options);
  peer.join();
  ::close(listen_fd);
  const auto entries = options.errors->entries();
  // Handed back through the parameter, since the return value already carries the error text. A
  // join makes one attempt, so the last entry belongs to that attempt.
  logged_kind = entries.empty() ? "<none>" : entries.back().kind;
  return r ? "answered" : r.error().text();
}

// A connection the fake cuts mid-frame fails as a real cut does: the same code and log
// entry, tried again for a kind that may repeat and not for one sent once.
TEST(LoopbackTransport, ACutMidFrameFailsAsARealCutDoes) {
  std::string real_kind;
  // The real cut is measured first, and its text and log kind then serve as the expected values
  // for the fake's resets. The two asserts keep that measurement from being something else, such
  // as a timeout.
  const std::string real_reset = real_reset_failure(real_kind);
  ASSERT_EQ(real_reset, lan_io_failure(ECONNRESET).text());
  ASSERT_EQ(real_kind, "reset");

  using Kind = SocketFault::Kind;
  struct Case {
    const char* name;
    SocketFault fault;
    std::string failure;
    std::string logged;
    std::string server_code;  // how the server saw the connection end; "cut": closed or reset
  };
  // A position in what the client reads: the whole greeting, the answer's whole header and 4 bytes
  // of its body.
  const std::size_t mid_answer = kGreetingSize + kFrameHeaderSize + 4;
  // In a fault, true places the cut in what the client sends and false in what it receives, after
  // the given number of bytes. In the two cuts inside the answer the server has already sent
  // everything, so it records a clean end.
  const Case cases[] = {
      {"reset halfway through the request's header", {Kind::kReset, true, kFrameHeaderSize / 2}, real_reset, real_kind,
       "SYNC_TRUNCATED_FRAME"},
      {"reset inside the answer's body", {Kind::kReset, false, mid_answer}, real_reset, real_kind, ""},
      {"closed inside the answer's body", {Kind::kClosed, false, mid_answer}, "SYNC_TRUNCATED_FRAME", "closed", ""},
      {"closed halfway through the greeting", {Kind::kClosed, false, kGreetingSize / 2}, "SYNC_TRUNCATED_FRAME",
       "closed", "cut"},
  };
  for (const Case& c : cases) {
    // Each fault is met twice, by a kind that may be repeated and by one that is sent once.
    for (const bool repeatable : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (repeatable ? ", heartbeat" : ", join"));
      // New for each round, so the outcomes, the connect count and the fault all start fresh.
      LoopbackServer server(short_deadline());
      FakeSockets sockets(platform::system_sockets());
      // Applies to the next connection only. A second attempt goes through undisturbed, which is
      // why the heartbeat succeeds with 2 connects.
      sockets.fault_next_connect(c.fault);
      ExchangeOptions options;
      options.sockets = &sockets;
      options.errors = std::make_shared<ConnectionErrorLog>();
      const sockaddr_in a = server.address();
      const Request request = repeatable ? Request(Heartbeat{"p"}) : Request(Join{"n"});
      auto r = lan_request_exchange(reinterpret_cast<const sockaddr*>(&a), group_secret(), request, options);
      if (repeatable) {
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(r->peer_id, "heartbeat");
        EXPECT_EQ(sockets.connects(), 2);
      } else {
        EXPECT_EQ(r ? "answered" : r.error().text(), c.failure);
        EXPECT_EQ(sockets.connects(), 1);
      }
      const auto entries = options.errors->entries();
      // At most one entry, and it is there even when the second attempt succeeds: the log records
      // the failed attempt, not the final result.
      ASSERT_LE(entries.size(), 1u);
      EXPECT_EQ(entries.empty() ? "<none>" : entries[0].kind, c.logged);
      // The label names the action behind the request, so it differs between the heartbeat and the
      // join.
      if (!entries.empty()) EXPECT_EQ(entries[0].label, repeatable ? "sync_connect" : "join_group");
      // A client that leaves part of the greeting unread ends with a reset or a close.
      const std::string code = server.next_code();
      if (c.server_code == "cut") EXPECT_TRUE(code == "SYNC_TRUNCATED_FRAME" || code == real_reset) << code;
      else EXPECT_EQ(code, c.server_code);
    }
  }
}

// An accepted connection that stalls, before its request, halfway through it or on the
// answer, is closed at the listener's deadline; the client's next attempt is served.
TEST(LoopbackTransport, AStalledConnectionIsClosedAtItsDeadline) {
  using Kind = SocketFault::Kind;
  const struct {
    const char* name;
    SocketFault fault;
  } cases[] = {
      {"before the request", {Kind::kStall, false, 0}},
      {"halfway through the request", {Kind::kStall, false, kFrameHeaderSize + 2}},
      {"on the answer", {Kind::kStall, true, kGreetingSize}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the server and so destroyed after it, because the listener's thread uses it
    // through a plain pointer until it is joined.
    FakeSockets sockets(platform::system_sockets());
    // Only the first accepted connection stalls. Here the directions are the server's: false stops
    // what it reads, and true stops what it writes once the greeting is out.
    sockets.fault_next_accept(c.fault);
    LanListenerOptions options = short_deadline(300ms);
    options.sockets = &sockets;
    LoopbackServer server(options);
    auto r = server.exchange(Heartbeat{"p"});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->peer_id, "heartbeat");
    // The outcomes come in order: the stalled connection ends at its deadline, then the client's
    // next attempt ends cleanly. That makes the 2 accepts counted below.
    EXPECT_EQ(server.next_code(), "SYNC_TIMEOUT");
    EXPECT_EQ(server.next_code(), "");
    EXPECT_EQ(sockets.accepts(), 2);
  }
}

TEST(LanConnectionIo, EmptyReadsStopFlagAndDeadline) {
  int fds[2];
  // A connected pair inside the process: nothing is ever written to the other end, so a read can
  // end only by the deadline or the stop flag.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  LanConnection conn(fds[0], stop, 200ms);
  // Asking for no bytes succeeds at once, although none are there to read.
  EXPECT_TRUE(lan_conn_read_exact(conn, std::span<std::uint8_t>{}).has_value());
  std::uint8_t byte;
  auto start = SteadyClock::now();
  EXPECT_EQ(lan_conn_read_exact(conn, std::span(&byte, 1)).error().text(), "SYNC_TIMEOUT");
  // Far below the 10 s deadline set next, with room for a woken thread waiting for a loaded core.
  EXPECT_LT(SteadyClock::now() - start, 5s);
  // The old deadline has passed. Moving it ahead leaves the stop flag as the only reason the next
  // calls can fail.
  conn.deadline = SteadyClock::now() + 10s;
  stop->store(true);
  EXPECT_EQ(lan_conn_read_exact(conn, std::span(&byte, 1)).error().text(), "SYNC_STOPPED");
  // The socket has room for this byte, so the write is refused because of the flag and not because
  // it would block.
  EXPECT_EQ(lan_conn_write_all(conn, std::span(&byte, 1)).error().text(), "SYNC_STOPPED");
  ::close(fds[1]);
}

TEST(RecoveryAnswer, FailedApplyGetsNoView) {
  // The first callback applies and the second gives the view. When applying fails, its error is
  // the answer, even though the view would have succeeded.
  auto failed = group_recovery_answer<std::string>([] { return LanStatus(lan_fail(LanFailure::kRecoveryInvalid)); },
                                                   [] { return LanResult<std::string>("view"); });
  EXPECT_EQ(failed.error().text(), "SYNC_RECOVERY_INVALID");
  auto answered = group_recovery_answer<std::string>([] { return LanStatus{}; },
                                                     [] { return LanResult<std::string>("view"); });
  EXPECT_EQ(*answered, "view");
}

}  // namespace
}  // namespace tessmark::lan_sync
