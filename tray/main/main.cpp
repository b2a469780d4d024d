// Entry point: the smoke test when asked for by the first argument.
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "main/core/smoke_test.h"

namespace {

// Other threads may still run: end without static destructors.
[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, as libcurl requires.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (argc > 1 && std::string_view(argv[1]) == "--smoke-test") finish(kestrivale::runSmokeTest());
  std::fputs("kestrivale-tray: the status-bar tray is not part of this build yet; run with --smoke-test\n", stderr);
  finish(2);
}
