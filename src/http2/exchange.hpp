#pragma once

#include "base/asio.hpp"
#include "base/cancel_context.hpp"
#include "base/recycled.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "http2/field_block.hpp"
#include "http2/output_batch.hpp"
#include "http2/wakeup.hpp"

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quill::http2 {

class Connection;

// One request and its answer on one stream. The handler holds it by shared ownership, so it may outlive the
// stream; once the stream has closed (`closed`), nothing here touches the session any more.
class Exchange final : public http::Request,
                       public http::ResponseWriter,
                       public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<Connection> connection, std::int32_t streamId);
  ~Exchange() override;

  // http::Request
  Task<Result<std::size_t>> readBody(std::span<std::uint8_t> into) override;
  const CancelContext::Ptr& cancellation() const override;

  // http::ResponseWriter
  http::Headers& header() override;
  void writeHeader(int status) override;
  Task<Result<void>> write(ByteView bytes) override;
  Task<Result<void>> writeFrom(http::BodySource& source, std::uint64_t offset, std::uint64_t length) override;
  bool writeFromNow(http::BodySource& source, std::uint64_t offset, std::uint64_t length) override;
  Task<Result<void>> flush() override;
  http::Headers& trailers() override { return trailers_; }
  void abort() override;

  // --- The connection's side.
  std::int32_t streamId() const noexcept { return streamId_; }

  // A field of the request's header block, ":path" taken apart at once; ignored once the block is over its
  // size limit. False once the block is so far over that it is not worth reading on: the stream is reset.
  bool addRequestField(std::string_view name, std::string_view value);
  bool headerListTooLarge() const noexcept { return headerListTooLarge_; }
  // A field of the request's trailers, which are only counted; false (the stream is reset) once they are over
  // the size limit of a header block.
  bool addTrailerField(std::string_view name, std::string_view value);
  // Fills in what the fields imply; fails on a ":path" the request is refused for.
  Result<void> completeRequest(std::string_view remoteAddress);

  void receiveBody(const std::uint8_t* data, std::size_t length);
  void endOfBody();
  // The handler has returned: the answer ends with what it wrote, and unread body bytes are given back.
  void handlerReturned();
  // The answer's END_STREAM went out while the request's body had not ended.
  void answerSent();
  // The stream closed (reset, finished, or the connection ended); `giveBackWindow` is false once the session
  // is being torn down.
  void closed(const char* reason, bool giveBackWindow);

  // An informational block went out, or one of this stream's HEADERS frames could not be sent (`error`,
  // libnghttp2's code): an informational block is then dropped, trailers reset the stream, and an answer's own
  // block is given up so that another can take its place (a 502 when the handler gives none).
  void informationalSent(const nghttp2_headers& block);
  void blockNotSent(const nghttp2_headers& block, int error);

  // The data source of the answer: how many bytes the next DATA frame carries, or DEFERRED.
  ssize_t nextFrameLength(std::size_t maxLength, std::uint32_t* flags);
  // Appends the frame header and that many body bytes to `out`: buffered ones, else read from the body
  // source. False when the body source failed, and then `out` is as it was.
  bool copyFrame(OutputBatch& out, const std::uint8_t* frameHeader, std::size_t length);

 private:
  std::size_t buffered() const noexcept { return out_.size() - outStart_; }
  // What counts against the stream's budget of bytes waiting to go out: the buffered body and the informational
  // answers still queued.
  std::size_t pendingOutput() const noexcept { return buffered() + informationalQueued_; }
  std::optional<Error> unusable() const;
  // Checks a body of `length` bytes against the status, the method and the declared length; false for a
  // HEAD answer, whose body bytes are dropped.
  Result<bool> admitBody(std::uint64_t length);
  void sendInformational(int status);
  void setFinalStatus(int status);
  void answerUnsent(int error);
  void informationalGone(std::size_t size);
  bool bodyAllowed() const noexcept;
  void submit(bool withBody);
  void sendPending();
  void attachTrailers(std::uint32_t* flags);
  void discardBody(std::size_t length);
  void lingerOrStop();
  void stopUpload();

  std::shared_ptr<Connection> connection_;
  std::int32_t streamId_;

  // Request side.
  bool pathRefused_ = false;  // ":path" held what the request is refused for
  std::size_t headerListSize_ = 0;
  bool headerListTooLarge_ = false;
  Bytes in_;
  std::size_t inStart_ = 0;
  bool bodyEnded_ = false;
  bool bodyLost_ = false;       // the stream closed with body bytes nobody read
  bool discardingBody_ = false;  // the handler returned: arriving body bytes are dropped
  std::size_t trailerListSize_ = 0;
  // Once the answer is complete, the rest of an unread body is still taken in (so the session keeps checking
  // the client's frames) until it ends or one of the unread-body limits runs out; then the stream is reset.
  std::size_t discarded_ = 0;
  bool answerSent_ = false;
  bool lingering_ = false;
  bool uploadStopped_ = false;
  std::optional<asio::steady_timer> lingerTimer_;  // made when the stream starts to linger
  Wakeup bodyReady_;
  mutable CancelContext::Ptr cancellation_;  // made on first use; most handlers never ask

  // Answer side.
  http::Headers header_;
  http::Headers trailers_;
  int status_ = 0;
  int informational_ = 0;               // informational answers submitted
  std::size_t informationalQueued_ = 0;  // the field bytes of those not out yet
  // The answer's header block could not be sent, and no other final status took its place yet.
  std::optional<Error> unsent_;
  FieldBlock finalFields_;  // taken when the final status is written; lent to the session until the stream is gone
  std::optional<std::uint64_t> declaredLength_;
  std::uint64_t written_ = 0;
  std::vector<std::uint8_t, KeptBlocks<>> out_;
  std::size_t outStart_ = 0;
  // The part of the body that writeFrom has the server read itself, sent once `out_` is empty.
  http::BodySource* source_ = nullptr;
  std::uint64_t sourceAt_ = 0;
  std::uint64_t sourceLeft_ = 0;
  bool sourceEndsAnswer_ = false;  // it completes the declared length: its last frame ends the stream
  bool bufferEndsAnswer_ = false;  // a small source read into `out_` completed the declared length
  std::optional<Error> sourceError_;
  Wakeup spaceReady_;  // buffered bytes went out, or the source was read to its end
  bool submitted_ = false;
  bool deferred_ = false;
  bool returned_ = false;
  bool aborted_ = false;
  bool closed_ = false;
  const char* closeReason_ = "";
};

}  // namespace quill::http2
