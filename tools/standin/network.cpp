/*
 * Holds the state that the list server, the gateways and the control API share, and turns it into
 * the signed list and the status report. Control commands come in through apply(), which edits the
 * list, the modes or the per-gateway settings in place; readers see the change the next time they
 * ask. The published list is kept apart from the gateways that really run, so it can be made to
 * name other addresses or keys and later be reset from the real ones. There are no locks, so all
 * calls belong on the io_context thread.
 */
#include "standin/network.hpp"

#include "base/base64.hpp"
#include "base/log.hpp"
#include "standin/list_body.hpp"

#include <boost/json.hpp>

namespace quill::standin {
namespace {

// Joins several lambdas into one object with an overloaded call operator, so std::visit picks the
// handler by the command's type. A command type that no handler accepts fails to compile.
template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
// Clang before 17 deduces no aggregate's arguments by itself.
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace

Network::Network(asio::any_io_executor executor, Ed25519Key listKey, noise::KeyPair staticKey,
                 std::vector<std::string> gatewayAddresses, std::chrono::steady_clock::duration pipeHold, bool quiet)
    : listKey_(std::move(listKey)),
      staticKey_(std::make_shared<const noise::KeyPair>(std::move(staticKey))),
      pool_(executor),
      pipeHold_(pipeHold),
      quiet_(quiet) {
  // gateways_ is filled here and not resized by the methods below, which is why selected() can
  // hand out pointers into it. A gateway's position is its index everywhere else.
  for (auto& address : gatewayAddresses) gateways_.emplace_back().address = std::move(address);
  for (const auto& gateway : gateways_) list_.Gateways.push_back(gateway.address);
  // Needs staticKey_, which the initialiser list has already set.
  list_.QWIN = {staticPublicKey()};
}

// Serialises and signs anew at each call, so the answer follows the latest commands. The signature
// is made from the very string that is returned, before that string is moved.
Network::SignedList Network::signedList() const {
  auto body = encodeListBody(list_);
  auto signature = listSignature(listKey_, body);
  return {std::move(body), std::move(signature)};
}

std::string Network::listPublicKey() const { return encodeBase64(listKey_.publicKey()); }

std::string Network::staticPublicKey() const { return encodeBase64(staticKey_->publicKey); }

// No index means every gateway. An index counts from zero and must not be negative: with two
// gateways, 0 and 1 are found and 2 gives "no gateway 2".
Result<std::vector<GatewayState*>> Network::selected(std::optional<int> gateway) {
  std::vector<GatewayState*> chosen;
  if (!gateway) {
    for (auto& state : gateways_) chosen.push_back(&state);
    return chosen;
  }
  if (*gateway >= static_cast<int>(gateways_.size())) return Error("no gateway " + std::to_string(*gateway));
  chosen.push_back(&gateways_[*gateway]);
  return chosen;
}

// Whatever can fail in a handler comes before its first change, so a command that returns an error
// leaves the state as it was.
Result<void> Network::apply(const ControlCommand& command) {
  return std::visit(
      Overloaded{
          [&](const control::SetName& name) -> Result<void> {
            // Registering a name again replaces its whole entry, the tunnel key and the hosted
            // flag together.
            list_.Names[name.domain] = zone::NameEntry{name.hosted, name.tunnel};
            log("registered " + name.domain + " with " + name.tunnel);
            return {};
          },
          [&](const control::RemoveName& name) -> Result<void> {
            list_.Names.erase(name.domain);
            log("removed " + name.domain);
            return {};
          },
          [&](const control::SetGateways& gateways) -> Result<void> {
            // Changes what the list says, not which gateways listen; gateways_ keeps the real
            // addresses for ResetGateways.
            list_.Gateways = gateways.list;
            return {};
          },
          [&](const control::ResetGateways&) -> Result<void> {
            list_.Gateways.clear();
            for (const auto& gateway : gateways_) list_.Gateways.push_back(gateway.address);
            return {};
          },
          [&](const control::SetQwin& qwin) -> Result<void> {
            list_.QWIN = qwin.list;
            return {};
          },
          [&](const control::ResetQwin&) -> Result<void> {
            list_.QWIN = {staticPublicKey()};
            return {};
          },
          [&](const control::RotateKey&) -> Result<void> {
            auto key = noise::generateKeyPair();
            if (!key) return key.error();
            // Puts a new object in place instead of overwriting the old one: connections that hold
            // the previous pointer keep their key until they let go of it.
            staticKey_ = std::make_shared<const noise::KeyPair>(std::move(*key));
            // Must follow the assignment above, or the list would name the old key. It also
            // replaces whatever SetQwin had put there.
            list_.QWIN = {staticPublicKey()};
            log("the gateways' key is now " + staticPublicKey());
            return {};
          },
          [&](const control::SetListMode& mode) -> Result<void> {
            listMode_ = mode.mode;
            return {};
          },
          [&](const control::SetFault& fault) -> Result<void> {
            auto chosen = selected(fault.gateway);
            if (!chosen) return chosen.error();
            for (auto* gateway : *chosen) gateway->fault = fault.fault;
            return {};
          },
          [&](const control::Drop& drop) -> Result<void> {
            // Checked here because the pool is given a plain number, not a GatewayState; -1 is
            // passed on when the command names no gateway.
            if (drop.gateway && *drop.gateway >= static_cast<int>(gateways_.size())) {
              return Error("no gateway " + std::to_string(*drop.gateway));
            }
            const int dropped = pool_.drop(drop.gateway.value_or(-1));
            log("dropped " + std::to_string(dropped) + " tunnel connection(s)");
            return {};
          },
          [&](const control::SetServe& serve) -> Result<void> {
            auto chosen = selected(serve.gateway);
            if (!chosen) return chosen.error();
            for (auto* gateway : *chosen) gateway->serve = serve.mode;
            // Changes nothing; controlAnswer answers Status before it gets here, but std::visit
            // needs a handler for each type.
            return {};
          },
          [&](const control::Status&) -> Result<void> { return {}; },
      },
      command);
}

std::string Network::statusJson() const {
  boost::json::array gateways;
  for (std::size_t i = 0; i < gateways_.size(); ++i) {
    const auto& gateway = gateways_[i];
    // The pool counts connections by gateway index, so its figures are matched to gateways_ by
    // position.
    const int index = static_cast<int>(i);
    gateways.push_back(boost::json::object{{"address", gateway.address},
                                           {"live", pool_.liveCount(index)},
                                           {"held", pool_.heldCount(index)},
                                           {"admitted", gateway.admitted},
                                           {"refused", gateway.refused},
                                           {"proofs_bad", gateway.proofsBad}});
  }
  boost::json::object domains;
  // Registered names start at 0 and the live counts then overwrite them. With "a" and "b"
  // registered and the pool reporting a=2 and c=1, the result is a=2, b=0, c=1: a name without a
  // tunnel is still shown, and so is a live one no longer in the list.
  for (const auto& [domain, entry] : list_.Names) domains[domain] = 0;
  for (const auto& [domain, live] : pool_.liveByDomain()) domains[domain] = live;
  boost::json::object status;
  status["list_requests"] = listRequests_;
  status["gateways"] = std::move(gateways);
  status["domains"] = std::move(domains);
  return boost::json::serialize(status);
}

// Quiet silences only what goes through here; direct logLine calls, such as those for a failed
// start, are still written.
void Network::log(std::string_view line) const {
  if (!quiet_) logLine(line);
}

}  // namespace quill::standin
