#include "end_to_end.hpp"

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

namespace quill::e2e {
namespace {

// The fixed seed gives the same bytes in every run, so a failed comparison can be repeated. Each
// byte is the low eight bits of one generated number.
std::string randomBytes(std::size_t size) {
  std::mt19937 generator(7);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

}  // namespace

const std::filesystem::path& windowsProgram() {
  static const auto program = std::filesystem::path(QUILL_SOURCE_DIR) / "build-windows" / "quillmere-tunnel.exe";
  return program;
}

std::string windowsPath(const std::filesystem::path& path) {
  std::string text = "Z:" + path.string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

void runUnderWine(TunnelRun& run) {
  run.runWith({(std::filesystem::path(QUILL_SOURCE_DIR) / "scripts" / "wine-run").string(), windowsProgram().string()});
  for (const char* name : {"WINEPREFIX", "PATH"}) {
    if (const char* value = std::getenv(name)) run.setEnvironment(name, value);
  }
  if (!std::getenv("WINEPREFIX")) {
    const char* home = std::getenv("HOME");
    run.setEnvironment("WINEPREFIX", std::string(home ? home : "/root") + "/.cache/quillmere-tunnel/wine");
  }
}

EndToEnd::EndToEnd()
    : index("<!doctype html>\n<title>e2e</title>\n<link rel=stylesheet href=style.css>\n<h1>Hello</h1>\n"),
      stylesheet("h1 { color: teal; }\n"),
      // Bigger than every flow-control window on the way, so that the tunnel's windows must move.
      picture(randomBytes(3 * 1024 * 1024 + 17)) {
  site.write("index.html", index);
  site.write("style.css", stylesheet);
  site.write("picture.bin", picture);
}

// The key is registered before the program starts, so its first look at the list already finds
// this computer's key. A target given by the caller replaces the site folder.
testing::AssertionResult EndToEnd::startLive(TunnelRun& run, int connections, const std::vector<std::string>& target) {
  const std::string key = run.makeKey();
  if (key.empty()) return testing::AssertionFailure() << "no key file made";
  if (auto registered = standin.registerName(kDomain, key); !registered) return registered;
  std::vector<std::string> arguments{"-connections", std::to_string(connections), kDomain};
  if (target.empty()) {
    arguments.push_back(site.path().string());
  } else {
    arguments.insert(arguments.end(), target.begin(), target.end());
  }
  run.start(arguments);
  if (!run.waitForCount(liveLine(kDomain), 1, 10s)) {
    return testing::AssertionFailure() << "no live line; output:\n" << run.out() << run.process().err();
  }
  // The live line doesn't tell how many connections are up, so the counters are polled for the
  // rest.
  if (!waitForStandIn(run, [&](const StandInStatus& status) { return allLive(status, connections); })) {
    return testing::AssertionFailure() << "the gateways never held " << connections << " connections each";
  }
  return testing::AssertionSuccess();
}

bool EndToEnd::waitForStandIn(TunnelRun& run, const std::function<bool(const StandInStatus&)>& condition,
                              std::chrono::milliseconds limit) {
  return run.process().waitUntil([&] { return condition(standin.status()); }, limit);
}

bool EndToEnd::allLive(const StandInStatus& status, int connections) {
  // Without this, a status with no gateways would pass the loop below unchecked.
  if (status.gateways.empty()) return false;
  for (const auto& gateway : status.gateways) {
    if (gateway.live != connections) return false;
  }
  const auto domain = status.domains.find(kDomain);
  // With two connections at each of two gateways the domain must count 4.
  return domain != status.domains.end() && domain->second == connections * static_cast<int>(status.gateways.size());
}

Visit EndToEnd::curlVisit(const std::string& path, bool http2, const std::string& host) const {
  std::vector<std::string> command{"curl",         "--silent",
                                   "--show-error", "--max-time",
                                   "10",           http2 ? "--http2-prior-knowledge" : "--http1.1",
                                   "--write-out",  "\n%{http_code} %{http_version}"};
  if (!host.empty()) {
    command.push_back("--header");
    command.push_back("Host: " + host);
  }
  command.push_back("http://127.0.0.1:" + std::to_string(standin.visitorPort()) + path);
  const auto run = test::runClient(command);
  Visit visit;
  // The trailer holds no line break, so the last one in the output separates it from the body even
  // if the body has its own. "Hi\n\n200 1.1" gives the body "Hi\n", status 200 and version "1.1".
  const auto lastLine = run.out.rfind('\n');
  if (run.status != 0 || lastLine == std::string::npos) return visit;
  const std::string trailer = run.out.substr(lastLine + 1);
  visit.status = std::atoi(trailer.c_str());
  visit.version = trailer.substr(trailer.find(' ') + 1);
  visit.body = run.out.substr(0, lastLine);
  return visit;
}

Visit EndToEnd::nghttpVisit(const std::string& path) const {
  // The body goes to standard output as it came; the status is read from the HAR record of the exchange.
  test::TempFolder record;
  const auto har = record.path() / "visit.har";
  const auto run = test::runClient(
      {"nghttp", "--har=" + har.string(), "http://127.0.0.1:" + std::to_string(standin.visitorPort()) + path});
  Visit visit;
  if (run.status != 0) return visit;
  std::ifstream file(har);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  boost::system::error_code error;
  // Given an error code, the parser reports a broken or empty record there instead of throwing.
  const auto parsed = boost::json::parse(text, error);
  if (error) return visit;
  const auto* status = parsed.find_pointer("/log/entries/0/response/status", error);
  if (status == nullptr || !status->is_int64()) return visit;
  visit.status = static_cast<int>(status->as_int64());
  visit.version = "2";
  visit.body = run.out;
  return visit;
}

}  // namespace quill::e2e
