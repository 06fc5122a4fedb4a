/*
 * Starts a name lookup with a plain completion handler and then waits on a signal which that
 * handler fires. The handler shares ownership of the outcome and the resolver, so both outlast a
 * waiting coroutine that is abandoned early.
 */
#include "base/look_up.hpp"

#include "base/signal.hpp"

#include <memory>
#include <utility>

namespace quill {

Task<LookedUp> lookUp(asio::any_io_executor executor, std::string host, std::string service,
                      asio::ip::resolver_base::flags flags) {
  struct Outcome {
    explicit Outcome(asio::any_io_executor executor) : done(std::move(executor)) {}
    LookedUp answer;
    Signal done;
  };
  using tcp = asio::ip::tcp;
  auto outcome = std::make_shared<Outcome>(executor);
  auto resolver = std::make_shared<tcp::resolver>(executor);
  resolver->async_resolve(host, service, flags,
                          [outcome, resolver](const boost::system::error_code& error, tcp::resolver::results_type results) {
                            outcome->answer.error = error;
                            outcome->answer.results = std::move(results);
                            outcome->answer.finished = true;
                            // Fired last, so that the waiting side finds the answer already filled
                            // in.
                            outcome->done.fire();
                          });
  co_await outcome->done.wait();
  co_return outcome->answer;
}

}  // namespace quill
