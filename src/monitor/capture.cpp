#include "monitor/capture.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace quill::monitor {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string_view asText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The request as the inner handler sees it: the visitor's own, with its body's first bytes kept as they are
// read. Its target and header list are the original's, swapped in for the request's time and swapped back at
// the end, since copying what may be a megabyte would cost more than the rest of a request. The method and the
// remote address stay in the original as well, since the server reads them while it answers (HEAD, its log).
class RecordingRequest final : public http::Request {
 public:
  RecordingRequest(http::Request& original, Visit& visit) : original_(original), visit_(visit) {
    method = original.method;
    scheme = original.scheme;
    hasQuery = original.hasQuery;
    remoteAddress = original.remoteAddress;
    contentLength = original.contentLength;
    lend(original);
  }
  ~RecordingRequest() override { lend(original_); }
  RecordingRequest(const RecordingRequest&) = delete;
  RecordingRequest& operator=(const RecordingRequest&) = delete;

  Task<Result<std::size_t>> readBody(std::span<std::uint8_t> into) override {
    auto read = co_await original_.readBody(into);
    if (read && *read > 0) {
      visit_.bytesIn += *read;
      visit_.requestBody.take(asText(ByteView(into.data(), *read)));
    }
    co_return read;
  }
  const CancelContext::Ptr& cancellation() const override { return original_.cancellation(); }

 private:
  void lend(http::Request& other) noexcept {
    authority.swap(other.authority);
    escapedPath.swap(other.escapedPath);
    path.swap(other.path);
    query.swap(other.query);
    headers.swap(other.headers);
  }

  http::Request& original_;
  Visit& visit_;
};

// A body source whose bytes are kept as the writer reads them, as far as they follow on from those kept: the
// record costs no read of its own.
class KeepingSource final : public http::BodySource {
 public:
  KeepingSource(http::BodySource& inner, std::uint64_t from, CapturedBody& body)
      : inner_(inner), next_(from), body_(body) {}

  Result<void> read(std::uint64_t offset, std::span<std::uint8_t> into) override {
    auto read = inner_.read(offset, into);
    if (read && offset == next_) {
      body_.take(asText(ByteView(into.data(), into.size())));
      next_ += into.size();
    }
    return read;
  }

 private:
  http::BodySource& inner_;
  std::uint64_t next_;
  CapturedBody& body_;
};

// The answer as it goes to the visitor, with its status, fields and first body bytes kept.
class RecordingWriter final : public http::ResponseWriter {
 public:
  RecordingWriter(http::ResponseWriter& inner, Visit& visit) : inner_(inner), visit_(visit) {}

  http::Headers& header() override { return inner_.header(); }
  void writeHeader(int status) override {
    if (!final_ && status >= 200) {
      visit_.status = status;
      goesOut();
    }
    inner_.writeHeader(status);
  }
  Task<Result<void>> write(ByteView bytes) override {
    goesOut();
    visit_.bytesOut += bytes.size();
    visit_.answerBody.take(asText(bytes));
    return inner_.write(bytes);
  }
  Task<Result<void>> writeFrom(http::BodySource& source, std::uint64_t offset, std::uint64_t length) override {
    goesOut();
    visit_.bytesOut += length;
    return keepingFrom(source, offset, length);
  }
  bool writeFromNow(http::BodySource& source, std::uint64_t offset, std::uint64_t length) override {
    // A writer that cannot take them now took none: what was kept meanwhile goes, as writeFrom reads them again.
    const std::size_t kept = visit_.answerBody.bytes.size();
    const bool truncated = visit_.answerBody.truncated;
    KeepingSource keeping(source, offset, visit_.answerBody);
    if (!inner_.writeFromNow(keeping, offset, length)) {
      visit_.answerBody.bytes.resize(kept);
      visit_.answerBody.truncated = truncated;
      return false;
    }
    goesOut();
    visit_.bytesOut += length;
    return true;
  }
  Task<Result<void>> flush() override {
    goesOut();
    return inner_.flush();
  }
  http::Headers& trailers() override { return inner_.trailers(); }
  void abort() override {
    visit_.aborted = true;
    inner_.abort();
  }
  void abandon() override {
    visit_.aborted = true;
    inner_.abandon();
  }

