/*
 * Turns the method and target of one control request into a ControlCommand value, or into an error
 * whose text says what is wrong with the request. parseControl decodes the query into a map,
 * checks the method and picks the command by path; paths with more parameters hand the map to a
 * helper of their own. Nothing is carried out here, so a rejected request has no partial effect,
 * and no state is kept between calls.
 */
#include "standin/control_command.hpp"

#include <boost/url.hpp>

#include <charconv>
#include <map>

namespace quill::standin {
namespace {

using Query = std::map<std::string, std::string, std::less<>>;

std::optional<std::string> lookup(const Query& query, std::string_view name) {
  const auto found = query.find(name);
  if (found == query.end()) return std::nullopt;
  return found->second;
}

// Three outcomes stay apart: an absent parameter is a success holding an empty optional, a
// readable one holds its value, and other text is an error. Callers therefore test the Result
// first and the optional second.
Result<std::optional<int>> number(const Query& query, std::string_view name) {
  const auto text = lookup(query, name);
  if (!text) return std::optional<int>();
  int value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // from_chars stops at the first character it can't use, so the end check turns down "12x", where
  // it stops after 12. Empty text and values too large for int come back as an error code; "-1"
  // parses but fails the sign check.
  if (error != std::errc() || end != text->data() + text->size() || value < 0) {
    return Error(std::string(name) + " must be a number");
  }
  return std::optional<int>(value);
}

Result<ControlCommand> nameCommand(const Query& query) {
  const auto domain = lookup(query, "domain");
  if (!domain || domain->empty()) return Error("domain is missing");
  // Presence alone decides, whatever the value, and it is tested before tunnel because a removal
  // needs only the domain.
  if (lookup(query, "remove")) return ControlCommand(control::RemoveName{*domain});
  const auto tunnel = lookup(query, "tunnel");
  if (!tunnel) return Error("tunnel is missing");
  const auto hosted = lookup(query, "hosted").value_or("false");
  if (hosted != "true" && hosted != "false") return Error("hosted must be true or false");
  return ControlCommand(control::SetName{*domain, *tunnel, hosted == "true"});
}

Result<ControlCommand> listModeCommand(const Query& query) {
  const auto kind = lookup(query, "mode");
  ListMode mode;
  if (kind == "ok") {
    mode.kind = ListMode::Kind::ok;
  } else if (kind == "fail") {
    mode.kind = ListMode::Kind::fail;
  } else if (kind == "slow") {
    mode.kind = ListMode::Kind::slow;
  } else if (kind == "hang") {
    mode.kind = ListMode::Kind::hang;
  } else {
    return Error("mode must be ok, fail, slow or hang");
  }
  auto status = number(query, "status");
  if (!status) return status.error();
  if (*status) {
    if (**status < 100 || **status > 599) return Error("status must be 100 to 599");
    mode.status = **status;
  }
  auto delay = number(query, "delay_ms");
  if (!delay) return delay.error();
  if (*delay) mode.delay = std::chrono::milliseconds(**delay);
  return ControlCommand(control::SetListMode{mode});
}

Result<ControlCommand> faultCommand(const Query& query) {
  const auto mode = parseFault(lookup(query, "mode").value_or(""));
  if (!mode) return Error("mode must be none, refuse, silent, close-after-preamble or no-ping-ack");
  auto gateway = number(query, "gateway");
  if (!gateway) return gateway.error();
  FaultSetting fault{*mode};
  if (auto reason = lookup(query, "reason")) fault.reason = *reason;
  return ControlCommand(control::SetFault{*gateway, std::move(fault)});
}

Result<ControlCommand> serveCommand(const Query& query) {
  const auto mode = parseServeMode(lookup(query, "mode").value_or(""));
  if (!mode) return Error("mode must be h2 or pipe");
  auto gateway = number(query, "gateway");
  if (!gateway) return gateway.error();
  return ControlCommand(control::SetServe{*gateway, *mode});
}

}  // namespace

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  if (text.empty()) return items;
  for (;;) {
    const auto comma = text.find(',');
    items.emplace_back(text.substr(0, comma));
    // Returning only after the last piece is stored keeps empty items: "a," gives {"a",""} and
    // "a,,b" gives {"a","","b"}.
    if (comma == std::string_view::npos) return items;
    text.remove_prefix(comma + 1);
  }
}

Result<ControlCommand> parseControl(std::string_view method, std::string_view target) {
  const auto url = boost::urls::parse_origin_form(target);
  if (!url) return Error("the request target doesn't parse");
  Query query;
  // A parameter given twice keeps its last value, since each assignment overwrites the one before.
  // The default encoding_opts leave "+" alone while percent escapes are decoded.
  for (const auto& param : url->params(boost::urls::encoding_opts{})) query[param.key] = param.value;
  const std::string path = url->path();

  if (path == "/control/status") {
    if (method != "GET") return Error("use GET");
    return ControlCommand(control::Status{});
  }
  // Paths other than the status one need a POST, and this is tested before the path is known to
  // exist, so a GET to an unknown path is told "use POST".
  if (method != "POST") return Error("use POST");
  if (path == "/control/name") return nameCommand(query);
  if (path == "/control/gateways") {
    // reset wins when both parameters are given. A list that is present but empty isn't a reset:
    // it sets a list with no items.
    if (lookup(query, "reset")) return ControlCommand(control::ResetGateways{});
    const auto list = lookup(query, "list");
    if (!list) return Error("list or reset is missing");
    return ControlCommand(control::SetGateways{splitList(*list)});
  }
  if (path == "/control/qwin") {
    if (lookup(query, "reset")) return ControlCommand(control::ResetQwin{});
    const auto list = lookup(query, "list");
    if (!list) return Error("list or reset is missing");
    return ControlCommand(control::SetQwin{splitList(*list)});
  }
  if (path == "/control/rotate-key") return ControlCommand(control::RotateKey{});
  if (path == "/control/list") return listModeCommand(query);
  if (path == "/control/fault") return faultCommand(query);
  if (path == "/control/drop") {
    auto gateway = number(query, "gateway");
    if (!gateway) return gateway.error();
    return ControlCommand(control::Drop{*gateway});
  }
  if (path == "/control/serve") return serveCommand(query);
  return Error("no such control: " + path);
}

}  // namespace quill::standin
