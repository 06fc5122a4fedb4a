/*
 * Checks the two ways a content type is found: from a body's first bytes, and from a file name's
 * extension. The extension table starts with built-in entries and grows by addFile, which reads
 * lines of a type followed by its extensions. The last test looks the same extension up in several
 * tables in turn, so that an answer remembered for one table can't pass for another's.
 */
#include "site/folder/content_sniff.hpp"
#include "site/folder/content_types.hpp"

#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace quill::site {
namespace {

TEST(ContentSniff, TellsTypesFromTheFirstBytes) {
  using namespace std::string_literals;
  struct Case {
    std::string head;
    std::string_view type;
  };
  // Literals with zero bytes need the s suffix, since a string made from a plain literal would end
  // at the first zero. The "\x18" is split from "ftyp" because f is a hex digit and would join the
  // escape.
  const Case cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"Hello, world.\n", "text/plain; charset=utf-8"},
      {"  \n<!doctype html><p>x", "text/html; charset=utf-8"},
      {"<HTML>", "text/html; charset=utf-8"},
      {"<p class=x>", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // "<p" must end its tag name
      {"<!-- note -->", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"GIF89a\x01\0"s, "image/gif"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"PK\x03\x04"s, "application/zip"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom"s, "video/mp4"},
      {"\xEF\xBB\xBFtext"s, "text/plain; charset=utf-8"},
      {"caf\xC3\xA9 cr\xC3\xA8me"s, "text/plain; charset=utf-8"},
      {"text then \x01 binary"s, "application/octet-stream"},
      {"\0\0\0\0"s, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(sniffContentType(asBytes(c.head)), c.type);
  }
  // Only the first 512 bytes count.
  EXPECT_EQ(sniffContentType(asBytes(std::string(512, 'a') + '\x01')), "text/plain; charset=utf-8");
}

TEST(ContentTypes, BuiltInTableWinsAndSystemFilesAddTheRest) {
  test::TempFolder folder;
  // The lines aim at different rules: js is already built in, QUX needs its case folded, ext
  // stands in a comment, and the quote makes the type given for bad unusable.
  const auto file = folder.write("mime.types",
                                 "# comment\n"
                                 "application/javascript js mjs\n"
                                 "text/x-quill qui QUX # trailing comment ext\n"
                                 "application/x-thing thing\n"
                                 "application/x-long averyveryverylongextension\n"
                                 "bad\"type/x bad\n"
                                 "\n");
  ContentTypes types;
  types.addFile(file.string());
  // A file that isn't there must add nothing and leave the table usable.
  types.addFile((folder.path() / "missing.types").string());
  struct Case {
    std::string name;
    std::string_view type;
  };
  // Only the text after the last dot of the last path part counts: archive.tar.gz is looked up as
  // gz, and folder.d/README has no extension. A text type read from the file gets the charset
  // added.
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"app.JS", "text/javascript; charset=utf-8"},
      {"photo.jpg", "image/jpeg"},
      {"styles.css", "text/css; charset=utf-8"},
      {"notes.qui", "text/x-quill; charset=utf-8"},
      {"NOTES.qux", "text/x-quill; charset=utf-8"},
      {"a.thing", "application/x-thing"},
      {"a.ext", ""},
      {"a.bad", ""},
      {"README", ""},
      {"archive.tar.gz", "application/gzip"},
      {"folder.d/README", ""},
      {"file.", ""},
      {"data.AVeryVeryVeryLongExtension", "application/x-long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(types.forName(c.name), c.type);
  }
}

TEST(ContentTypes, EachTableAnswersForItselfWhateverWasLookedUpLast) {
  test::TempFolder folder;
  const auto file = folder.write("mime.types", "application/x-thing thing\n");
  ContentTypes plain;
  ContentTypes grown;
  // Looked up before the file is added, then after: the table's new content answers.
  EXPECT_EQ(grown.forName("a.thing"), "");
  // The miss just before must not be remembered past this call.
  grown.addFile(file.string());
  EXPECT_EQ(grown.forName("a.thing"), "application/x-thing");
  // The same extension, one table after the other.
  EXPECT_EQ(plain.forName("b.thing"), "");
  EXPECT_EQ(grown.forName("b.THING"), "application/x-thing");
  // A table made where a looked-up one was: it knows only its own content.
  {
    auto made = std::make_unique<ContentTypes>(grown);
    EXPECT_EQ(made->forName("c.thing"), "application/x-thing");
  }
  // The table made above has been freed, so this one may get the same address, and an answer
  // remembered by address would be wrong here.
  auto remade = std::make_unique<ContentTypes>();
  EXPECT_EQ(remade->forName("c.thing"), "");
  // A copy answers from its own entries, which outlive the table it was copied from.
  std::optional<ContentTypes> original(std::in_place);
  original->addFile(file.string());
  EXPECT_EQ(original->forName("d.thing"), "application/x-thing");
  const ContentTypes copy = *original;
  // The copy must not point into the original's entries, which end here.
  original.reset();
  const std::string type(copy.forName("d.thing"));
  EXPECT_EQ(type, "application/x-thing");
}

}  // namespace
}  // namespace quill::site
