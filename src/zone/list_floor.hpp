#pragma once

#include <cstdint>
#include <filesystem>

namespace quill::zone {

// The lowest list-signing key index still accepted, kept in `zone.floor` in the settings folder so that a list
// signed by a retired key is never accepted again once a later key's list was.

// The stored value: 0 when the file is missing, unreadable or holds no decimal number; clamped to 64 bits.
std::int64_t readListFloor(const std::filesystem::path& settingsFolder);

// Replaces the file whole (owner-only), so a crash or a full disk never leaves it empty or half written.
// False when it could not be written; callers go on regardless.
bool writeListFloor(const std::filesystem::path& settingsFolder, std::int64_t floor);

}  // namespace quill::zone
