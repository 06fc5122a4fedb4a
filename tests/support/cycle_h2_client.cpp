/*
 * Runs an nghttp2 client session in memory and carries its bytes over QWIN records. Each round
 * first sends what the session has queued, then reads one record and feeds it in; the callbacks
 * fire during that feeding and write status, body and completion into the caller's outcome through
 * ClientState. Replies that nghttp2 queues while it reads, such as SETTINGS and PING
 * acknowledgements, leave at the start of the next round.
 */
#include "support/cycle_h2_client.hpp"

#include "qwin/wire.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace quill::test {
namespace {

struct ClientState {
  GatewayRequestOutcome* outcome;
  // Stays -1 when no request is sent; no frame carries that id, so the callbacks then record
  // nothing.
  std::int32_t streamId = -1;
};

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
             const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* user) {
  auto& state = *static_cast<ClientState*>(user);
  if (frame->hd.stream_id != state.streamId) return 0;
  if (std::string_view(reinterpret_cast<const char*>(name), nameLength) == ":status") {
    // An interim 1xx answer is overwritten by the final one: 103, then 200, leaves 200.
    state.outcome->status = std::stoi(std::string(reinterpret_cast<const char*>(value), valueLength));
  }
  return 0;
}

int onDataChunk(nghttp2_session*, std::uint8_t, std::int32_t streamId, const std::uint8_t* data, std::size_t length,
                void* user) {
  auto& state = *static_cast<ClientState*>(user);
  if (streamId == state.streamId) state.outcome->body.append(reinterpret_cast<const char*>(data), length);
  return 0;
}

int onStreamClose(nghttp2_session*, std::int32_t streamId, std::uint32_t, void* user) {
  auto& state = *static_cast<ClientState*>(user);
  if (streamId == state.streamId) state.outcome->complete = true;
  return 0;
}

// nghttp2's fields are non-const pointers, but with this flag it copies name and value when the
// request is submitted.
nghttp2_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

struct SessionDeleter {
  void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};

// Sends whatever the session has queued, cut into records, with one flush.
Task<bool> sendPending(nghttp2_session* session, qwin::Records& records) {
  Bytes out;
  for (;;) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session, &data);
    if (n < 0) co_return false;
    if (n == 0) break;
    // The session may reuse data on the next call, so the bytes are copied out now.
    out.insert(out.end(), data, data + n);
  }
  if (out.empty()) co_return true;
  // For 2.5 times kMaxPlaintext this writes three records, the last one half full.
  for (std::size_t at = 0; at < out.size(); at += qwin::kMaxPlaintext) {
    const auto piece = ByteView(out).subspan(at, std::min(qwin::kMaxPlaintext, out.size() - at));
    if (!co_await records.write(piece)) co_return false;
  }
  co_return static_cast<bool>(co_await records.flush());
}

}  // namespace

Task<> runGatewayHttp2Client(qwin::Records& records, std::string authority, GatewayRequestOutcome& outcome) {
  // Declared before session, so it outlives the session that holds its address.
  ClientState state{&outcome};
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
  nghttp2_session* raw = nullptr;
  nghttp2_session_client_new(&raw, callbacks, &state);
  nghttp2_session_callbacks_del(callbacks);
  const std::unique_ptr<nghttp2_session, SessionDeleter> session(raw);

  nghttp2_submit_settings(session.get(), NGHTTP2_FLAG_NONE, nullptr, 0);
  if (!authority.empty()) {
    const nghttp2_nv request[] = {header(":method", "GET"), header(":scheme", "https"),
                                  header(":authority", authority), header(":path", "/")};
    // With no body provider the request ends with its headers. The id returned here is what the
    // callbacks compare with.
    state.streamId = nghttp2_submit_request(session.get(), nullptr, request, std::size(request), nullptr, nullptr);
  }
  for (;;) {
    const bool sent = co_await sendPending(session.get(), records);
    if (!sent) break;
    auto record = co_await records.read(std::chrono::seconds(30));
    if (!record) break;
    if (nghttp2_session_mem_recv(session.get(), record->data(), record->size()) < 0) break;
  }
}

}  // namespace quill::test
