#pragma once

#include <cstdint>

namespace quill::http {

// The requests a server starts from one read of a connection are a batch. A handler may make a check once per
// batch rather than once per request (the folder reads its files' change events so), since nothing a request
// of the batch could see changed between its reading and its start. Outside of any batch (a handler called
// directly) `current` is 0, and such a check is to be made every time.
class RequestBatch {
 public:
  RequestBatch() noexcept;
  ~RequestBatch();
  RequestBatch(const RequestBatch&) = delete;
  RequestBatch& operator=(const RequestBatch&) = delete;

  // The batch being started on this thread, or 0 outside of one.
  static std::uint64_t current() noexcept;

 private:
  std::uint64_t outer_;
};

}  // namespace quill::http
