/*
 * Wraps data in gzip framing without compressing it: a fixed header, stored blocks, then the
 * checksum and length.
 */
#include "support/zone_gzip.hpp"

#include <algorithm>
#include <cstdint>

namespace quill::test {
namespace {

std::uint32_t crc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    crc ^= byte;
    // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the polynomial
    // is applied only when that bit is set.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void putLittleEndian(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

std::string gzipStored(std::string_view data) {
  // Header: magic, deflate, no flags, no time, no extra flags, unknown system.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::size_t at = 0;
  // The body runs at least once, so empty data still gets its one final block.
  do {
    // A stored block's length has 16 bits: 70000 bytes become blocks of 65535 and 4465.
    const std::size_t length = std::min<std::size_t>(data.size() - at, 0xFFFF);
    const bool last = at + length == data.size();
    out += static_cast<char>(last ? 1 : 0);  // BFINAL, BTYPE 00 (stored), padded to the byte
    putLittleEndian(out, static_cast<std::uint32_t>(length), 2);
    // The format repeats the length with its bits inverted: 5 is followed by 0xFFFA.
    putLittleEndian(out, static_cast<std::uint32_t>(~length & 0xFFFF), 2);
    out.append(data.substr(at, length));
    at += length;
  } while (at < data.size());
  putLittleEndian(out, crc32(data), 4);
  putLittleEndian(out, static_cast<std::uint32_t>(data.size()), 4);
  return out;
}

}  // namespace quill::test