  // The handler returned: an answer that never wrote goes out now, with the fields then in place.
  void finished() { goesOut(); }

 private:
  // The final status is out (written, or 200 implied): the fields as they go, once.
  void goesOut() {
    if (final_) return;
    final_ = true;
    if (visit_.status == 0) visit_.status = 200;
    visit_.answerFieldsTruncated = !captureFields(inner_.header(), visit_.answerFields);
  }
  Task<Result<void>> keepingFrom(http::BodySource& source, std::uint64_t offset, std::uint64_t length) {
    KeepingSource keeping(source, offset, visit_.answerBody);
    co_return co_await inner_.writeFrom(keeping, offset, length);
  }

  http::ResponseWriter& inner_;
  Visit& visit_;
  bool final_ = false;
};

// One request on its way: the record and the two wrappers that fill it.
struct Capturing {
  Capturing(http::ResponseWriter& response, http::Request& original)
      : started(SteadyClock::now()), request(original, *visit), writer(response, *visit) {}

  std::shared_ptr<Visit> visit = std::make_shared<Visit>();
  SteadyClock::time_point started;
  RecordingRequest request;
  RecordingWriter writer;
};

class Capture final : public http::Handler {
 public:
  Capture(http::HandlerPtr inner, Recorder& recorder, std::string gateway, std::uint64_t replayOf = 0,
          std::shared_ptr<std::uint64_t> madeId = nullptr)
      : inner_(std::move(inner)),
        recorder_(recorder),
        gateway_(std::move(gateway)),
        replayOf_(replayOf),
        madeId_(std::move(madeId)) {}

  std::optional<Task<>> start(http::ResponseWriter& response, http::Request& request) override {
    auto capturing = std::make_unique<Capturing>(response, request);
    capturing->visit->at = WallClock::now();
    auto rest = inner_->start(capturing->writer, capturing->request);
    if (!rest) {
      finish(*capturing);
      return std::nullopt;
    }
    return finishLater(std::move(capturing), std::move(*rest));
  }

 private:
  Task<> finishLater(std::unique_ptr<Capturing> capturing, Task<> rest) {
    co_await std::move(rest);
    finish(*capturing);
  }

  void finish(Capturing& capturing) {
    capturing.writer.finished();
    Visit& visit = *capturing.visit;
    visit.took = std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - capturing.started);
    RecordingRequest& request = capturing.request;
    visit.method = std::move(request.method);
    visit.scheme = std::move(request.scheme);
    // Lent from the original, so copied, and only as far as a field's room.
    visit.authority.assign(request.authority, 0, kFieldsCapture);
    visit.escapedPath.assign(request.escapedPath, 0, kFieldsCapture);
    visit.path.assign(request.path, 0, kFieldsCapture);
    visit.query.assign(request.query, 0, kFieldsCapture);
    visit.hasQuery = request.hasQuery;
    visit.remoteAddress = std::move(request.remoteAddress);
    visit.requestFieldsTruncated = !captureFields(request.headers, visit.requestFields);
    visit.gateway = gateway_;
    visit.replayOf = replayOf_;
    const auto id = recorder_.recorded(std::move(capturing.visit));
    if (madeId_) *madeId_ = id;
  }

  http::HandlerPtr inner_;
  Recorder& recorder_;
  std::string gateway_;
  std::uint64_t replayOf_;
  std::shared_ptr<std::uint64_t> madeId_;
};

}  // namespace

http::HandlerPtr capturing(http::HandlerPtr inner, Recorder& recorder, std::string gateway) {
  return std::make_shared<Capture>(std::move(inner), recorder, std::move(gateway));
}

http::HandlerPtr replaying(http::HandlerPtr inner, Recorder& recorder, std::uint64_t replayOf,
                           std::shared_ptr<std::uint64_t> madeId) {
  return std::make_shared<Capture>(std::move(inner), recorder, "replay", replayOf, std::move(madeId));
}

}  // namespace quill::monitor
