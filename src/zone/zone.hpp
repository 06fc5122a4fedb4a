#pragma once

#include "base/bytes.hpp"
#include "base/error.hpp"

#include <map>
#include <string>
#include <vector>

namespace quill::zone {

struct NameEntry {
  bool Hosted = false;
  std::string Tunnel;
  friend bool operator==(const NameEntry&, const NameEntry&) = default;
};

// The decoded domain list.
struct Zone {
  std::vector<std::string> Gateways;
  std::vector<std::string> QWIN;
  std::map<std::string, NameEntry> Names;
  friend bool operator==(const Zone&, const Zone&) = default;
};

// Decodes a list body; the JSON reader's error on a wrong type, a malformed document or trailing bytes.
Result<Zone> decodeZone(ByteView body);

}  // namespace quill::zone
