#include "app/start.hpp"

#include <exception>
#include <string>
#include <vector>

#include "app/banner.hpp"
#include "app/domain.hpp"
#include "app/flags.hpp"
#include "app/options.hpp"
#include "app/run.hpp"
#include "app/site_key.hpp"
#include "app/usage.hpp"
#include "base/defaults.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "monitor/address.hpp"
#include "monitor/monitor.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/interrupt.hpp"
#include "platform/process.hpp"
#include "platform/settings_folder.hpp"
#include "platform/text_path.hpp"
#include "site/target.hpp"

namespace quill::app {
namespace {

constexpr int kStatusFatal = 1;
constexpr int kStatusUsage = 2;

int fatal(std::string_view message) {
  logLine(message);
  return kStatusFatal;
}

// The hand-over: the run context that Ctrl+C cancels, the supervisor loop until it returns, then the signals
// given back.
int runUntilInterrupted(asio::io_context& io, std::string domain, Ed25519Key siteKey, std::string keyText,
                        http::HandlerPtr handler, std::filesystem::path settingsFolder, int connections,
                        monitor::Events* events) {
  auto runContext = CancelContext::root(io.get_executor());
  platform::InterruptWatch interrupt(io.get_executor(), runContext);
  int status = 0;
  asio::co_spawn(io,
                 run(runContext, std::move(domain), std::move(siteKey), std::move(keyText), std::move(handler),
                     std::move(settingsFolder), connections, events),
                 [&](std::exception_ptr failure) {
                   interrupt.release();
                   // Whatever a cycle left behind must not keep the process alive once the loop has returned.
                   io.stop();
                   if (!failure) return;
                   status = kStatusFatal;
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     logLine(std::string("the supervisor loop failed: ") + e.what());
                   } catch (...) {
                     logLine("the supervisor loop failed");
                   }
                 });
  io.run();
  return status;
}

}  // namespace

int start(int argc, char** argv) {
  Options options;
  FlagSet flags;
  defineFlags(flags, options);
  const auto printUsage = [&flags] { writeConsole(kStandardError, usageText(flags)); };

  platform::prepareConsole();
  // Every return below, the fatal ones and the usage's included, first writes out what the console still holds.
  ConsoleOutput console;
  const std::vector<std::string> arguments = platform::programArguments(argc, argv);
  const auto parsed = flags.parse(arguments);
  switch (parsed.outcome) {
    case FlagParse::Outcome::help:
      printUsage();
      return 0;
    case FlagParse::Outcome::failed:
      logLine(parsed.failure);
      printUsage();
      return kStatusUsage;
    case FlagParse::Outcome::parsed:
      break;
  }
  if (parsed.args.size() != 2) {
    printUsage();
    return kStatusUsage;
  }
  const std::string& domainArgument = parsed.args[0];
  const std::string& targetArgument = parsed.args[1];

  enableTimePrefix();
  const auto domain = normalizedDomain(domainArgument);
  if (!domain) return fatal(quill::quoted(domainArgument) + " isn't a domain like " + std::string(kExampleDomain));

  // Before the first descriptor of the run is opened: every stream may hold a socket or a file.
  platform::raiseDescriptorLimit();
  // One thread runs the loop: what it queues for itself skips the scheduler's lock. Other threads (the resolver's,
  // the console's on Windows) still post through the lock.
  asio::io_context io(1);
  auto site = site::target(io.get_executor(), targetArgument);
  if (!site) return fatal(site.error().message());
  auto handler = options.quiet ? site->handler : site::logged(site->handler);

  // Before anything is made on disk: a wrong value, or a port taken, ends the start as a wrong target does.
  std::unique_ptr<monitor::Monitor> monitor;
  const auto monitorAddress = monitor::addressFromEnvironment();
  if (!monitorAddress) return fatal(monitorAddress.error().message());
  if (*monitorAddress) {
    auto opened = monitor::Monitor::open(io.get_executor(), **monitorAddress,
                                           quill::quoted(envOr(monitor::kMonitorVariable, "")));
    if (!opened) return fatal(opened.error().message());
    monitor = std::move(*opened);
  }

  auto settingsFolder = platform::prepareSettingsFolder();
  if (!settingsFolder) return fatal(settingsFolder.error().message());
  const std::filesystem::path keyPath =
      options.keyPath.empty() ? *settingsFolder / (*domain + ".key") : platform::pathFromText(options.keyPath);
  auto siteKey = loadKey(keyPath);
  if (!siteKey) return fatal(siteKey.error().message());
  auto text = keyText(*siteKey);

  writeConsole(kStandardOutput, bannerText(*domain, site->description, text));
  if (monitor) {
    logLine("The monitor is at " + monitor->url());
    monitor->setSite(handler);
    monitor->start();
  }

  return runUntilInterrupted(io, *domain, std::move(*siteKey), std::move(text), std::move(handler),
                             std::move(*settingsFolder), options.connectionCount(), monitor.get());
}

}  // namespace quill::app
