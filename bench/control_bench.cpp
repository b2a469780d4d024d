// The control service alone, for a load generator: starts it with a fixed
// token, prints its port and the body of GET /status, and serves until its
// standard input ends.
//   control_bench TOKEN
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "main/core/supervisor.h"
#include "updater/control_server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: control_bench TOKEN\n");
    return 2;
  }
  auto updater =
      std::make_shared<kestrivale::coreUpdater>([](const std::string&, bool) {}, kestrivale::updateReadCaps{});
  auto* sup = new kestrivale::supervisor;  // lives as long as the service's threads
  const auto started = kestrivale::startUpdateControlServer(updater, *sup, argv[1], [] { return nullptr; });
  if (started.error) {
    std::fprintf(stderr, "control_bench: %s\n", started.error->text.c_str());
    return 1;
  }
  const std::string body = kestrivale::encodeStatusJSON(updater->status());
  std::printf("%s\n%s", started.url.substr(started.url.rfind(':') + 1).c_str(), body.c_str());
  std::fflush(stdout);
  char scrap[256];
  while (::read(STDIN_FILENO, scrap, sizeof scrap) > 0) {
  }
  started.stop();
  std::fflush(stdout);
  _exit(0);
}
