/*
 * Feeds pairs of method and target to `parseControl` and checks either the command that comes out
 * or the message of the failure. The cases sit in one table, and a single test walks it. A row
 * that should parse carries a check built by `is<Command>()`, which first pins down the variant's
 * alternative and then looks at its fields. A row that should fail leaves the check unset and
 * gives a part of the expected message instead.
 */
#include "standin/control_command.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quill::standin {
namespace {

struct Case {
  const char* method;
  const char* target;
  std::function<void(const ControlCommand&)> check;  // unset: the parse must fail
  // Read just for rows without a check; rows that parse leave it at its default.
  const char* failure = "";
};

// Builds a row's check. The ASSERT leaves the lambda when the variant holds another alternative,
// so `std::get` below it can't throw. Without `more`, the alternative is the whole check, which
// suits commands such as `RotateKey`.
template <class Command>
std::function<void(const ControlCommand&)> is(std::function<void(const Command&)> more = {}) {
  return [more](const ControlCommand& command) {
    ASSERT_TRUE(std::holds_alternative<Command>(command)) << "alternative " << command.index();
    if (more) more(std::get<Command>(command));
  };
}

const Case kCases[] = {
    // A key text pasted as it is keeps its "+" and "=".
    {"POST", "/control/name?domain=demo.qil&tunnel=ab+c/d==",
     is<control::SetName>([](const control::SetName& name) {
       EXPECT_EQ(name.domain, "demo.qil");
       // The value is split from its name at the first `=`, so the two at the end belong to the
       // key text, and `+` isn't turned into a space as form decoding would do.
       EXPECT_EQ(name.tunnel, "ab+c/d==");
       EXPECT_FALSE(name.hosted);
     })},
    {"POST", "/control/name?domain=demo.qil&tunnel=ab%2Bc&hosted=true",
     is<control::SetName>([](const control::SetName& name) {
       // Percent escapes are still decoded: `ab%2Bc` arrives as `ab+c`.
       EXPECT_EQ(name.tunnel, "ab+c");
       EXPECT_TRUE(name.hosted);
     })},
    {"POST", "/control/name?domain=demo.qil&tunnel=", is<control::SetName>([](const control::SetName& name) {
       // A parameter that is present but empty is accepted as an empty key, whereas leaving
       // `tunnel` out is the failure "tunnel is missing" further down.
       EXPECT_EQ(name.tunnel, "");
     })},
    {"POST", "/control/name?domain=demo.qil&remove=1",
     is<control::RemoveName>([](const control::RemoveName& name) { EXPECT_EQ(name.domain, "demo.qil"); })},
    {"POST", "/control/name?tunnel=k", {}, "domain is missing"},
    {"POST", "/control/name?domain=demo.qil", {}, "tunnel is missing"},
    {"POST", "/control/name?domain=d.qil&tunnel=k&hosted=yes", {}, "hosted must be true or false"},
    {"POST", "/control/gateways?list=a,,b", is<control::SetGateways>([](const control::SetGateways& set) {
       // An empty item between two commas is kept, so `a,,b` gives three entries and not two.
       EXPECT_EQ(set.list, (std::vector<std::string>{"a", "", "b"}));
     })},
    {"POST", "/control/gateways?list=",
     is<control::SetGateways>([](const control::SetGateways& set) { EXPECT_TRUE(set.list.empty()); })},
    {"POST", "/control/gateways?reset=1", is<control::ResetGateways>()},
    {"POST", "/control/gateways", {}, "list or reset is missing"},
    {"POST", "/control/qwin?list=K1,K2", is<control::SetQwin>([](const control::SetQwin& set) {
       EXPECT_EQ(set.list, (std::vector<std::string>{"K1", "K2"}));
     })},
    {"POST", "/control/qwin?reset=1", is<control::ResetQwin>()},
    {"POST", "/control/rotate-key", is<control::RotateKey>()},
    {"POST", "/control/list?mode=fail&status=500", is<control::SetListMode>([](const control::SetListMode& set) {
       EXPECT_EQ(set.mode.kind, ListMode::Kind::fail);
       EXPECT_EQ(set.mode.status, 500);
     })},
    {"POST", "/control/list?mode=fail", is<control::SetListMode>([](const control::SetListMode& set) {
       // With no `status` given, a failing list answers 503.
       EXPECT_EQ(set.mode.status, 503);
     })},
    {"POST", "/control/list?mode=slow&delay_ms=250", is<control::SetListMode>([](const control::SetListMode& set) {
       EXPECT_EQ(set.mode.kind, ListMode::Kind::slow);
       EXPECT_EQ(set.mode.delay, std::chrono::milliseconds(250));
     })},
    {"POST", "/control/list?mode=hang", is<control::SetListMode>()},
    {"POST", "/control/list?mode=sometimes", {}, "mode must be ok, fail, slow or hang"},
    {"POST", "/control/list?mode=fail&status=5x", {}, "status must be a number"},
    {"POST", "/control/list?mode=fail&status=42", {}, "status must be 100 to 599"},
    {"POST", "/control/fault?mode=refuse&gateway=1&reason=go%20away",
     is<control::SetFault>([](const control::SetFault& set) {
       // The optional gateway arrives as a number and the reason is percent-decoded, `go%20away`
       // becoming "go away".
       EXPECT_EQ(set.gateway, 1);
       EXPECT_EQ(set.fault.mode, Fault::refuse);
       EXPECT_EQ(set.fault.reason, "go away");
     })},
    {"POST", "/control/fault?mode=refuse", is<control::SetFault>([](const control::SetFault& set) {
       // Without `gateway` the field stays `nullopt`, which is distinct from gateway 0, and a
       // missing reason is filled with a default text.
       EXPECT_EQ(set.gateway, std::nullopt);
       EXPECT_EQ(set.fault.reason, "this computer isn't the domain's tunnel");
     })},
    {"POST", "/control/fault?mode=close-after-preamble",
     is<control::SetFault>([](const control::SetFault& set) { EXPECT_EQ(set.fault.mode, Fault::closeAfterPreamble); })},
    {"POST", "/control/fault?mode=no-ping-ack",
     is<control::SetFault>([](const control::SetFault& set) { EXPECT_EQ(set.fault.mode, Fault::noPingAck); })},
    {"POST", "/control/fault?mode=bite", {}, "mode must be none"},
    {"POST", "/control/fault?mode=none&gateway=-1", {}, "gateway must be a number"},
    {"POST", "/control/drop", is<control::Drop>([](const control::Drop& drop) { EXPECT_EQ(drop.gateway, std::nullopt); })},
    {"POST", "/control/drop?gateway=0", is<control::Drop>([](const control::Drop& drop) { EXPECT_EQ(drop.gateway, 0); })},
    {"POST", "/control/serve?mode=pipe&gateway=1", is<control::SetServe>([](const control::SetServe& set) {
       EXPECT_EQ(set.mode, ServeMode::pipe);
       EXPECT_EQ(set.gateway, 1);
     })},
    {"POST", "/control/serve?mode=h3", {}, "mode must be h2 or pipe"},
    {"GET", "/control/status", is<control::Status>()},
    {"POST", "/control/status", {}, "use GET"},
    {"GET", "/control/drop", {}, "use POST"},
    {"POST", "/control/explode", {}, "no such control: /control/explode"},
};

TEST(StandinControl, Requests) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto command = parseControl(c.method, c.target);
    if (c.check) {
      // A failed ASSERT here ends the whole test, skipping the rows that follow. One inside
      // `c.check` leaves just that check, and the loop goes on.
      ASSERT_TRUE(command) << command.error().message();
      c.check(*command);
    } else {
      ASSERT_FALSE(command);
      // Matching a part is enough, so rows can quote the start of a longer message, as "mode must
      // be none" does.
      EXPECT_NE(command.error().message().find(c.failure), std::string::npos) << command.error().message();
    }
  }
}

}  // namespace
}  // namespace quill::standin
