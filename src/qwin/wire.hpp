#pragma once

// Wire constants and time limits of the gateway protocol, in one place.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quill::qwin {

using namespace std::chrono_literals;

inline constexpr std::size_t kMaxRecord = 65535;         // sealed bytes after the length field
inline constexpr std::size_t kMaxPlaintext = 65535 - 16;  // 65519
inline constexpr std::size_t kReaderBuffer = 4096;
inline constexpr std::size_t kWriterBuffer = 32768;
inline constexpr std::size_t kPreambleSize = 63;
inline constexpr std::uint8_t kVersion = 0x01;

inline constexpr std::uint8_t kHead = 0x01;
inline constexpr std::uint8_t kEnd = 0x03;
inline constexpr std::uint8_t kRefuse = 0x04;

// Every limit is a parameter so that tests run them in milliseconds.
struct Limits {
  std::chrono::steady_clock::duration connect = 10s;
  std::chrono::steady_clock::duration handshake = 15s;
  std::chrono::steady_clock::duration write = 60s;
  std::chrono::steady_clock::duration answer = 30s;        // each record of a control answer
  std::chrono::steady_clock::duration streamRead = 600s;   // each record a stream connection waits for
};

}  // namespace quill::qwin
