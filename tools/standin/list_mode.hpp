#pragma once

#include <chrono>

namespace quill::standin {

// How GET /v1/zone answers.
struct ListMode {
  enum class Kind {
    ok,    // 200, signed
    fail,  // `status` with a short body and no signature
    slow,  // ok after `delay`
    hang,  // read the request, never answer
  } kind = Kind::ok;
  int status = 503;
  std::chrono::milliseconds delay{0};
};

}  // namespace quill::standin
