#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/app_process.hpp"
#include "support/e2e_standin.hpp"
#include "support/temp_folder.hpp"

namespace quill::test {

// The program as its user runs it, against a stand-in: a fresh home and settings folder, the stand-in's
// list address, list keys and gateway port in its environment.
class TunnelRun {
 public:
  TunnelRun(const StandIn& standin, std::string domain);

  // Writes the domain's key file before the start, as the program writes it, and gives its key text.
  std::string makeKey();
  void setEnvironment(const std::string& name, const std::string& value);
  // Starts the program with `arguments`: flags, then the domain and the target.
  void start(const std::vector<std::string>& arguments);
  // Starts `command` (a program and its first arguments, such as Wine and the Windows program) in place of the
  // program itself from now on.
  void runWith(std::vector<std::string> command) { command_ = std::move(command); }

  AppProcess& process() { return *process_; }
  // The run's own home folder; its settings folder is config/quillmere-tunnel below it.
  const std::filesystem::path& home() const { return home_.path(); }
  const std::string& out() const { return process_->out(); }
  // How many times standard output holds `text` so far.
  int countOf(const std::string& text) const;
  // Waits until standard output holds `text` at least `count` times.
  bool waitForCount(const std::string& text, int count, std::chrono::milliseconds limit);
  // Sends SIGINT and waits up to `limit` for the exit; gives the time it took, or nothing if it did not end.
  std::optional<std::chrono::milliseconds> interrupt(std::chrono::milliseconds limit);
  // The program's open file descriptors now (/proc/<pid>/fd), or -1 once it has ended.
  int openFiles() const;

 private:
  TempFolder home_;
  std::string domain_;
  std::map<std::string, std::string> environment_;
  std::vector<std::string> command_;
  std::unique_ptr<AppProcess> process_;
};

// The full path of `name` along PATH, or `name` itself when it is not found.
std::string programOnPath(const std::string& name);

// Runs a client program (curl, nghttp) to its end, its output captured; status -1 if it outlived `limit`.
struct ClientRun {
  int status = -1;
  std::string out;
  std::string err;
};
ClientRun runClient(const std::vector<std::string>& command,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace quill::test
