#include "site/folder/serve_content.hpp"

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "http/http_date.hpp"
#include "site/error_answer.hpp"
#include "site/folder/byte_ranges.hpp"
#include "site/folder/content_sniff.hpp"
#include "site/folder/content_types.hpp"
#include "site/folder/preconditions.hpp"

#include <openssl/rand.h>

#include <charconv>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quill::site {
namespace {

using Outcome = RangeSelection::Outcome;

// One piece of the body: literal bytes (a multipart boundary and part header) or a range of the file.
struct Piece {
  std::string literal;
  ByteRange range;
};

// 60 hex digits from a secure source, so no file content can forge a part boundary.
std::string randomBoundary() {
  unsigned char random[30];
  if (RAND_bytes(random, sizeof random) != 1) {
    std::random_device device;
    for (auto& byte : random) byte = static_cast<unsigned char>(device());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string boundary;
  for (auto byte : random) {
    boundary += kHex[byte >> 4];
    boundary += kHex[byte & 0x0F];
  }
  return boundary;
}

// The multipart/byteranges body as pieces, laid out exactly as they are sent, so Content-Length is exact.
std::vector<Piece> multipartPieces(const std::vector<ByteRange>& ranges, std::string_view type,
                                   std::uint64_t size, const std::string& boundary) {
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    std::string head = i == 0 ? "" : "\r\n";
    head += "--" + boundary + "\r\n";
    head += "Content-Range: " + ranges[i].contentRange(size) + "\r\n";
    head += "Content-Type: " + std::string(type) + "\r\n\r\n";
    pieces.push_back({std::move(head), {}});
    pieces.push_back({{}, ranges[i]});
  }
  pieces.push_back({"\r\n--" + boundary + "--\r\n", {}});
  return pieces;
}

// The file as the body source of the answer; it remembers why it could not be read, for the log.
class FileBody final : public http::BodySource {
 public:
  explicit FileBody(const FileContent& file) : file_(file) {}

  Result<void> read(std::uint64_t offset, std::span<std::uint8_t> into) override {
    const auto got = file_.readAt(offset, into);
    // A file that shrank since its size was announced cannot fill the answer.
    if (!got || *got < into.size()) {
      failure_ = got ? std::string("it ended early") : got.error().message();
      return Error(*failure_);
    }
    return {};
  }

  const std::optional<std::string>& failure() const noexcept { return failure_; }

 private:
  const FileContent& file_;
  std::optional<std::string> failure_;
};

// The rest of an answer that has to wait: a 416's page, a body the writer does not take at once.
Task<> answerRangeError(http::ResponseWriter& response, const http::Request& request, const char* message) {
  const auto answered = co_await answerError(response, request, 416, message);
  if (!answered) response.abort();
}

Task<> sendBody(http::ResponseWriter& response, const http::Request& request, FileContent file,
                ByteRange only, std::vector<Piece> pieces) {
  FileBody body(file);
  if (pieces.empty()) {
    const auto copied = co_await response.writeFrom(body, only.start, only.length);
    if (!copied) {
      if (body.failure()) logLine("reading the file " + quoted(request.path) + " failed: " + *body.failure());
      // Ending the stream normally would pass a short body off as the whole file.
      response.abort();
    }
    co_return;
  }
  for (const auto& piece : pieces) {
    if (!piece.literal.empty()) {
      const auto written = co_await response.write(asBytes(piece.literal));
      if (!written) {
        response.abort();
        co_return;
      }
    }
    if (piece.range.length == 0) continue;
    const auto copied = co_await response.writeFrom(body, piece.range.start, piece.range.length);
    if (!copied) {
      if (body.failure()) logLine("reading the file " + quoted(request.path) + " failed: " + *body.failure());
      // Ending the stream normally would pass a short body off as the whole file.
      response.abort();
      co_return;
    }
  }
}

}  // namespace

std::optional<Task<>> serveContent(http::ResponseWriter& response, const http::Request& request,
                                   std::string_view name, std::chrono::system_clock::time_point modified,
                                   std::uint64_t size, FileContent file) {
  auto& header = response.header();
  const bool knownTime = modified != std::chrono::system_clock::time_point();
  if (knownTime) {
    http::HttpDateBuffer date;
    header.set("Last-Modified", http::formatHttpDate(modified, date));
  }

  const auto verdict = checkPreconditions(request, header.get("ETag").value_or(""), modified);
  if (verdict.outcome == PreconditionVerdict::Outcome::preconditionFailed) {
    response.writeHeader(412);
    return std::nullopt;
  }
  if (verdict.outcome == PreconditionVerdict::Outcome::notModified) {
    header.remove("Content-Type");
    header.remove("Content-Length");
    header.remove("Content-Encoding");
    if (header.has("ETag")) header.remove("Last-Modified");
    response.writeHeader(304);
    return std::nullopt;
  }

  if (header.get("Content-Type").value_or("").empty()) {
    // The table's text is copied into the field as it is; only a sniffed type is made anew.
    const std::string_view known = ContentTypes::system().forName(name);
    if (!known.empty()) {
      header.set("Content-Type", known);
    } else {
      std::vector<std::uint8_t> head(kSniffLength);
      const auto got = file.readAt(0, head);
      if (!got) {
        logLine("reading the file " + quoted(request.path) + " failed: " + got.error().message());
        response.abort();
        return std::nullopt;
      }
      header.set("Content-Type", sniffContentType(std::span(head).first(*got)));
    }
  }

  const auto selection = selectRanges(verdict.range, size);
  if (selection.outcome == Outcome::unsatisfiable || selection.outcome == Outcome::invalid) {
    header.set("Content-Range", "bytes */" + std::to_string(size));
    const auto message =
        selection.outcome == Outcome::unsatisfiable ? "invalid range: failed to overlap" : "invalid range";
    return answerRangeError(response, request, message);
  }

  int status = 200;
  // One range of the file, or the pieces of a multipart body.
  ByteRange only{0, size};
  std::vector<Piece> pieces;
  std::uint64_t length = 0;
  if (selection.outcome == Outcome::whole) {
    length = size;
  } else if (selection.ranges.size() == 1) {
    status = 206;
    only = selection.ranges.front();
    header.set("Content-Range", only.contentRange(size));
    length = only.length;
  } else {
    status = 206;
    const auto boundary = randomBoundary();
    pieces = multipartPieces(selection.ranges, *header.get("Content-Type"), size, boundary);
    for (const auto& piece : pieces) length += piece.literal.size() + piece.range.length;
    header.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  header.set("Accept-Ranges", "bytes");
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, length);
  header.set("Content-Length", std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
  response.writeHeader(status);
  if (request.methodIs("HEAD") || length == 0) return std::nullopt;

  if (pieces.empty()) {
    FileBody body(file);
    if (response.writeFromNow(body, only.start, only.length)) return std::nullopt;
  }
  return sendBody(response, request, std::move(file), only, std::move(pieces));
}

}  // namespace quill::site
