#pragma once

#include "end_to_end.hpp"

#include <boost/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace quill::e2e {

// One answer of the monitor, as curl got it.
struct MonitorAnswer {
  int status = 0;
  std::string head;  // the status line and the fields, as sent
  std::string body;

  // The first value of field `name`, without regard to case; empty when it is missing.
  std::string field(const std::string& name) const;
  boost::json::value json() const;
};

// The monitor's port, from the line the program writes at start; 0 until that line has come.
int monitorPort(TunnelRun& run);
// Waits for the line and gives the port; 0 if it did not come within 10 seconds.
int awaitMonitor(TunnelRun& run);
// A request to the monitor with curl: `extra` arguments before the address (a method, fields).
MonitorAnswer askMonitor(int port, const std::string& path, const std::vector<std::string>& extra = {});
// /api/status, polled until `condition` holds; the last status read either way.
boost::json::value statusWhen(TunnelRun& run, int port, const std::function<bool(const boost::json::value&)>& condition,
                              std::chrono::milliseconds limit = 10s);
// The page's replay token, read from its meta field.
std::string pageToken(int port);

// Prometheus' text format read strictly: each family's HELP and TYPE before its samples, known types, names and
// labels as the format allows, one line per series. Gives each series (its name and labels as written) and value,
// or the first fault in `fault`.
std::map<std::string, double> parsePrometheus(const std::string& text, std::string& fault);

}  // namespace quill::e2e
