#pragma once

#include "base/asio.hpp"
#include "base/error.hpp"
#include "http/handler.hpp"
#include "monitor/address.hpp"
#include "monitor/capture.hpp"
#include "monitor/state.hpp"
#include "monitor/visits.hpp"

#include <memory>
#include <string>

namespace quill::monitor {

class Server;

// The monitor: the state model fed by the program's events, the visits its slots' handlers record, and the
// local HTTP/1.1 server that shows them. Everything runs on the io_context's one thread.
class Monitor final : public State, public Recorder {
 public:
  // Listens on `address`; the error names the variable's value (`text`) and why it cannot be used.
  static Result<std::unique_ptr<Monitor>> open(asio::any_io_executor executor, const Address& address,
                                                 std::string_view text);
  ~Monitor() override;

  // The site handler, which replays go through; set once before the run.
  void setSite(http::HandlerPtr site) { site_ = std::move(site); }
  // Starts serving the pages.
  void start();
  // "http://127.0.0.1:4040/", with the port bound.
  std::string url() const;
  const Address& address() const noexcept { return bound_; }
  // The token a replay must carry; the page embeds it.
  const std::string& token() const noexcept { return token_; }

  http::HandlerPtr slotHandler(std::size_t slot, http::HandlerPtr site) override;
  std::uint64_t recorded(std::shared_ptr<Visit> visit) override;

  const Visits& visits() const noexcept { return visits_; }
  // Sends visit `id` again through the site handler; gives the new visit's number.
  Task<Result<std::uint64_t>> replay(std::uint64_t id);

 private:
  Monitor(asio::any_io_executor executor, Address bound, std::string token);

  asio::any_io_executor executor_;
  Address bound_;
  std::string token_;
  http::HandlerPtr site_;
  Visits visits_;
  std::unique_ptr<Server> server_;
  friend class Server;
};

}  // namespace quill::monitor
