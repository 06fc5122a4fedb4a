/*
 * Turns a request's conditional headers into one verdict: go on, 304 or 412, and which Range value
 * still counts. Each header check gives a three-valued Condition, and checkPreconditions combines
 * them, turning to a date header only when the entity tag header before it gave none. Nothing is
 * read or sent here; the caller supplies the tag and the time and acts on the verdict. The range
 * in the verdict is a view of the request's own header, so it must not outlive the request.
 */
#include "site/folder/preconditions.hpp"

#include "http/http_date.hpp"

#include <optional>
#include <string>

namespace quill::site {
namespace {

using namespace std::chrono;
using Outcome = PreconditionVerdict::Outcome;

// The value none covers an absent or empty header, and also a date that does not parse or a
// modification time that is unknown. It must stay apart from holds: an If-Match that holds keeps
// If-Unmodified-Since from being consulted, while none lets it decide.
enum class Condition { none, holds, fails };

std::string_view trimmed(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

bool isGetOrHead(const http::Request& request) { return request.methodIs("GET") || request.methodIs("HEAD"); }

// The epoch is what a default-made time point holds, so a file really stamped with that instant
// counts as unknown too.
bool unknownTime(system_clock::time_point time) { return time == system_clock::time_point(); }

// Every field line of a list-valued header, as one comma-separated list.
std::string joinedValues(const http::Request& request, std::string_view name) {
  std::string joined;
  for (auto value : request.headers.values(name)) {
    if (!joined.empty()) joined += ',';
    joined += value;
  }
  return joined;
}

// An entity tag ("xyz" or W/"xyz") at the start of `text`, and what follows it; nothing if malformed.
std::optional<std::string_view> scanEntityTag(std::string_view& text) {
  text = trimmed(text);
  // The index of the opening quote. Asking for two more characters than that leaves room for both
  // quotes and keeps text[open] in bounds: W/"a" has its quote at 2 and needs at least 4
  // characters.
  const std::size_t open = text.starts_with("W/") ? 2 : 0;
  if (text.size() < open + 2 || text[open] != '"') return std::nullopt;
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      // The tag keeps its quotes and any W/ prefix. Only success moves `text` on: from "a", "b"
      // the tag is "a" and , "b" remains.
      const auto tag = text.substr(0, i + 1);
      text.remove_prefix(i + 1);
      return tag;
    }
    // Spaces, control characters and 0x7F make the tag malformed. The cast to unsigned matters
    // where char is signed, as bytes from 0x80 up would otherwise be negative and be refused.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return std::nullopt;
  }
  return std::nullopt;
}

// The two are equal by then, so one look at the first character rules out weak tags on both sides:
// W/"a" does not even match itself.
bool strongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }

bool weakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a list of entity tags: "*" or a tag that `matches` gives `onMatch`; a malformed list ends the walk.
template <class Match>
Condition walkTags(std::string list, Condition onMatch, Match matches) {
  std::string_view rest = list;
  while (true) {
    rest = trimmed(rest);
    if (rest.empty()) break;
    // Commas are skipped one by one, so empty elements as in "a",,"b" do no harm.
    if (rest.front() == ',') {
      rest.remove_prefix(1);
      continue;
    }
    if (rest.front() == '*') return onMatch;
    const auto tag = scanEntityTag(rest);
    if (!tag) break;
    if (matches(*tag)) return onMatch;
  }
  // No match gives the opposite of `onMatch`, for a malformed list as well: a garbled If-Match
  // fails and leads to 412, while a garbled If-None-Match holds and the request goes on.
  return onMatch == Condition::holds ? Condition::fails : Condition::holds;
}

Condition ifMatch(const http::Request& request, std::string_view etag) {
  if (request.headers.get("If-Match").value_or("").empty()) return Condition::none;
  return walkTags(joinedValues(request, "If-Match"), Condition::holds,
                  [&](std::string_view tag) { return strongMatch(tag, etag); });
}

// A date header compared with the modification time: the time is at or before the date.
Condition notAfter(const http::Request& request, std::string_view name, system_clock::time_point modified) {
  const auto value = request.headers.get(name).value_or("");
  if (value.empty() || unknownTime(modified)) return Condition::none;
  const auto date = http::parseHttpDate(value);
  if (!date) return Condition::none;
  // Last-Modified carries whole seconds, so the comparison must drop the fraction too.
  return floor<seconds>(modified) <= *date ? Condition::holds : Condition::fails;
}

Condition ifNoneMatch(const http::Request& request, std::string_view etag) {
  if (request.headers.get("If-None-Match").value_or("").empty()) return Condition::none;
  return walkTags(joinedValues(request, "If-None-Match"), Condition::fails,
                  [&](std::string_view tag) { return !etag.empty() && weakMatch(tag, etag); });
}

Condition ifRange(const http::Request& request, std::string_view etag, system_clock::time_point modified) {
  if (!isGetOrHead(request)) return Condition::none;
  std::string_view value = request.headers.get("If-Range").value_or("");
  if (value.empty()) return Condition::none;
  std::string_view rest = value;
  // The scan moves `rest`, so `value` stays whole for the date parse below. An HTTP date starts
  // with a weekday, not a quote, and so is never taken for a tag.
  if (const auto tag = scanEntityTag(rest)) return strongMatch(*tag, etag) ? Condition::holds : Condition::fails;
  if (unknownTime(modified)) return Condition::fails;
  const auto date = http::parseHttpDate(value);
  // Equality, not "at or before": a file with an older time may be another file put in its place,
  // and its bytes must not be joined to the part the visitor has.
  return date && floor<seconds>(modified) == *date ? Condition::holds : Condition::fails;
}

}  // namespace

PreconditionVerdict checkPreconditions(const http::Request& request, std::string_view etag,
                                       system_clock::time_point modified) {
  Condition condition = ifMatch(request, etag);
  if (condition == Condition::none) condition = notAfter(request, "If-Unmodified-Since", modified);
  if (condition == Condition::fails) return {Outcome::preconditionFailed, {}};

  switch (ifNoneMatch(request, etag)) {
    case Condition::fails:
      // For GET and HEAD a match means the visitor's copy is still good; for other methods it
      // means the condition they set is not met.
      return {isGetOrHead(request) ? Outcome::notModified : Outcome::preconditionFailed, {}};
    case Condition::none:
      // Reached only without a usable If-None-Match, so a tag that did not match cannot be
      // overruled by a date of whole seconds.
      if (isGetOrHead(request) && notAfter(request, "If-Modified-Since", modified) == Condition::holds) {
        return {Outcome::notModified, {}};
      }
      break;
    case Condition::holds:
      break;
  }

  PreconditionVerdict verdict;
  verdict.range = request.headers.get("Range").value_or("");
  // Only fails voids the range, and the whole file is then sent; none, as when there is no
  // If-Range, leaves it.
  if (!verdict.range.empty() && ifRange(request, etag, modified) == Condition::fails) verdict.range = {};
  return verdict;
}

}  // namespace quill::site
