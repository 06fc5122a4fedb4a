// The HTTP/2 client side of bench/answer-limits: opens one connection to a proxy on loopback, sends --streams GET
// requests at once and then either reads every answer (--mode read) or reads nothing at all, as a gateway that
// has stopped reading (--mode stall). A reading client sends --waves such sets, each once the last has ended.
// Meanwhile it samples the resident set of the proxy's process (--pid, with
// its child processes) every 20 ms for --seconds, and prints what the streams got and how the resident set grew.
//
// answer-limits --port N --pid PID [--streams 250] [--mode read|stall] [--waves 1] [--seconds 5]

#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Stream {
  int informational = 0;
  int status = 0;
  bool closed = false;
  std::uint32_t closeCode = 0;
  double closedAfter = 0;  // seconds after the requests went out
};

struct Client {
  int socket = -1;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, Stream> streams;
  Clock::time_point start;
};

// Resident set of `pid` and of its children (nghttpx serves in a worker below its master), in KiB.
long residentKiB(int pid) {
  long total = 0;
  std::vector<int> pids{pid};
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (int child; children >> child;) pids.push_back(child);
  for (int each : pids) {
    std::ifstream status("/proc/" + std::to_string(each) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) total += std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return total;
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
             const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* user) {
  auto& client = *static_cast<Client*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (std::string_view(reinterpret_cast<const char*>(name), nameLength) != ":status") return 0;
  const int status = std::atoi(std::string(reinterpret_cast<const char*>(value), valueLength).c_str());
  auto& stream = client.streams[frame->hd.stream_id];
  if (status < 200) {
    ++stream.informational;
  } else {
    stream.status = status;
  }
  return 0;
}

int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
  auto& client = *static_cast<Client*>(user);
  auto& stream = client.streams[id];
  stream.closed = true;
  stream.closeCode = code;
  stream.closedAfter = std::chrono::duration<double>(Clock::now() - client.start).count();
  return 0;
}

ssize_t onSend(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user) {
  auto& client = *static_cast<Client*>(user);
  ssize_t sent = ::send(client.socket, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0) return errno == EAGAIN ? NGHTTP2_ERR_WOULDBLOCK : NGHTTP2_ERR_CALLBACK_FAILURE;
  return sent;
}

bool allClosed(const Client& client) {
  return std::all_of(client.streams.begin(), client.streams.end(), [](const auto& s) { return s.second.closed; });
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int pid = 0;
  int streams = 250;
  int waves = 1;
  double seconds = 5;
  std::string mode = "read";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view option = argv[i];
    if (option == "--port") port = std::atoi(argv[i + 1]);
    else if (option == "--pid") pid = std::atoi(argv[i + 1]);
    else if (option == "--streams") streams = std::atoi(argv[i + 1]);
    else if (option == "--waves") waves = std::atoi(argv[i + 1]);
    else if (option == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (option == "--mode") mode = argv[i + 1];
  }
  if (port == 0 || pid == 0 || (mode != "read" && mode != "stall")) {
    std::fprintf(stderr, "usage: answer-limits --port N --pid PID [--streams N] [--mode read|stall] [--seconds S]\n");
    return 2;
  }
  const bool reads = mode == "read";

  Client client;
  client.socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!reads) {
    // A gateway that reads nothing: the kernel's receive buffer fills at once, and the rest waits in the proxy.
    int small = 4096;
    ::setsockopt(client.socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  int one = 1;
  ::setsockopt(client.socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client.socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("answer-limits: connect");
    return 1;
  }

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_send_callback(callbacks, onSend);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
  nghttp2_option* options = nullptr;
  nghttp2_option_new(&options);
  // A client that reads nothing never sees the server's SETTINGS: without this it would keep to 100 streams.
  nghttp2_option_set_peer_max_concurrent_streams(options, 1000);
  nghttp2_session_client_new2(&client.session, callbacks, &client, options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
  nghttp2_submit_settings(client.session, NGHTTP2_FLAG_NONE, settings, 2);

  const std::string authority = "127.0.0.1:" + std::to_string(port);
  auto nv = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  const nghttp2_nv request[] = {nv(":method", "GET"), nv(":scheme", "http"), nv(":authority", authority),
                                nv(":path", "/"), nv("te", "trailers")};

  const long before = residentKiB(pid);
  long peak = before;
  client.start = Clock::now();
  auto sendWave = [&] {
    for (int i = 0; i < streams; ++i) {
      const std::int32_t id = nghttp2_submit_request(client.session, nullptr, request, 5, nullptr, nullptr);
      client.streams[id];
    }
  };
  sendWave();
  int wavesSent = 1;
  const auto deadline = client.start + std::chrono::duration<double>(seconds);
  auto nextSample = Clock::now();
  std::vector<std::uint8_t> buffer(64 * 1024);
  bool connected = true;
  while (Clock::now() < deadline) {
    // Requests and, while reading, the window updates go out whatever the mode.
    if (connected && nghttp2_session_send(client.session) != 0) connected = false;
    if (reads && wavesSent < waves && allClosed(client)) {
      sendWave();
      ++wavesSent;
    }
    if (Clock::now() >= nextSample) {
      peak = std::max(peak, residentKiB(pid));
      nextSample += std::chrono::milliseconds(20);
    }
    pollfd ready{client.socket, static_cast<short>(reads ? POLLIN : 0), 0};
    ::poll(&ready, 1, 5);
    if (!reads || !connected || !(ready.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t received = ::recv(client.socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (received <= 0) {
      connected = received < 0 && errno == EAGAIN;
      continue;
    }
    if (nghttp2_session_mem_recv(client.session, buffer.data(), static_cast<std::size_t>(received)) < 0) {
      connected = false;
    }
  }
  const long after = residentKiB(pid);

  std::map<int, int> statuses;
  int resets = 0, open = 0, informational = 0;
  double lastClosed = 0;
  for (const auto& [id, stream] : client.streams) {
    informational += stream.informational;
    if (!stream.closed) {
      ++open;
      continue;
    }
    lastClosed = std::max(lastClosed, stream.closedAfter);
    if (stream.closeCode != NGHTTP2_NO_ERROR) ++resets;
    else ++statuses[stream.status];
  }
  std::string got;
  for (const auto& [status, count] : statuses) got += " " + std::to_string(count) + "x" + std::to_string(status);
  if (resets > 0) got += " " + std::to_string(resets) + "xreset";
  if (open > 0) got += " " + std::to_string(open) + "xopen";
  std::printf("%d x %d streams:%s; 1xx received %d; last closed after %.3f s; RSS %.1f -> peak %.1f, end %.1f MiB\n",
              wavesSent, streams, got.c_str(), informational, lastClosed, before / 1024.0, peak / 1024.0,
              after / 1024.0);
  nghttp2_session_del(client.session);
  ::close(client.socket);
  return 0;
}
