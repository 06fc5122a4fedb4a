/*
 * Runs the tunnel program in a home folder of its own and watches it from outside, through its
 * output, signals and /proc. The environment and any replacement command are gathered first and
 * handed over by `start()`, so later changes reach only the next start. There is no process before
 * `start()`, so the calls that wait, count or send signals must follow it. The free functions at
 * the end look up and run client programs.
 */
#include "support/e2e_tunnel.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <sstream>

#include "app/site_key.hpp"

namespace quill::test {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

}  // namespace

// home_ is declared before environment_ and so exists already when its path is used here.
TunnelRun::TunnelRun(const StandIn& standin, std::string domain)
    : domain_(std::move(domain)), environment_(standin.environmentFor(home_.path())) {}

std::string TunnelRun::makeKey() {
  const fs::path settings = home_.path() / "config" / "quillmere-tunnel";
  fs::create_directories(settings);
  // Replaces whatever mode the umask left with access for the owner alone (0700).
  fs::permissions(settings, fs::perms::owner_all, fs::perm_options::replace);
  const auto key = app::loadKey(settings / (domain_ + ".key"));
  return key ? app::keyText(*key) : std::string();
}

void TunnelRun::setEnvironment(const std::string& name, const std::string& value) { environment_[name] = value; }

void TunnelRun::start(const std::vector<std::string>& arguments) {
  if (command_.empty()) {
    process_ = std::make_unique<AppProcess>(programPath(), arguments, environment_);
    return;
  }
  // The first word of the command is the program, and its other words go before the arguments:
  // {"wine", "app.exe"} started with {"a"} runs "wine app.exe a".
  std::vector<std::string> all(command_.begin() + 1, command_.end());
  all.insert(all.end(), arguments.begin(), arguments.end());
  process_ = std::make_unique<AppProcess>(command_.front(), all, environment_);
}

int TunnelRun::countOf(const std::string& text) const {
  int count = 0;
  // Each search goes on behind the last match, so matches do not overlap: "aa" counts twice in
  // "aaaa". `text` must not be empty, or the position would never advance.
  for (auto at = out().find(text); at != std::string::npos; at = out().find(text, at + text.size())) ++count;
  return count;
}

bool TunnelRun::waitForCount(const std::string& text, int count, std::chrono::milliseconds limit) {
  return process_->waitUntil([&] { return countOf(text) >= count; }, limit);
}

std::optional<std::chrono::milliseconds> TunnelRun::interrupt(std::chrono::milliseconds limit) {
  const auto sent = Clock::now();
  process_->sendSignal(SIGINT);
  if (!process_->waitForExit(limit)) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
}

int TunnelRun::openFiles() const {
  if (process_->pid() <= 0) return -1;
  std::error_code error;
  int count = 0;
  // The process may end during the walk; the error code turns that into -1 instead of an
  // exception.
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(process_->pid()) / "fd", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return error ? -1 : count;
}

std::string programOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const fs::path candidate = fs::path(folder) / name;
    // Empty PATH entries are skipped rather than taken as the current folder.
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return name;
}

ClientRun runClient(const std::vector<std::string>& command, std::chrono::milliseconds limit) {
  AppProcess client(programOnPath(command.front()), std::vector<std::string>(command.begin() + 1, command.end()), {});
  ClientRun run;
  // After a timeout the status stays -1, but the output captured so far is still copied.
  if (client.waitForExit(limit)) run.status = client.status();
  run.out = client.out();
  run.err = client.err();
  return run;
}

}  // namespace quill::test
