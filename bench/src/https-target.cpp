// https-target URL REQUESTS CONCURRENCY
//
// GETs through the reverse proxy's transport to a local https server, CONCURRENCY at a time until REQUESTS
// have been answered, and prints the CPU time the loop thread (the program's only thread) and the whole
// process spent per request. bench/https-target runs it against nginx, which closes every connection after
// its answer, so each request costs one new TLS connection. Answers that fail are counted, not retried: a
// certificate that fails costs CPU too. One request before the timed ones leaves out what happens once.

#include "base/asio.hpp"
#include "base/spawn.hpp"
#include "site/proxy/target_url.hpp"
#include "site/proxy/transport.hpp"

#include <sys/resource.h>
#include <time.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace quill;
using Clock = std::chrono::steady_clock;

double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double processSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Tally {
  long answered = 0;
  long failed = 0;
  std::string firstFailure;
};

// One GET, its body read to the end; a failure is counted.
Task<> fetchOnce(site::ProxyTransport& transport, const site::OutgoingRequest& request, Tally& tally) {
  auto exchange = transport.start(request, {});
  if (!exchange) {
    ++tally.failed;
    if (tally.firstFailure.empty()) tally.firstFailure = exchange.error().message();
    co_return;
  }
  auto head = co_await (*exchange)->readHead();
  if (!head || head->status != 200) {
    ++tally.failed;
    if (tally.firstFailure.empty()) tally.firstFailure = head ? "status " + std::to_string(head->status) : head.error().message();
    co_return;
  }
  for (;;) {
    auto piece = co_await (*exchange)->readBody(32 * 1024);
    if (!piece) {
      ++tally.failed;
      if (tally.firstFailure.empty()) tally.firstFailure = piece.error().message();
      co_return;
    }
    if (piece->empty()) break;
  }
  ++tally.answered;
}

// Keeps one request going until `left` runs out.
Task<> lane(site::ProxyTransport& transport, const site::OutgoingRequest& request, long& left, Tally& tally) {
  while (left > 0) {
    --left;
    co_await fetchOnce(transport, request, tally);
  }
}

long number(const char* text) {
  long value = 0;
  const std::string_view view(text);
  auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  return error == std::errc() && end == view.data() + view.size() ? value : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || number(argv[2]) < 1 || number(argv[3]) < 1) {
    std::fprintf(stderr, "usage: https-target URL REQUESTS CONCURRENCY\n");
    return 2;
  }
  auto target = site::parseTargetUrl(argv[1]);
  if (!target) {
    std::fprintf(stderr, "https-target: %s\n", target.error().message().c_str());
    return 2;
  }
  const long requests = number(argv[2]);
  const long concurrency = number(argv[3]);

  asio::io_context io;
  auto transport = site::makeProxyTransport(io.get_executor(), *target, {}, std::nullopt);
  site::OutgoingRequest request;
  request.method = "GET";
  request.url = target->scheme + "://" + target->escapedHost() + "/";
  request.target = "/";
  request.host = target->host;

  Tally warmUp;
  spawnLogged(io, fetchOnce(*transport, request, warmUp), "warm-up");
  io.run();
  io.restart();

  Tally tally;
  long left = requests;
  const double threadBefore = threadSeconds();
  const double processBefore = processSeconds();
  const auto wallBefore = Clock::now();
  for (long i = 0; i < concurrency; ++i) spawnLogged(io, lane(*transport, request, left, tally), "lane");
  io.run();
  const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
  const double thread = threadSeconds() - threadBefore;
  const double process = processSeconds() - processBefore;

  std::printf("%ld requests, %ld at a time: %ld answered, %ld failed%s%s\n", requests, concurrency, tally.answered,
              tally.failed, tally.failed ? "; first: " : "", tally.firstFailure.c_str());
  std::printf("  loop thread CPU %.3f ms per request (%.3f s in all); process %.3f ms; wall %.3f s\n",
              thread * 1e3 / static_cast<double>(requests), thread, process * 1e3 / static_cast<double>(requests),
              wall);
  return 0;
}
