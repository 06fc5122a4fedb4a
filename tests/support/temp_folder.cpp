/*
 * Creates a randomly named folder, trying up to 100 names, and deletes the whole tree in the
 * destructor.
 */
#include "support/temp_folder.hpp"

#include <fstream>
#include <random>
#include <stdexcept>

namespace quill::test {

TempFolder::TempFolder() {
  // Each thread seeds its own generator once, so successive folders draw different numbers without
  // locking.
  static thread_local std::mt19937_64 random(std::random_device{}());
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("quill-test-" + std::to_string(random() % 1000000000000ULL));
    // create_directory makes only a new folder: a name taken by another test is tried again.
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error) && !error) {
      std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, error);
      path_ = std::move(candidate);
      return;
    }
  }
  throw std::runtime_error("no temporary folder could be made");
}

TempFolder::~TempFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempFolder::write(const std::string& relative, const std::string& content) const {
  auto file = path_ / relative;
  // An ofstream creates no folders, so "a/b.txt" needs "a" first. The temporary stream closes at
  // the end of its statement, before the path is returned.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

}  // namespace quill::test
