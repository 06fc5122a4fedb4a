#include "platform/settings_folder.hpp"

namespace quill::platform {

Result<std::filesystem::path> prepareSettingsFolder() {
  auto base = userConfigFolder();
  if (!base) return base.error();
  auto folder = *base / "quillmere-tunnel";
  if (auto made = createFolders(folder); !made) return made.error();
  // A path converts to text and so to an Error too; name the value side explicitly.
  return Result<std::filesystem::path>(boost::system::in_place_value, std::move(folder));
}

}  // namespace quill::platform
