/*
 * Drives an nghttp2 client session over a plain TCP socket and records what the server sends, so
 * that tests can look at it afterwards. Calls such as submit() and reset() only queue frames in
 * the session and wake the writer loop, which sends them. The reader loop feeds received bytes to
 * the session, whose callbacks fill the streams map and the list of frames. Tests wait with
 * until(), which polls that record. connect() must succeed before anything is sent, and either
 * loop closes the client when it ends.
 */
#include "h2_client.hpp"

#include "base/spawn.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quill::test {
namespace {

// userData is the `this` that the constructor gave to the session.
H2Client& self(void* userData) { return *static_cast<H2Client*>(userData); }

}  // namespace

// The second term keeps the bytes from repeating every 256: offset 0 gives 0, while offset 256
// gives 1792 + 1, which is 1 in the low byte. Data shifted by a whole 256-byte block is therefore
// noticed.
std::uint8_t patternByte(std::size_t offset) { return static_cast<std::uint8_t>((offset * 7 + offset / 251) & 0xff); }

Result<void> PatternSource::read(std::uint64_t offset, std::span<std::uint8_t> into) {
  ++reads;
  // A read may end exactly at failFrom but not beyond: with 100, bytes 90 to 99 are given, while a
  // read of 11 bytes from 90 fails. A failed read counts in reads but leaves readUpTo as it was.
  if (failFrom && offset + into.size() > *failFrom) return Error("the source broke off");
  for (std::size_t i = 0; i < into.size(); ++i) into[i] = patternByte(offset + i);
  readUpTo = std::max(readUpTo, offset + into.size());
  return {};
}

H2Client::H2Client(asio::any_io_executor executor, Options options)
    : executor_(executor), socket_(executor) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameRecv);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Without automatic answers, a test decides itself when to acknowledge a ping, through
  // pingAck().
  if (!options.autoPingAck) nghttp2_option_set_no_auto_ping_ack(option, 1);
  nghttp2_session_client_new2(&session_, callbacks, this, option);
  // The session has taken over what it needs from the options and callbacks, so both can be freed
  // here.
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  // A client's first frame must be SETTINGS. An empty one keeps the default values; it stays
  // queued until connect() starts the writer.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
}

std::shared_ptr<H2Client> H2Client::make(asio::any_io_executor executor, Options options) {
  // The client has to be owned by a shared_ptr, because connect() calls shared_from_this().
  return std::make_shared<H2Client>(std::move(executor), options);
}

H2Client::~H2Client() { nghttp2_session_del(session_); }

Task<bool> H2Client::connect(std::uint16_t port) {
  auto [error] = co_await socket_.async_connect({asio::ip::address_v4::loopback(), port}, useTask);
  if (error) co_return false;
  socket_.set_option(asio::ip::tcp::no_delay(true));
  // The client is passed as a parameter and not captured: the coroutine's frame then holds its own
  // share, and the session cannot be freed while a loop runs.
  auto readLoop = [](std::shared_ptr<H2Client> client) -> Task<> { co_await client->reader(); };
  auto writeLoop = [](std::shared_ptr<H2Client> client) -> Task<> { co_await client->writer(); };
  spawnLogged(executor_, readLoop(shared_from_this()), "test client reader");
  spawnLogged(executor_, writeLoop(shared_from_this()), "test client writer");
  co_return true;
}

std::int32_t H2Client::submit(std::string method, std::string path, http::Headers fields, Upload* upload) {
  std::vector<std::pair<std::string, std::string>> all{
      {":method", method}, {":scheme", "https"}, {":authority", "example.qil"}, {":path", path}};
  for (const auto& field : fields) all.emplace_back(field.name, field.value);
  std::vector<nghttp2_nv> nv;
  // The entries of nv point into the strings of `all`, hence the loop by reference. nghttp2 copies
  // names and values on submit, so both vectors may go when this returns.
  for (auto& [name, value] : all) {
    nv.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                  name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = upload;
  provider.read_callback = readUpload;
  // With no provider the request's HEADERS frame ends the stream. An upload is kept by pointer and
  // read later, so the caller must keep it alive until the body has been sent.
  std::int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), upload ? &provider : nullptr, this);
  // Makes the entry right away, so that the stream can be looked up before any answer. A negative
  // id is an error and gets none.
  if (id > 0) streams[id];
  kick();
  return id;
}

void H2Client::reset(std::int32_t streamId, std::uint32_t code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, streamId, code);
  kick();
}

void H2Client::pingAck(const std::array<std::uint8_t, 8>& payload) {
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_ACK, payload.data());
  kick();
}

void H2Client::pauseReading(bool paused) {
  // The reader looks at this before each read, so a read that is already waiting still delivers
  // its bytes.
  paused_ = paused;
  if (!paused) readResumed_.notify();
}

void H2Client::close() {
  closed_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
  // Both loops may be asleep on these signals instead of on the socket; they have to wake up to
  // see closed_.
  outputReady_.notify();
  readResumed_.notify();
}

Task<bool> H2Client::until(std::function<bool()> done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(executor_);
  // The condition is tested before the deadline, so one that already holds gives true even with a
  // limit of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(1ms);
    co_await timer.async_wait(useTask);
  }
  co_return true;
}

