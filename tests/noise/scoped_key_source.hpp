#pragma once

#include "noise/ephemeral_key_source.hpp"

#include <utility>

namespace quill::noise::test {

// Replaces ephemeralKeySource for one test and puts the previous one back, whatever the test's outcome.
class ScopedKeySource {
 public:
  explicit ScopedKeySource(EphemeralKeySource replacement)
      : saved_(std::exchange(ephemeralKeySource(), std::move(replacement))) {}
  ScopedKeySource(const ScopedKeySource&) = delete;
  ScopedKeySource& operator=(const ScopedKeySource&) = delete;
  ~ScopedKeySource() { ephemeralKeySource() = std::move(saved_); }

 private:
  EphemeralKeySource saved_;
};

}  // namespace quill::noise::test
