#pragma once

#include "base/error.hpp"
#include "standin/gateway_settings.hpp"
#include "standin/list_mode.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quill::standin {

// One request to the control API, parsed. `gateway` unset means every gateway.
namespace control {
struct SetName {
  std::string domain;
  std::string tunnel;
  bool hosted = false;
};
struct RemoveName {
  std::string domain;
};
struct SetGateways {
  std::vector<std::string> list;
};
struct ResetGateways {};
struct SetQwin {
  std::vector<std::string> list;
};
struct ResetQwin {};
struct RotateKey {};
struct SetListMode {
  ListMode mode;
};
struct SetFault {
  std::optional<int> gateway;
  FaultSetting fault;
};
struct Drop {
  std::optional<int> gateway;
};
struct SetServe {
  std::optional<int> gateway;
  ServeMode mode;
};
struct Status {};
}  // namespace control

using ControlCommand =
    std::variant<control::SetName, control::RemoveName, control::SetGateways, control::ResetGateways,
                 control::SetQwin, control::ResetQwin, control::RotateKey, control::SetListMode, control::SetFault,
                 control::Drop, control::SetServe, control::Status>;

// The command a request to /control/... asks for, or the reason line of a 400 answer. The target is the
// request's origin form ("/control/name?domain=a.qil&tunnel=..."); "+" in the query stays a plus, since
// base64 key texts are pasted into it as they are.
Result<ControlCommand> parseControl(std::string_view method, std::string_view target);

// "a,b" → {"a","b"}; "" → {}.
std::vector<std::string> splitList(std::string_view text);

}  // namespace quill::standin
