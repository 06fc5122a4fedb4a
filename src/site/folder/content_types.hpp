#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quill::site {

// Content types by file extension: a built-in table of the common web types, which gives the same answer
// on every machine, completed by the system's mime.types tables for everything else.
class ContentTypes {
 public:
  // The built-in table alone.
  ContentTypes();

  // Adds the types of a mime.types file ("type ext ext ..." lines, "#" comments); the built-in entries keep
  // their types. A missing or unreadable file adds nothing.
  void addFile(const std::string& path);

  // The type for the extension of `name` (".html", compared without regard to case), or empty.
  std::string_view forName(std::string_view name) const;

  // The built-in table and the system's files, read once.
  static const ContentTypes& system();

 private:
  // Looked up by a view, without making a string of it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  using Table = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

  Table types_;  // lower-case extension with its dot -> type
  Table builtIn_;
  // Names this table and its content: a new one for every table made and every file added, so that the
  // thread's memo of the last lookup answers for no other table or content.
  std::uint64_t version_;
};

}  // namespace quill::site
