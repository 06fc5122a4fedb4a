#pragma once

#include <filesystem>
#include <string>

#include "base/ed25519.hpp"
#include "base/error.hpp"

namespace quill::app {

// The site key stored at `path`, or a new one written there when the file does not exist. The file holds the
// 32-byte seed in standard base64 and a line feed, owner read and write only. An existing file is never replaced:
// when two starts race to create it, both end up with the key of the one that created it first.
Result<Ed25519Key> loadKey(const std::filesystem::path& path);

// The key text: the public half in standard base64, as the banner shows it and the domain list names it.
std::string keyText(const Ed25519Key& key);

}  // namespace quill::app
