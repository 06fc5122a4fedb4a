#include "site/folder/content_sniff.hpp"

#include <algorithm>

namespace quill::site {
namespace {

bool isWhiteSpace(std::uint8_t c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// Bytes that never occur in text (WHATWG "binary data byte").
bool isBinaryByte(std::uint8_t c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool startsWith(ByteView data, std::string_view prefix) {
  return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin(),
                                                    [](char p, std::uint8_t d) { return static_cast<std::uint8_t>(p) == d; });
}

// `pattern` where `mask` has bits set; both the same length.
bool matchesMasked(ByteView data, std::string_view mask, std::string_view pattern) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((data[i] & static_cast<std::uint8_t>(mask[i])) != static_cast<std::uint8_t>(pattern[i])) return false;
  }
  return true;
}

// An HTML tag opener such as "<HTML", compared without regard to case, followed by a space or ">".
bool matchesHtmlTag(ByteView data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    std::uint8_t b = data[i];
    const auto t = static_cast<std::uint8_t>(tag[i]);
    if (t >= 'A' && t <= 'Z') b &= 0xDF;
    if (b != t) return false;
  }
  const std::uint8_t next = data[tag.size()];
  return next == ' ' || next == '>';
}

bool isMp4(ByteView data) {
  if (data.size() < 12) return false;
  const std::size_t boxSize = (std::size_t{data[0]} << 24) | (std::size_t{data[1]} << 16) |
                              (std::size_t{data[2]} << 8) | std::size_t{data[3]};
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (!startsWith(data.subspan(4), "ftyp")) return false;
  for (std::size_t at = 8; at < boxSize; at += 4) {
    if (at == 12) continue;  // the major brand's version number
    if (startsWith(data.subspan(at), "mp4")) return true;
  }
  return false;
}

struct Exact {
  std::string_view prefix;
  std::string_view type;
};

struct Masked {
  std::string_view mask;
  std::string_view pattern;
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                          "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                          "<B",             "<BODY", "<BR",   "<P",      "<!--"};

constexpr Masked kMaskedBeforeImages[] = {
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"},
};

constexpr Exact kImages[] = {
    {"\x00\x00\x01\x00"sv, "image/x-icon"}, {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM", "image/bmp"},                    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
};

constexpr Masked kWebp = {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                          "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"};

constexpr Exact kLaterImages[] = {
    {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
};

constexpr Masked kAudioVideo[] = {
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, "audio/aiff"},
    {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, "video/avi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "WAVE"sv, "audio/wave"},
};

constexpr Exact kAfterMp4[] = {
    {"\x1A\x45\xDF\xA3", "video/webm"},
};

// 34 bytes of anything, then "LP".
constexpr std::string_view kEmbeddedOpenTypeMask =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv;
constexpr std::string_view kEmbeddedOpenTypePattern =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00LP"sv;
static_assert(kEmbeddedOpenTypeMask.size() == 36 && kEmbeddedOpenTypePattern.size() == 36);

constexpr Exact kFontsAndArchives[] = {
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO", "font/otf"},
    {"ttcf", "font/collection"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
    {"\x1F\x8B\x08", "application/x-gzip"},
    {"PK\x03\x04", "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, "application/wasm"},
};

}  // namespace

std::string_view sniffContentType(ByteView head) {
  const ByteView data = head.first(std::min(head.size(), kSniffLength));
  std::size_t firstNonSpace = 0;
  while (firstNonSpace < data.size() && isWhiteSpace(data[firstNonSpace])) ++firstNonSpace;
  const ByteView text = data.subspan(firstNonSpace);

  for (auto tag : kHtmlTags) {
    if (matchesHtmlTag(text, tag)) return "text/html; charset=utf-8";
  }
  if (startsWith(text, "<?xml")) return "text/xml; charset=utf-8";
  if (startsWith(data, "%PDF-")) return "application/pdf";
  if (startsWith(data, "%!PS-Adobe-")) return "application/postscript";
  for (const auto& sig : kMaskedBeforeImages) {
    if (matchesMasked(data, sig.mask, sig.pattern)) return sig.type;
  }
  for (const auto& sig : kImages) {
    if (startsWith(data, sig.prefix)) return sig.type;
  }
  if (matchesMasked(data, kWebp.mask, kWebp.pattern)) return kWebp.type;
  for (const auto& sig : kLaterImages) {
    if (startsWith(data, sig.prefix)) return sig.type;
  }
  for (const auto& sig : kAudioVideo) {
    if (matchesMasked(data, sig.mask, sig.pattern)) return sig.type;
  }
  if (isMp4(data)) return "video/mp4";
  for (const auto& sig : kAfterMp4) {
    if (startsWith(data, sig.prefix)) return sig.type;
  }
  if (matchesMasked(data, kEmbeddedOpenTypeMask, kEmbeddedOpenTypePattern)) return "application/vnd.ms-fontobject";
  for (const auto& sig : kFontsAndArchives) {
    if (startsWith(data, sig.prefix)) return sig.type;
  }
  if (std::none_of(text.begin(), text.end(), isBinaryByte)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace quill::site