Task<> H2Client::reader() {
  std::array<std::uint8_t, 16384> buffer;
  while (!closed_) {
    while (paused_ && !closed_) co_await readResumed_.wait();
    auto [error, n] = co_await socket_.async_read_some(asio::buffer(buffer), useTask);
    if (error) break;
    if (nghttp2_session_mem_recv(session_, buffer.data(), n) < 0) break;
    // Received frames can make the session queue answers of its own, such as a SETTINGS
    // acknowledgement or a window update, and the writer has to be woken for them.
    kick();
  }
  disconnected = true;
  disconnectedAt = std::chrono::steady_clock::now();
  close();
}

Task<> H2Client::writer() {
  while (!closed_) {
    const std::uint8_t* data = nullptr;
    // The bytes belong to the session and hold only until its next send call, so the write below
    // must finish before the loop comes round.
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) break;
    if (n == 0) {
      co_await outputReady_.wait();
      continue;
    }
    auto [error, written] = co_await asio::async_write(socket_, asio::buffer(data, static_cast<std::size_t>(n)), useTask);
    if (error) break;
  }
  close();
}

int H2Client::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
  auto& client = self(userData);
  auto& stream = client.streams[frame->hd.stream_id];
  // A HEADERS block after the final answer is the trailer block.
  client.headerBlockKind_[frame->hd.stream_id] = stream.status >= 200 ? 1 : 0;
  // The status is not known yet, so the block is first taken as informational. onHeader() removes
  // the entry again once it reads a final status.
  if (stream.status < 200) stream.informational.emplace_back();
  return 0;
}

int H2Client::onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                       const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* userData) {
  auto& client = self(userData);
  auto& stream = client.streams[frame->hd.stream_id];
  std::string n(reinterpret_cast<const char*>(name), nameLength);
  std::string v(reinterpret_cast<const char*>(value), valueLength);
  if (client.headerBlockKind_[frame->hd.stream_id] == 1) {
    stream.trailers.add(n, v);
    return 0;
  }
  if (n == ":status") {
    int status = 0;
    std::from_chars(v.data(), v.data() + v.size(), status);
    // The :status field comes before the ordinary ones, so the block's kind is settled before they
    // arrive. After a 103 and then a 200, one informational entry is left, and it keeps its own
    // :status field.
    if (status >= 200) {
      stream.status = status;
      stream.informational.pop_back();  // this block is the final answer, not an informational one
      return 0;
    }
  }
  if (stream.status >= 200) {
    stream.headers.add(n, v);
  } else {
    stream.informational.back().add(n, v);
  }
  return 0;
}

// Runs once a frame is complete, for HEADERS after their fields went through onHeader(). The parts
// needed are copied, as the frame is valid only during the call.
int H2Client::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
  auto& client = self(userData);
  ClientFrame seen;
  seen.type = frame->hd.type;
  seen.flags = frame->hd.flags;
  seen.streamId = frame->hd.stream_id;
  seen.length = frame->hd.length;
  seen.at = std::chrono::steady_clock::now();
  if (frame->hd.type == NGHTTP2_SETTINGS) {
    seen.settings.assign(frame->settings.iv, frame->settings.iv + frame->settings.niv);
  } else if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) {
    seen.windowIncrement = frame->window_update.window_size_increment;
  } else if (frame->hd.type == NGHTTP2_PING) {
    std::memcpy(seen.ping.data(), frame->ping.opaque_data, 8);
  } else if (frame->hd.type == NGHTTP2_RST_STREAM) {
    client.streams[frame->hd.stream_id].resetCode = frame->rst_stream.error_code;
  } else if (frame->hd.type == NGHTTP2_HEADERS) {
    auto& stream = client.streams[frame->hd.stream_id];
    // Looks at the final answer's block alone; trailers would otherwise overwrite the flag.
    if (client.headerBlockKind_[frame->hd.stream_id] == 0 && stream.status >= 200) {
      stream.headersEndedStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    }
  }
  client.frames.push_back(std::move(seen));
  return 0;
}

int H2Client::onDataChunk(nghttp2_session*, std::uint8_t, std::int32_t streamId, const std::uint8_t* data,
                          std::size_t length, void* userData) {
  self(userData).streams[streamId].body.append(reinterpret_cast<const char*>(data), length);
  return 0;
}

int H2Client::onStreamClose(nghttp2_session*, std::int32_t streamId, std::uint32_t errorCode, void* userData) {
  auto& stream = self(userData).streams[streamId];
  // The mark that waiting tests look for. closeCode is set however the stream ended, resetCode
  // only when the server sent RST_STREAM.
  stream.closed = true;
  stream.closeCode = errorCode;
  return 0;
}

ssize_t H2Client::readUpload(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* upload = static_cast<Upload*>(source->ptr);
  // With a buffer of 16384, an upload of 40000 bytes goes out as 16384, 16384 and 7232.
  std::size_t n = std::min(length, upload->size - upload->provided);
  for (std::size_t i = 0; i < n; ++i) buffer[i] = patternByte(upload->provided + i);
  upload->provided += n;
  // Set in the same call that gives the last byte. An upload of size 0 ends at its first call,
  // with no bytes.
  if (upload->provided == upload->size) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace quill::test
