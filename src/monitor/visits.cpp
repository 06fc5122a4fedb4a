/*
 * Keeps finished requests in a bounded ring and turns them into JSON for the monitor's page.
 * Visits::add takes in each visit and evicts the oldest ones beyond the limits, and find looks one
 * up by its id. visitJson renders a visit, with its bodies only on request, as text where the
 * bytes allow it and as base64 otherwise.
 */
#include "monitor/visits.hpp"

#include "base/base64.hpp"
#include "http/headers.hpp"

#include <boost/json/array.hpp>

namespace quill::monitor {
namespace {

// Pairs in an array rather than an object's keys, so that repeated fields such as Set-Cookie all
// survive, in their order.
boost::json::array fieldsJson(const Fields& fields) {
  boost::json::array out;
  out.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto [name, value] = fields[i];
    out.push_back(boost::json::array{boost::json::string(name), boost::json::string(value)});
  }
  return out;
}

// Valid UTF-8 with no NUL: shown as text; anything else as base64.
bool isText(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t extra = 0;
    if (c == 0) return false;
    if (c < 0x80) {
      extra = 0;
    } else if ((c & 0xe0) == 0xc0 && c >= 0xc2) {
      // 0xc0 and 0xc1 are kept out because they could only begin an overlong form.
      extra = 1;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
    } else if ((c & 0xf8) == 0xf0 && c <= 0xf4) {
      extra = 3;
    } else {
      return false;
    }
    // A character cut by the capture's limit at the very end still counts as text.
    if (i + extra >= bytes.size()) return true;
    // For the bytes c3 a9, extra is 1: a9 has the top bits 10 of a continuation byte, and i moves
    // on by two.
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xc0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

// The size here is that of the kept bytes; the whole body's size is in the visit's bytesIn or
// bytesOut. An empty body counts as text.
boost::json::object bodyJson(const CapturedBody& body) {
  boost::json::object out{{"truncated", body.truncated}, {"size", body.bytes.size()}};
  if (isText(body.bytes)) {
    out["encoding"] = "utf-8";
    out["text"] = body.bytes;
  } else {
    out["encoding"] = "base64";
    out["text"] = encodeBase64(asBytes(body.bytes));
  }
  return out;
}

}  // namespace

std::size_t Visit::size() const {
  return sizeof(Visit) + method.size() + scheme.size() + authority.size() + escapedPath.size() + path.size() +
         query.size() + remoteAddress.size() + gateway.size() + requestFields.bytes() + answerFields.bytes() +
         requestBody.bytes.capacity() + answerBody.bytes.capacity();
}

// The size is added here and computed again at eviction, so a visit must not change once it is in
// the ring, or bytes_ drifts.
void Visits::add(std::shared_ptr<const Visit> visit) {
  bytes_ += visit->size();
  visits_.push_back(std::move(visit));
  // The newest visit stays even if it alone exceeds the byte limit. Eviction drops only the ring's
  // reference, so a visit that find() handed out lives on with its holder.
  while (visits_.size() > kVisitsKept || (bytes_ > kVisitBytesKept && visits_.size() > 1)) {
    bytes_ -= visits_.front()->size();
    visits_.pop_front();
  }
}

std::shared_ptr<const Visit> Visits::find(std::uint64_t id) const {
  for (const auto& visit : visits_) {
    if (visit->id == id) return visit;
  }
  return nullptr;
}

boost::json::object visitJson(const Visit& visit, bool bodies) {
  std::string target = visit.escapedPath.empty() ? std::string("/") : visit.escapedPath;
  // hasQuery tells "/a?" from "/a", which an empty query string alone could not.
  if (visit.hasQuery) target += "?" + visit.query;
  boost::json::object out{{"id", visit.id},
                          {"at", epochMillis(visit.at)},
                          {"method", visit.method},
                          {"target", std::move(target)},
                          {"authority", visit.authority},
                          {"status", visit.status},
                          {"aborted", visit.aborted},
                          {"ms", static_cast<double>(visit.took.count()) / 1000.0},
                          {"bytesIn", visit.bytesIn},
                          {"bytesOut", visit.bytesOut},
                          {"gateway", visit.gateway},
                          {"remoteAddress", visit.remoteAddress},
                          {"replayOf", visit.replayOf == 0 ? boost::json::value(nullptr) : boost::json::value(visit.replayOf)},
                          {"requestFields", fieldsJson(visit.requestFields)},
                          {"answerFields", fieldsJson(visit.answerFields)},
                          {"requestFieldsTruncated", visit.requestFieldsTruncated},
                          {"answerFieldsTruncated", visit.answerFieldsTruncated}};
  if (bodies) {
    out["requestBody"] = bodyJson(visit.requestBody);
    out["answerBody"] = bodyJson(visit.answerBody);
  }
  return out;
}

}  // namespace quill::monitor
