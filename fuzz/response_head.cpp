// The header lines of an answer as curl hands them over (the local server's through the proxy, the list
// server's), one line at a time (the input split after each line feed): every block handed on has a status of at
// most three digits, informational ones only 1xx, and fields whose names are non-empty and hold no space, tab or
// colon, with values trimmed of surrounding white space; trailers come only after the final block.

#include "httpclient/response_head.hpp"

#include <cstdlib>
#include <string_view>

namespace {

bool fieldOk(const quill::http::Header& field) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  if (field.name.empty() || field.name.find_first_of(" \t:") != std::string::npos) return false;
  return field.value.empty() || (!space(field.value.front()) && !space(field.value.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quill;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  httpclient::ResponseHeadParser parser;
  for (std::size_t at = 0; at < input.size();) {
    const auto end = std::min(input.find('\n', at), input.size() - 1) + 1;
    const auto head = parser.line(input.substr(at, end - at));
    at = end;
    if (!head) continue;
    if (head->status < 0 || head->status > 999) std::abort();
    if (head->informational() && (head->status < 100 || head->status > 199)) std::abort();
    if (head->informational() == parser.finalSeen()) std::abort();
    for (const auto& field : head->headers) {
      if (!fieldOk(field)) std::abort();
    }
  }
  const auto trailers = parser.trailers();
  if (!trailers.empty() && !parser.finalSeen()) std::abort();
  for (const auto& field : trailers) {
    if (!fieldOk(field)) std::abort();
  }
  return 0;
}
