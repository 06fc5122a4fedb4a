// checkZone on a signed 8 MiB list of about 100,000 names, timed beside Boost.JSON's bare parse of the same
// bytes, with the heap's peak while it runs. Goal: at most twice the parse time, a peak under four bodies.

#include "base/base64.hpp"
#include "base/ed25519.hpp"
#include "zone/fetch_zone.hpp"

#include <boost/json.hpp>
#include <openssl/crypto.h>

#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

namespace {

// Every heap byte in use, C++ and OpenSSL alike, and the highest mark since the last reset.
std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

// Adds what malloc really reserved, not what was asked for, because uncounted can read only that
// figure back from a block and the two must cancel. A failed compare_exchange_weak reloads peak,
// so the loop stops as soon as another thread has stored a mark at least as high.
void counted(void* block) {
  if (block == nullptr) return;
  const std::size_t now = liveBytes += malloc_usable_size(block);
  std::size_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}

void uncounted(void* block) {
  if (block != nullptr) liveBytes -= malloc_usable_size(block);
}

void* countedMalloc(std::size_t size) {
  // malloc(0) may return null, which operator new would take for exhaustion and answer with
  // bad_alloc.
  void* block = std::malloc(size == 0 ? 1 : size);
  counted(block);
  return block;
}

void countedFree(void* block) {
  // The size has to be read while the block is still allocated, so this precedes free.
  uncounted(block);
  std::free(block);
}

void* opensslMalloc(std::size_t size, const char*, int) { return countedMalloc(size); }
void* opensslRealloc(void* block, std::size_t size, const char*, int) {
  // Subtracted first because realloc may release the old block. If realloc fails, the old block is
  // still allocated and is counted again at its unchanged size.
  uncounted(block);
  void* moved = std::realloc(block, size);
  counted(moved != nullptr ? moved : block);
  return moved;
}
void opensslFree(void* block, const char*, int) { countedFree(block); }

}  // namespace

