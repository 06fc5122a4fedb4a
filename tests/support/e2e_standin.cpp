#include "support/e2e_standin.hpp"

#include <boost/json.hpp>
#include <csignal>
#include <sstream>

#include "support/e2e_http.hpp"

namespace quill::test {
namespace {

using namespace std::chrono_literals;

std::uint16_t portAfterColon(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)));
}

// A field that is missing or not a signed integer reads as 0, so callers cannot tell it from a
// real zero.
int intField(const boost::json::object& object, const char* name) {
  const auto* value = object.if_contains(name);
  return value != nullptr && value->is_int64() ? static_cast<int>(value->as_int64()) : 0;
}

}  // namespace

// Also 0 when status() could not read the counters; listRequests == -1 tells the two apart.
int StandInStatus::live() const {
  int sum = 0;
  for (const auto& gateway : gateways) sum += gateway.live;
  return sum;
}

int StandInStatus::admitted() const {
  int sum = 0;
  for (const auto& gateway : gateways) sum += gateway.admitted;
  return sum;
}

int StandInStatus::refused() const {
  int sum = 0;
  for (const auto& gateway : gateways) sum += gateway.refused;
  return sum;
}

StandIn::StandIn(int gateways, const std::vector<std::string>& arguments) {
  const std::string program = (std::filesystem::path(QUILL_BUILD_DIR) / "tools" / "standin").string();
  std::vector<std::string> args{"--gateways", std::to_string(gateways), "--quiet"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  process_ = std::make_unique<AppProcess>(program, args, std::map<std::string, std::string>{});
  // The newline on both sides makes "ready" match only as a whole line after earlier output, so
  // the lines before it are complete when parsing starts.
  if (!process_->waitForOutput("\nready\n", 10s)) {
    startFailure_ = "the stand-in did not get ready; it printed:\n" + process_->out() + process_->err();
    return;
  }
  std::istringstream lines(process_->out());
  std::string word;
  std::string value;
  while (lines >> word) {
    if (word == "ready") break;
    // Read even for a word no branch knows, which keeps names and values in step when the output
    // has extra pairs.
    lines >> value;
    if (word == "zone-url") {
      zoneUrl_ = value;
      listPort_ = portAfterColon(value.substr(0, value.find('/', 7)));
    } else if (word == "zone-url-tls") {
      zoneTlsUrl_ = value;
    } else if (word == "zone-keys") {
      zoneKeys_ = value;
    } else if (word == "tunnel-port") {
      tunnelPort_ = value;
    } else if (word == "gateway") {
      gateways_.push_back(value);
    } else if (word == "visitors") {
      visitorPort_ = portAfterColon(value);
    } else if (word == "pipe") {
      pipePort_ = portAfterColon(value);
    }
  }
  // The TLS URL is not required here because it is optional. The gateway count must match the one
  // asked for.
  ready_ = listPort_ != 0 && visitorPort_ != 0 && pipePort_ != 0 && !zoneKeys_.empty() && !tunnelPort_.empty() &&
           static_cast<int>(gateways_.size()) == gateways;
  if (!ready_) startFailure_ = "the stand-in's addresses are incomplete:\n" + process_->out();
}

StandIn::~StandIn() {
  if (!ready_) return;
  // Ending early (a crash, a signal such as SIGPIPE) would have failed the test in confusing ways: say so.
  process_->sendSignal(SIGTERM);
  if (!process_->waitForExit(5s)) {
    ADD_FAILURE() << "the stand-in did not end on SIGTERM";
  } else if (process_->status() != 0) {
    ADD_FAILURE() << "the stand-in ended with status " << process_->status() << "; it printed:\n" << process_->err();
  }
}

std::map<std::string, std::string> StandIn::environmentFor(const std::filesystem::path& home) const {
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"QIL_TUNNEL_ZONE_URL", zoneUrl_},
          {"QIL_TUNNEL_ZONE_KEYS", zoneKeys_},
          {"QIL_TUNNEL_PORT", tunnelPort_}};
}

testing::AssertionResult StandIn::control(const std::string& command) const {
  const auto answer = httpRequest(listPort_, "POST", "/control/" + command);
  if (answer.status == 200 && answer.body == "ok\n") return testing::AssertionSuccess();
  return testing::AssertionFailure() << "control " << command << " answered " << answer.status << ": " << answer.body;
}

testing::AssertionResult StandIn::registerName(const std::string& domain, const std::string& tunnel,
                                               bool hosted) const {
  // control() sends its text as given, so both values are encoded here; a raw '&' in one would
  // otherwise start a new parameter.
  return control("name?domain=" + percentEncoded(domain) + "&tunnel=" + percentEncoded(tunnel) +
                 "&hosted=" + (hosted ? "true" : "false"));
}

StandInStatus StandIn::status() const {
  StandInStatus status;
  // Set before the first early return, because the default of 0 would look like a successful read
  // with no requests.
  status.listRequests = -1;
  const auto answer = httpRequest(listPort_, "GET", "/control/status");
  if (answer.status != 200) return status;
  // With an error code, malformed JSON is reported here instead of thrown, and the caller gets the
  // -1 result.
  boost::system::error_code error;
  const auto parsed = boost::json::parse(answer.body, error);
  if (error || !parsed.is_object()) return status;
  const auto& root = parsed.as_object();
  status.listRequests = intField(root, "list_requests");
  if (const auto* gateways = root.if_contains("gateways"); gateways != nullptr && gateways->is_array()) {
    for (const auto& entry : gateways->as_array()) {
      // Skipped entries leave no gap, so later gateways move up an index.
      if (!entry.is_object()) continue;
      const auto& gateway = entry.as_object();
      StandInGateway counters;
      if (const auto* address = gateway.if_contains("address"); address != nullptr && address->is_string()) {
        counters.address = std::string(address->as_string());
      }
      counters.live = intField(gateway, "live");
      counters.held = intField(gateway, "held");
      counters.admitted = intField(gateway, "admitted");
      counters.refused = intField(gateway, "refused");
      counters.proofsBad = intField(gateway, "proofs_bad");
      status.gateways.push_back(counters);
    }
  }
  if (const auto* domains = root.if_contains("domains"); domains != nullptr && domains->is_object()) {
    for (const auto& [name, count] : domains->as_object()) {
      status.domains[std::string(name)] = count.is_int64() ? static_cast<int>(count.as_int64()) : 0;
    }
  }
  return status;
}

std::vector<std::string> StandIn::listedGatewayKeys() const {
  std::vector<std::string> keys;
  const auto answer = httpRequest(listPort_, "GET", "/v1/zone");
  if (answer.status != 200) return keys;
  boost::system::error_code error;
  const auto parsed = boost::json::parse(answer.body, error);
  if (error || !parsed.is_object()) return keys;
  if (const auto* qwin = parsed.as_object().if_contains("qwin"); qwin != nullptr && qwin->is_array()) {
    for (const auto& key : qwin->as_array()) {
      // Entries that are not strings are dropped, so the result can be shorter than the array.
      if (key.is_string()) keys.emplace_back(key.as_string());
    }
  }
  return keys;
}

}  // namespace quill::test
