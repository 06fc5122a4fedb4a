// Cancellation callbacks: run once on cancel, at once on a context already cancelled, never once their
// registration is gone, and with a parent's cancel as with the context's own.
#include "base/cancel_context.hpp"

#include <gtest/gtest.h>

namespace quill {
namespace {

TEST(CancelContext, CallbacksRunOnceWhileTheirRegistrationLives) {
  asio::io_context io;
  auto parent = CancelContext::root(io.get_executor());
  auto context = parent->child();
  int kept = 0;
  int dropped = 0;
  auto keep = context->onCancel([&] { ++kept; });
  {
    auto gone = context->onCancel([&] { ++dropped; });
  }
  parent->cancel();
  context->cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  auto afterwards = context->onCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace quill
