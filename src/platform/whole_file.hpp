#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quill::platform {

// The file's first `limit` bytes (all of a small file), nothing when the file does not exist, or the platform's
// error naming the path ("open /x: permission denied", "read /x: is a directory"). The limit keeps a path such as
// /dev/zero from reading forever.
Result<std::optional<std::string>> readWholeFile(const std::filesystem::path& path, std::size_t limit);

// Creates the file at `path` holding `content`, owner read and write only (0600; on Windows an access list naming
// only the user, not inherited from the folder), unless a file of that name exists.
// Readers never see it partly written and an existing file is never replaced: the content goes to a temporary file
// in the same folder, is synced, and is then linked under the final name. False when the name was taken already.
Result<bool> createFileExclusively(const std::filesystem::path& path, std::string_view content);

// Replaces the file at `path` (or creates it, 0600) with `content` as one step: readers and a crash at any
// moment see either the old file or the whole new one, never an empty or partly written one.
Result<void> replaceFileAtomically(const std::filesystem::path& path, std::string_view content);

}  // namespace quill::platform
