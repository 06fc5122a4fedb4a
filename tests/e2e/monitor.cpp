/*
 * Drives curl against the monitor's loopback port and turns what comes back into values a test can
 * compare. A test takes the port from the program's stderr through awaitMonitor and hands it to
 * askMonitor, which statusWhen and pageToken build on. Failure shows as an empty value, such as
 * port 0, status 0, a null JSON value or an empty token, so callers check for these before going
 * on. parsePrometheus needs no running program: it judges a text and reports through `fault`.
 */
#include "monitor.hpp"

#include "http/headers.hpp"

#include <regex>
#include <set>
#include <sstream>

namespace quill::e2e {

std::string MonitorAnswer::field(const std::string& name) const {
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    // getline splits at the line feed, so the carriage return of each field line is still there.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    // The length is compared first: the status line has no colon, and a longer name that merely
    // begins alike is passed over.
    if (colon == std::string::npos || colon != name.size()) continue;
    if (!quill::http::equalsIgnoringCase(line.substr(0, colon), name)) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    return value;
  }
  return {};
}

boost::json::value MonitorAnswer::json() const {
  // With an error code the parse doesn't throw; a body that isn't JSON gives null, which pollers
  // take as "not yet".
  boost::system::error_code error;
  auto value = boost::json::parse(body, error);
  return error ? boost::json::value() : value;
}

int monitorPort(TunnelRun& run) {
  // The pattern runs to the line feed, so a line that has half arrived never yields the first
  // digits of a longer port.
  static const std::regex line("The monitor is at http://127\\.0\\.0\\.1:([0-9]+)/\n");
  std::smatch match;
  const std::string& err = run.process().err();
  if (!std::regex_search(err, match, line)) return 0;
  return std::stoi(match[1].str());
}

int awaitMonitor(TunnelRun& run) {
  // The result of the wait can be dropped: after a time-out the second look gives 0.
  run.process().waitUntil([&] { return monitorPort(run) != 0; }, 10s);
  return monitorPort(run);
}

MonitorAnswer askMonitor(int port, const std::string& path, const std::vector<std::string>& extra) {
  std::vector<std::string> command{"curl", "--silent", "--show-error", "--max-time", "10", "--include"};
  command.insert(command.end(), extra.begin(), extra.end());
  command.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  const auto run = test::runClient(command);
  MonitorAnswer answer;
  // curl is run without --fail, so a 403 or 404 still exits with 0 here; status 0 means no
  // complete answer came.
  if (run.status != 0) return answer;
  const auto end = run.out.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  // Two of the four bytes stay with the head, so its last field keeps its line break; the body
  // starts after all four.
  answer.head = run.out.substr(0, end + 2);
  answer.body = run.out.substr(end + 4);
  // "HTTP/1.1 200 OK" is cut to "200 OK", and atoi stops at the space: 200.
  answer.status = std::atoi(answer.head.substr(answer.head.find(' ') + 1).c_str());
  return answer;
}

boost::json::value statusWhen(TunnelRun& run, int port, const std::function<bool(const boost::json::value&)>& condition,
                              std::chrono::milliseconds limit) {
  boost::json::value last;
  run.process().waitUntil(
      [&] {
        last = askMonitor(port, "/api/status").json();
        // The object check comes first, so conditions may use at() without meeting the null of a
        // failed request.
        return last.is_object() && condition(last);
      },
      limit);
  return last;
}

std::string pageToken(int port) {
  static const std::regex meta("<meta name=\"monitor-token\" content=\"([0-9a-f]+)\">");
  const auto page = askMonitor(port, "/");
  std::smatch match;
  return std::regex_search(page.body, match, meta) ? match[1].str() : std::string();
}

// `fault` must be empty on entry, as the loop runs only while it is. After a fault the map holds
// just what was read so far.
std::map<std::string, double> parsePrometheus(const std::string& text, std::string& fault) {
  static const std::regex help("# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .+");
  static const std::regex type("# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped)");
  // The code below uses groups 1 (name), 2 (labels with braces) and 4 (value); a new group in
  // front of them shifts these numbers.
  static const std::regex sample(
      "([a-zA-Z_:][a-zA-Z0-9_:]*)(\\{[a-zA-Z_][a-zA-Z0-9_]*=\"[^\"\\\\\\n]*\"(,[a-zA-Z_][a-zA-Z0-9_]*=\"[^\"\\\\\\n]*\")*\\})? "
      "(-?[0-9]+(\\.[0-9]+)?([eE][-+]?[0-9]+)?|NaN|[-+]Inf)");
  std::map<std::string, double> series;
  std::set<std::string> typed;
  std::set<std::string> helped;
  std::set<std::string> finished;  // families whose samples are behind us
  std::string current;
  if (!text.ends_with("\n")) fault = "the text does not end with a line feed";
  std::istringstream lines(text);
  std::string line;
  while (fault.empty() && std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_match(line, match, help)) {
      if (!helped.insert(match[1].str()).second) fault = "a second HELP for " + match[1].str();
      continue;
    }
    if (std::regex_match(line, match, type)) {
      if (!typed.insert(match[1].str()).second) fault = "a second TYPE for " + match[1].str();
      continue;
    }
    if (!std::regex_match(line, match, sample)) {
      fault = "not a sample: " + line;
      break;
    }
    const std::string family = match[1].str();
    if (!typed.count(family) || !helped.count(family)) fault = "a sample before its family's HELP and TYPE: " + line;
    // With samples of a, b, a, the change to b puts a among the finished, and its return is the
    // fault.
    if (family != current) {
      if (finished.count(family)) fault = "the samples of " + family + " are not together";
      if (!current.empty()) finished.insert(current);
      current = family;
    }
    // Labels stay as written, so the same labels in another order would make another key.
    const std::string name = family + match[2].str();
    if (!series.emplace(name, std::stod(match[4].str())).second) fault = "a series twice: " + name;
  }
  return series;
}

}  // namespace quill::e2e
