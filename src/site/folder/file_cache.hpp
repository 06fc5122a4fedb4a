#pragma once

#include "base/error.hpp"
#include "platform/confined_folder.hpp"
#include "platform/file_events.hpp"
#include "platform/open_file.hpp"

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quill::site {

// A file as its lookup found it, kept between requests: its information and its bytes, or the open file.
class CachedFile {
 public:
  CachedFile(const platform::FileInfo& info, std::optional<platform::OpenFile> file, std::vector<std::uint8_t> bytes)
      : info_(info), file_(std::move(file)), bytes_(std::move(bytes)) {}

  const platform::FileInfo& info() const noexcept { return info_; }
  bool keepsBytes() const noexcept { return !file_; }
  std::size_t keptBytes() const noexcept { return bytes_.size(); }
  // As OpenFile::readAt.
  Result<std::size_t> readAt(std::uint64_t offset, std::span<std::uint8_t> into) const;

 private:
  platform::FileInfo info_;
  std::optional<platform::OpenFile> file_;
  std::vector<std::uint8_t> bytes_;
};

// What an answer reads from: a file opened for it, or one the folder keeps.
class FileContent {
 public:
  explicit FileContent(platform::OpenFile file) : opened_(std::move(file)) {}
  explicit FileContent(std::shared_ptr<const CachedFile> kept) : kept_(std::move(kept)) {}

  Result<std::size_t> readAt(std::uint64_t offset, std::span<std::uint8_t> into) const {
    return kept_ ? kept_->readAt(offset, into) : opened_->readAt(offset, into);
  }

 private:
  std::optional<platform::OpenFile> opened_;
  std::shared_ptr<const CachedFile> kept_;
};

struct FileCacheLimits {
  std::size_t fileBytes = 64 * 1024;        // a file up to this size has its bytes kept, not its descriptor
  std::size_t bytes = 32 * 1024 * 1024;     // the kept bytes of all files together
  std::size_t descriptors = 1024;           // files kept open; also bounded by the process's limit
  std::size_t entries = 16 * 1024;
  std::size_t watches = 16 * 1024;          // also bounded by a share of what the user's programs may hold
};

// The folder's files by request name, each valid only while no change has been reported for it or for any
// folder its lookup passed through (those links led to included). The reports are read before the first
// lookup of each batch of requests (every lookup outside of one), so a change completed before a request was
// read is always seen: the cache answers as a lookup made anew would. Only regular files found are kept; names
// that fail or find a folder are looked up every time.
class FileCache {
 public:
  // Nothing where the platform does not report changes as they are made, or QIL_TUNNEL_FILE_CACHE is "off".
  static std::unique_ptr<FileCache> create(FileCacheLimits limits = {});
  explicit FileCache(platform::FileEvents events, FileCacheLimits limits);
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;
  ~FileCache();

  // The file kept for `name`, if it still is.
  std::shared_ptr<const CachedFile> find(std::string_view name);
  // Keeps the regular file `file` that the confined lookup of `name` below `root` has just opened (and found
  // to be `seen`), when the way to it can be watched: then `file` may be taken, and the file's information and
  // bytes are read anew after the watches were set, so that any change from then on is reported. Nothing
  // when it cannot be kept.
  std::shared_ptr<const CachedFile> keep(const platform::ConfinedFolder& root, std::string_view name,
                                         platform::OpenFile& file, const platform::FileInfo& seen);

  // How many files are kept now, and how many times one was taken in.
  std::size_t size() const noexcept { return byName_.size(); }
  std::uint64_t takenIn() const noexcept { return takenIn_; }

 private:
  enum Shelf { kBytes, kOpen };
  struct Entry {
    std::string name;
    std::shared_ptr<CachedFile> file;
    std::vector<int> watches;  // each once
    Shelf shelf;
  };
  using Entries = std::list<Entry>;

  void catchUp();
  void changed(const platform::FileEvent& event);
  void drop(Entries::iterator entry);
  void dropAll();
  void forget(const std::vector<int>& watches);
  bool makeRoom(Shelf shelf, std::size_t bytes);

  platform::FileEvents events_;
  FileCacheLimits limits_;
  std::uint64_t caughtUpIn_ = 0;  // the batch whose reports were read last
  // Most recently used first, one list for files whose bytes are kept and one for open files.
  Entries shelves_[2];
  std::unordered_map<std::string_view, Entries::iterator> byName_;  // the keys are the entries' own names
  struct Watch {
    std::unordered_set<Entry*> dependents;
    bool ended = false;
  };
  std::unordered_map<int, Watch> watches_;
  std::size_t bytes_ = 0;
  // Names whose way could not be watched, tried again only once something changed.
  std::unordered_set<std::string> unwatchable_;
  bool watchesRanOut_ = false;
  std::uint64_t takenIn_ = 0;
};

}  // namespace quill::site
