#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace quill::platform {

// The per-user configuration folder: $XDG_CONFIG_HOME when it is set and absolute, else $HOME/.config.
Result<std::filesystem::path> userConfigFolder();

// Creates `folder` and its missing parents, owner only (0700); a folder that exists is left as it is.
Result<void> createFolders(const std::filesystem::path& folder);

// The program's settings folder (the configuration folder joined with "quillmere-tunnel"), created if missing.
Result<std::filesystem::path> prepareSettingsFolder();

}  // namespace quill::platform
