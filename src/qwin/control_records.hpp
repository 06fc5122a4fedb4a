#pragma once

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "qwin/head.hpp"
#include "qwin/records.hpp"

#include <chrono>

namespace quill::qwin {

// HEAD then END, one flush. Does not close the connection on failure; the caller does.
Task<Result<void>> writeHead(Records& records, const Fields& fields);
// A HEAD and END answer, an error of kind `refused` whose message is the reason, or another error.
// Each of the answer's records must arrive within `timeout`.
Task<Result<Fields>> answer(Records& records, std::chrono::steady_clock::duration timeout = Limits{}.answer);

}  // namespace quill::qwin
