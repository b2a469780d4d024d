// Entry point: the smoke test when the first argument asks for it, else the
// tray.
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "main/app/tray_app.h"
#include "main/core/smoke_test.h"
#include "main/core/supervisor.h"
#include "platform_darwin/single_instance.h"
#include "statusbar/status_bar.h"

namespace {

// Other threads may still run: end without static destructors.
[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

void errorLine(const std::string& text) { std::fputs((text + "\n").c_str(), stderr); }

int runTray() {
  using namespace kestrivale;
  if (auto acquired = acquireSingleInstance(); !acquired) {
    errorLine(acquired.error().text);
    return 0;
  }
  // Only the tray needs libcurl (the update feed and the readiness query).
  // Its set-up reads the TLS library's configuration, so it comes after the
  // lock, and before start-up's first thread, as libcurl requires.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Made once and never destroyed: their threads run until the process ends.
  auto* appSupervisor = new supervisor();
  appSupervisor->exitOnFailure = true;
  statusbar::toolkit* kit = statusbar::newToolkit().release();
  auto* app = new trayApp(*appSupervisor, *kit);

  if (app->onReady()) {
    if (auto ran = kit->runEventLoop(*app->tray()); !ran) errorLine(ran.error().text);
  }
  app->onExit();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--smoke-test") finish(kestrivale::runSmokeTest());
  finish(runTray());
}
