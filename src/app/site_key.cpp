#include "app/site_key.hpp"

#include <openssl/crypto.h>

#include <cerrno>
#include <optional>

#include "base/base64.hpp"
#include "platform/path_error.hpp"
#include "platform/text_path.hpp"
#include "platform/whole_file.hpp"

namespace quill::app {
namespace {

// Far above the 45 bytes of a key file, and small enough that a path like /dev/zero cannot exhaust memory.
constexpr std::size_t kKeyFileLimit = 4096;

// Clears a secret's bytes when it goes out of scope, on every path.
template <class Secret>
class Wiped {
 public:
  explicit Wiped(Secret& secret) : secret_(secret) {}
  ~Wiped() { OPENSSL_cleanse(secret_.data(), secret_.size()); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  Secret& secret_;
};

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The key stored in the file, nothing when there is no file, or the error. The file is never changed.
Result<std::optional<Ed25519Key>> readKey(const std::filesystem::path& path) {
  auto read = platform::readWholeFile(path, kKeyFileLimit);
  if (!read) return read.error();
  if (!*read) return std::optional<Ed25519Key>();
  Wiped wipeContent(**read);
  const Error notAKey(platform::pathText(path) + " isn't a Quillmere Tunnel key");
  auto seed = decodeBase64(trimmed(**read));
  if (!seed) return notAKey;
  Wiped wipeSeed(*seed);
  if (seed->size() != 32) return notAKey;
  auto key = ed25519FromSeed(*seed);
  if (!key) return key.error();
  return std::optional<Ed25519Key>(std::move(*key));
}

}  // namespace

Result<Ed25519Key> loadKey(const std::filesystem::path& path) {
  auto existing = readKey(path);
  if (!existing) return existing.error();
  if (*existing) return std::move(**existing);

  auto key = ed25519Generate();
  if (!key) return key.error();
  std::string content = encodeBase64(key->seed()) + "\n";
  Wiped wipeContent(content);
  auto created = platform::createFileExclusively(path, content);
  if (!created) return created.error();
  if (*created) return key;

  // Another start created the file between our read and our write: its key is the one to use.
  auto winner = readKey(path);
  if (!winner) return winner.error();
  if (*winner) return std::move(**winner);
  // The name is taken yet opens as missing (a symbolic link to nowhere): replacing it is not ours to decide.
  return platform::pathError("open", path, EEXIST);
}

std::string keyText(const Ed25519Key& key) { return encodeBase64(key.publicKey()); }

}  // namespace quill::app