void* operator new(std::size_t size) {
  if (void* block = countedMalloc(size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { countedFree(block); }
void operator delete[](void* block) noexcept { countedFree(block); }
void operator delete(void* block, std::size_t) noexcept { countedFree(block); }
void operator delete[](void* block, std::size_t) noexcept { countedFree(block); }

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBodySize = 8 * 1024 * 1024;

// A list like the network's: a few gateways and keys, then one name entry per domain, padded to 8 MiB.
std::string makeList() {
  std::string body = R"({"gateways":[)";
  for (int i = 0; i < 8; ++i) body += (i ? ",\"gw" : "\"gw") + std::to_string(i) + ".quillmere.net\"";
  body += R"(],"qwin":[)";
  for (int i = 0; i < 8; ++i) {
    std::array<std::uint8_t, 32> key{};
    key.fill(static_cast<std::uint8_t>(i));
    body += (i ? ",\"" : "\"") + quill::encodeBase64(key) + "\"";
  }
  body += R"(],"names":{)";
  std::array<std::uint8_t, 32> tunnel{};
  char domain[32];
  // Has no bound of its own: the size check below ends it.
  for (unsigned i = 0;; ++i) {
    // The product wraps at 32 bits and each byte is an eight-bit window on it. For i = 1 it is
    // 0x9E3779B1, so byte 0 is 0xB1, byte 8 is 0x79, and byte 24 starts over with 0xB1.
    for (std::size_t b = 0; b < tunnel.size(); ++b) tunnel[b] = static_cast<std::uint8_t>(i * 2654435761u >> (b % 24));
    std::snprintf(domain, sizeof domain, "n%u.qil", i);
    // Two entries in three are hosted. The one for n50000.qil takes 85 bytes with its comma, which
    // is how 8 MiB comes to hold close to 100,000 names.
    std::string entry = std::string(i ? ",\"" : "\"") + domain + R"(":{"hosted":)" + (i % 3 ? "true" : "false") +
                        R"(,"tunnel":")" + quill::encodeBase64(tunnel) + "\"}";
    // The 2 keeps room for the closing braces, so the resize below can only pad and never cuts the
    // document.
    if (body.size() + entry.size() + 2 > kBodySize) break;
    body += entry;
  }
  body += "}}";
  // JSON allows trailing spaces, so the padded text still parses.
  body.resize(kBodySize, ' ');
  return body;
}

// Needs at least one run, since an empty vector has no middle element. An even count takes the
// upper of the two middle times: the third smallest of 4.
template <class Work>
double medianMilliseconds(int runs, Work&& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // OpenSSL refuses new memory functions once it has allocated anything, so this comes before the
  // key and signature work.
  CRYPTO_set_mem_functions(opensslMalloc, opensslRealloc, opensslFree);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;

  const std::string body = makeList();
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  const auto signer = quill::ed25519FromSeed(seed).value();
  quill::zone::ZoneSettings settings;
  // The signer's key is the first of the three, hence the "key index 0" printed at the end.
  settings.listKeys = quill::encodeBase64(signer.publicKey()) + ",AAAA,AAAA";
  // The signature covers the padding too, so body must stay as it is from here on.
  const std::string header = "ed25519=" + quill::encodeBase64(quill::ed25519Sign(signer, quill::asBytes(body)));
  // A writable array, because mkdtemp replaces the X's in place.
  char folderName[] = "/tmp/quill-bench-zone-XXXXXX";
  if (::mkdtemp(folderName) == nullptr) return 1;
  const std::filesystem::path folder = folderName;

  std::size_t names = 0;
  const std::size_t before = liveBytes.load();
  // Drops the higher mark that building the list may have left. The body is already part of the
  // baseline, so the peak measured below is what checkZone adds to it.
  peakBytes = before;
  {
    auto zone = quill::zone::checkZone(quill::asBytes(body), header, folder, settings);
    if (!zone) {
      std::fprintf(stderr, "checkZone failed: %s\n", zone.error().message().c_str());
      return 1;
    }
    names = zone->Names.size();
  }
  const std::size_t peakOverBase = peakBytes.load() - before;

  double check = 0, parse = 0, parseMonotonic = 0;
  // Interleaved, so that both see the same machine load.
  for (int round = 0; round < 3; ++round) {
    check += medianMilliseconds(runs, [&] {
      auto zone = quill::zone::checkZone(quill::asBytes(body), header, folder, settings);
      // A check that failed early would pass for a fast one.
      if (!zone) std::abort();
    });
    // The value is destroyed inside the lambda, so freeing the tree is timed too, as it is for the
    // zone above.
    parse += medianMilliseconds(runs, [&] { boost::json::value value = boost::json::parse(body); });
    parseMonotonic += medianMilliseconds(runs, [&] {
      // Declared before the value that lives in it, so that it is destroyed after it.
      boost::json::monotonic_resource arena;
      boost::json::value value = boost::json::parse(body, &arena);
    });
  }
  check /= 3;
  parse /= 3;
  parseMonotonic /= 3;
  std::filesystem::remove_all(folder);

  const double ratio = check / parse;
  // The body itself counts as one: a peak of 16 MiB beyond the 8 MiB body gives 3.0, and 24 MiB
  // gives 4.0, which misses the goal.
  const double memory = static_cast<double>(body.size() + peakOverBase) / static_cast<double>(body.size());
  std::printf("list: %zu bytes, %zu names, signed by key index 0\n", body.size(), names);
  std::printf("checkZone (verify + decode): %.2f ms (median of %d, 3 rounds)\n", check, runs);
  std::printf("boost::json::parse: %.2f ms; with a monotonic_resource: %.2f ms\n", parse, parseMonotonic);
  std::printf("heap peak during checkZone: %.1f MiB beyond the %.1f MiB body\n", peakOverBase / 1048576.0,
              body.size() / 1048576.0);
  std::printf("ratio to bare parse %.2f, peak memory over body %.2f\n", ratio, memory);
  // The exit status carries the verdict, so a script can run this as a check. The ratio is to the
  // plain parse, not the monotonic one.
  return ratio <= 2.0 && memory < 4.0 ? 0 : 1;
}
