// Removing the fields an answer names in "Connection", for answers that name 1,000 to 64,000 of them (each
// also sent, beside as many fields that stay). Goal: the time grows with the count, not with its square: each
// doubling about doubles it (a ratio near 2, where a pass per name gives 4).

#include "site/proxy/headers.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace quill;
using Clock = std::chrono::steady_clock;

http::Headers answerNaming(int count) {
  http::Headers headers;
  std::string list;
  for (int i = 0; i < count; ++i) {
    const auto name = "X-Named-" + std::to_string(i);
    list += (i ? ", " : "") + name;
    headers.add(name, "1");
    headers.add("X-Kept-" + std::to_string(i), "1");
  }
  headers.add("Connection", std::move(list));
  return headers;
}

// The median of `runs` removals, in milliseconds.
double removalMs(int count, int runs) {
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    auto headers = answerNaming(count);
    const auto start = Clock::now();
    site::removeHopByHopHeaders(headers);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (headers.size() != static_cast<std::size_t>(count)) {
      std::fprintf(stderr, "hop-by-hop: %zu fields left of %d\n", headers.size(), 2 * count + 1);
      std::exit(1);
    }
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  double previous = 0;
  for (int count = 1000; count <= 64000; count *= 2) {
    const double ms = removalMs(count, runs);
    if (previous > 0) {
      std::printf("%6d names: %9.2f ms (x%.1f)\n", count, ms, ms / previous);
    } else {
      std::printf("%6d names: %9.2f ms\n", count, ms);
    }
    previous = ms;
  }
}
