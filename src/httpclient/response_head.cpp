#include "httpclient/response_head.hpp"


namespace quill::httpclient {
namespace {

std::string_view trimWhitespace(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Only a line with nothing before its line break ends a block: curl hands on a line of blanks as a folded
// continuation of the field before it, and the header lines go on after it.
bool isEmptyLine(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line.empty();
}

// "HTTP/1.1 200 OK" or "HTTP/2 200": the three digits after the first space.
int statusOf(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

}  // namespace

std::optional<ResponseHead> ResponseHeadParser::line(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A new answer: after a followed redirect, what came before belongs to an answer no longer wanted.
    status_ = statusOf(line);
    fields_.clear();
    inBlock_ = true;
    finalSeen_ = false;
    trailers_.clear();
    return std::nullopt;
  }
  if (isEmptyLine(line)) {
    if (!inBlock_) return std::nullopt;
    inBlock_ = false;
    ResponseHead head{status_, {}};
    for (const auto& f : fields_) head.headers.add(f.name, f.value);
    fields_.clear();
    if (!head.informational()) finalSeen_ = true;
    return head;
  }
  if (inBlock_) {
    field(fields_, line);
  } else if (finalSeen_) {
    field(trailers_, line);
  }
  return std::nullopt;
}

http::Headers ResponseHeadParser::trailers() const {
  http::Headers headers;
  for (const auto& f : trailers_) headers.add(f.name, f.value);
  return headers;
}

void ResponseHeadParser::field(std::vector<http::Header>& into, std::string_view line) {
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation: joined to the previous field with one space, as the value would read
    // on one line, trimmed.
    const auto more = trimWhitespace(line);
    if (into.empty() || more.empty()) return;
    std::string& value = into.back().value;
    if (!value.empty()) value += ' ';
    value.append(more);
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  std::string_view name = line.substr(0, colon);
  if (name.find_first_of(" \t") != std::string_view::npos) return;
  into.push_back({std::string(name), std::string(trimWhitespace(line.substr(colon + 1)))});
}

}  // namespace quill::httpclient
