// The loopback control service through which the server child reads the
// update status, asks for a check or an install, and has the user choose a
// folder. Every request carries the desktop token.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "main/core/supervisor.h"
#include "statusbar/status_bar.h"
#include "support/error.h"
#include "updater/core_updater.h"
#include "updater/http_listener.h"

namespace kestrivale {

struct controlServerStart {
  std::string url;             // "http://127.0.0.1:PORT"; empty on failure
  std::function<void()> stop;  // closes the listener and every connection; does nothing after a failure
  std::optional<Error> error;
};

// The status icon as it is at the moment of an accepted install.
using statusIconGetter = std::function<statusbar::statusIcon*()>;

// The service's router: what the listener runs for every request.
httpHandler controlServiceHandler(std::shared_ptr<coreUpdater> updater, supervisor& sup, const std::string& token,
                                  statusIconGetter appTray);

controlServerStart startUpdateControlServer(std::shared_ptr<coreUpdater> updater, supervisor& sup,
                                            const std::string& token, statusIconGetter appTray,
                                            std::chrono::milliseconds headerLimit = std::chrono::seconds(3),
                                            std::size_t maxConnections = 0);  // 0: from the open-file limit

// The status JSON: one compact object and a line feed.
std::string encodeStatusJSON(const publicUpdateStatus& status);

}  // namespace kestrivale
