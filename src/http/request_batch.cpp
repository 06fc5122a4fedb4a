#include "http/request_batch.hpp"

namespace quill::http {
namespace {

struct Batches {
  std::uint64_t last = 0;   // the number of the latest batch begun on this thread
  std::uint64_t open = 0;   // the batch open now, 0 when none is
};

thread_local Batches batches;

}  // namespace

RequestBatch::RequestBatch() noexcept : outer_(batches.open) { batches.open = ++batches.last; }

RequestBatch::~RequestBatch() { batches.open = outer_; }

std::uint64_t RequestBatch::current() noexcept { return batches.open; }

}  // namespace quill::http
