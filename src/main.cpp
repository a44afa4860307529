// fernvale: serves one directory tree over HTTP and reloads open pages when it changes.

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "platform/fs.hpp"
#include "platform/httpServer.hpp"
#include "platform/lineLog.hpp"
#include "platform/mounts.hpp"
#include "platform/options.hpp"
#include "platform/router.hpp"
#include "reload/eventStream.hpp"
#include "reload/hub.hpp"
#include "reload/treeWatcher.hpp"
#include "serve/accessCheck.hpp"
#include "serve/accessLog.hpp"
#include "serve/fileHandler.hpp"

namespace {

constexpr const char* version = "0.1.0";

/// The tree watcher on a thread of its own, from its start until the object goes: then it is
/// stopped and joined, so that it never outlives the hub it broadcasts through.
struct watcherTask {
  net::io_context io;
  std::thread thread;

  watcherTask(const std::string& root, reload::sseHub& hub) {
    net::co_spawn(io, reload::watchLoop(root, hub), net::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~watcherTask() {
    io.stop();
    thread.join();
  }
  watcherTask(const watcherTask&) = delete;
  watcherTask& operator=(const watcherTask&) = delete;
};

}  // namespace

int main(int argc, char** argv) {
  // 1. options
  auto parsed = platform::parseOptions(argc, argv, std::cerr);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  platform::Options options = std::get<platform::Options>(parsed);
  platform::blankPasswords(argc, argv);  // keep the password out of the process list

  // 2. the root: -root, else $HOME, else "."
  if (options.root.empty()) {
    const char* home = std::getenv("HOME");
    options.root = (home != nullptr && *home != '\0') ? home : ".";
  }

  // 3. the root must be a directory
  auto rootInfo = platform::statFollow(options.root);
  if (!rootInfo || !rootInfo->isDir) {
    std::cerr << "invalid root: " << options.root << "\n";
    return 1;
  }

  // 4. the access log
  static platform::lineLog accessLogWriter;
  platform::lineLog* logger = nullptr;
  if (!options.log.empty()) {
    platform::errorCode error;
    accessLogWriter.fd = platform::openAppendLog(options.log, &error);
    if (accessLogWriter.fd < 0) {
      std::cerr << "log open error: open " << options.log << ": " << platform::errnoText(error.value()) << "\n";
      return 1;
    }
    logger = &accessLogWriter;
  }

  // 5, 6. the hub, and the watcher when live reload is on, with the file systems of the tree
  // whose changes it cannot see
  auto hub = reload::newHub();
  std::optional<watcherTask> watcher;
  if (options.watch) {
    hub->unseen.devices = platform::blindDevices(options.root);
    watcher.emplace(options.root, *hub);
  }

  // 7, 8. the handlers, the router and the access log around it
  // (the hub is what turns live reload on in both)
  reload::sseHub* reloading = options.watch ? hub.get() : nullptr;
  platform::router routes;
  platform::handle(routes, "/events",
                   serve::guarded(options.user, options.pass, reload::eventsHandler(reloading)));
  platform::handle(routes, "/",
                   serve::guarded(options.user, options.pass,
                                  serve::fileHandler(
                                      {options.root, options.index, options.dirlist, reloading})));
  platform::Handler handler = serve::accessLog(platform::routerHandler(std::move(routes)), logger);

  // 9. the banner; its writes are not looked at, and a reader of standard output that has
  // gone (a closed pipe) must not end the process
  ::signal(SIGPIPE, SIG_IGN);
  std::cout << "fernvale " << version << "\n"
            << "root: " << options.root << "\n"
            << "listen: http://" << options.listen << "\n";
  if (!options.user.empty()) std::cout << "auth: enabled\n";
  if (options.watch) std::cout << "live reload: enabled\n";
  std::cout.flush();

  // 10. serve until the server fails
  platform::serverConfig config;
  config.address = options.listen;
  config.handler = std::move(handler);
  std::string failure = platform::listenAndServe(config);
  std::cerr << "server error: " << failure << "\n";
  return 1;
}
