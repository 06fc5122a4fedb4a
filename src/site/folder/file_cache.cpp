#include "site/folder/file_cache.hpp"

#include "base/env.hpp"
#include "http/request_batch.hpp"
#include "platform/descriptor_limit.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace quill::site {
namespace {

bool turnedOff(std::string_view value) {
  return value.size() == 3 && std::tolower(static_cast<unsigned char>(value[0])) == 'o' &&
         std::tolower(static_cast<unsigned char>(value[1])) == 'f' &&
         std::tolower(static_cast<unsigned char>(value[2])) == 'f';
}

// Beyond this many, names found unwatchable are forgotten rather than remembered.
constexpr std::size_t kUnwatchableNames = 4096;

}  // namespace

Result<std::size_t> CachedFile::readAt(std::uint64_t offset, std::span<std::uint8_t> into) const {
  if (file_) return file_->readAt(offset, into);
  if (offset >= bytes_.size()) return std::size_t{0};
  const std::size_t count = std::min<std::uint64_t>(into.size(), bytes_.size() - offset);
  std::memcpy(into.data(), bytes_.data() + offset, count);
  return count;
}

std::unique_ptr<FileCache> FileCache::create(FileCacheLimits limits) {
  if (turnedOff(envOr("QIL_TUNNEL_FILE_CACHE", ""))) return nullptr;
  auto events = platform::FileEvents::open();
  if (!events) return nullptr;
  // Connections and the files of answers in flight need descriptors more than the cache does.
  limits.descriptors = std::min(limits.descriptors, platform::descriptorLimit() / 16);
  // The user's other programs (editors, file managers) need watches too; running out would fail them.
  if (const std::size_t userWatches = platform::FileEvents::userWatchLimit(); userWatches > 0) {
    limits.watches = std::min(limits.watches, userWatches / 4);
  }
  return std::make_unique<FileCache>(std::move(*events), limits);
}

FileCache::FileCache(platform::FileEvents events, FileCacheLimits limits)
    : events_(std::move(events)), limits_(limits) {}

FileCache::~FileCache() = default;

void FileCache::catchUp() {
  // Once per batch: its requests were all read before it began, so one reading serves them all.
  const std::uint64_t batch = http::RequestBatch::current();
  if (batch != 0 && batch == caughtUpIn_) return;
  caughtUpIn_ = batch;
  events_.drain([this](const platform::FileEvent& event) { changed(event); });
}

std::shared_ptr<const CachedFile> FileCache::find(std::string_view name) {
  catchUp();
  const auto found = byName_.find(name);
  if (found == byName_.end()) return nullptr;
  const auto entry = found->second;
  auto& shelf = shelves_[entry->shelf];
  if (entry != shelf.begin()) shelf.splice(shelf.begin(), shelf, entry);
  return entry->file;
}

void FileCache::changed(const platform::FileEvent& event) {
  unwatchable_.clear();
  if (event.watch < 0) {
    dropAll();
    return;
  }
  const auto found = watches_.find(event.watch);
  if (found == watches_.end()) return;
  // Gone from the system already: it is not to be released.
  if (event.ended) found->second.ended = true;
  // Dropping the last dependent forgets the watch, so the dependents are taken out first.
  const std::vector<Entry*> dependents(found->second.dependents.begin(), found->second.dependents.end());
  for (Entry* entry : dependents) drop(byName_.at(entry->name));
}

void FileCache::drop(Entries::iterator entry) {
  for (int watch : entry->watches) {
    const auto found = watches_.find(watch);
    if (found == watches_.end()) continue;
    found->second.dependents.erase(&*entry);
    if (!found->second.dependents.empty()) continue;
    if (!found->second.ended) events_.release(watch);
    watches_.erase(found);
    watchesRanOut_ = false;
  }
  bytes_ -= entry->file->keptBytes();
  byName_.erase(entry->name);
  shelves_[entry->shelf].erase(entry);
}

void FileCache::dropAll() {
  for (auto& shelf : shelves_) {
    while (!shelf.empty()) drop(shelf.begin());
  }
}

void FileCache::forget(const std::vector<int>& watches) {
  for (int watch : watches) {
    if (!watches_.contains(watch)) events_.release(watch);
  }
}

bool FileCache::makeRoom(Shelf shelf, std::size_t bytes) {
  if (bytes > limits_.bytes || (shelf == kOpen && limits_.descriptors == 0) || limits_.entries == 0 ||
      limits_.watches == 0) {
    return false;
  }
  for (;;) {
    // The least recently used file of the shelf that is short of room.
    Shelf from = shelf;
    if (bytes_ + bytes > limits_.bytes) {
      from = kBytes;
    } else if (shelf == kOpen && shelves_[kOpen].size() >= limits_.descriptors) {
      from = kOpen;
    } else if (byName_.size() >= limits_.entries || watches_.size() >= limits_.watches) {
      if (shelves_[shelf].empty()) from = shelf == kBytes ? kOpen : kBytes;
    } else {
      return true;
    }
    if (shelves_[from].empty()) return false;
    drop(std::prev(shelves_[from].end()));
  }
}

std::shared_ptr<const CachedFile> FileCache::keep(const platform::ConfinedFolder& root, std::string_view name,
                                                  platform::OpenFile& file, const platform::FileInfo& seen) {
  if (watchesRanOut_ || unwatchable_.contains(std::string(name))) return nullptr;
  if (const auto found = byName_.find(name); found != byName_.end()) drop(found->second);
  // Room is made before the watches are set: dropping a file may release a watch that this one shares.
  const bool small = seen.size <= limits_.fileBytes;
  const Shelf shelf = small ? kBytes : kOpen;
  if (!makeRoom(shelf, small ? static_cast<std::size_t>(seen.size) : 0)) return nullptr;

  std::vector<int> watches;
  const auto outcome = events_.watchLookup(root.nativeHandle(), name, file.nativeHandle(), watches);
  std::sort(watches.begin(), watches.end());
  watches.erase(std::unique(watches.begin(), watches.end()), watches.end());
  if (outcome != platform::WatchOutcome::watched) {
    forget(watches);
    if (outcome == platform::WatchOutcome::exhausted) watchesRanOut_ = true;
    if (unwatchable_.size() >= kUnwatchableNames) unwatchable_.clear();
    unwatchable_.emplace(name);
    return nullptr;
  }

  // Read only now that the file is watched: a change made after this is reported.
  const auto info = file.info();
  std::shared_ptr<CachedFile> cached;
  if (info && info->isRegular && (info->size <= limits_.fileBytes) == small) {
    if (!small) {
      cached = std::make_shared<CachedFile>(*info, std::move(file), std::vector<std::uint8_t>());
    } else if (bytes_ + info->size <= limits_.bytes) {
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info->size));
      const auto got = file.readAt(0, bytes);
      // A file cut short since its size was read: a change is reported, and it is not kept meanwhile.
      if (got && *got == bytes.size()) cached = std::make_shared<CachedFile>(*info, std::nullopt, std::move(bytes));
    }
  }
  if (!cached) {
    forget(watches);
    return nullptr;
  }

  auto& entries = shelves_[shelf];
  entries.push_front(Entry{std::string(name), cached, std::move(watches), shelf});
  const auto entry = entries.begin();
  byName_.emplace(entry->name, entry);
  for (int watch : entry->watches) watches_[watch].dependents.insert(&*entry);
  bytes_ += cached->keptBytes();
  ++takenIn_;
  return cached;
}

}  // namespace quill::site
