#include "app/run.hpp"

namespace quill::app {

// Until the supervisor loop lands: serve nothing, wait for Ctrl+C.
Task<> run(CancelContext::Ptr context, std::string, Ed25519Key, std::string, http::HandlerPtr, std::filesystem::path,
           int) {
  co_await context->done();
}

}  // namespace quill::app
