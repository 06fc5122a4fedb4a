#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/open_file.hpp"

namespace quill::platform {

// Opens `relative` below the folder `folder` with `flags`, one name at a time, for kernels (and seccomp
// profiles) without openat2: ".." never climbs above `folder`, absolute and escaping symbolic links are
// refused, and the kernel itself never follows a link. ConfinedFolder uses it when openat2 answers ENOSYS;
// tests call it directly so that it is checked on every kernel.
Result<OpenFile> openBeneathByWalking(int folder, std::string_view relative, int flags);

// The target of the link `name` in `folder` (the link itself when `name` is empty and `folder` was opened with
// O_PATH|O_NOFOLLOW), however long; false with errno set when it cannot be read.
bool readLinkAt(int folder, const char* name, std::string& target);

}  // namespace quill::platform
