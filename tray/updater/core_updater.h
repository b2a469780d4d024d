// The updater: the one object that knows whether a newer version exists. It
// checks the signed feed at start and once a day, has a newer image
// downloaded and verified, and keeps the outcome as a state, a message and
// the label of the update menu item.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "main/core/supervisor.h"
#include "statusbar/status_bar.h"
#include "support/error.h"
#include "updater/manifest.h"

namespace kestrivale {

// The status snapshot published to the server child.
struct publicUpdateStatus {
  std::string State;
  std::string CurrentVersion;
  std::optional<std::string> AvailableVersion;  // absent when no newer manifest is on record
  std::optional<std::string> Message;           // absent when there is none
  friend bool operator==(const publicUpdateStatus&, const publicUpdateStatus&) = default;
};

// Sets the update item's label and whether it can be clicked; safe to call
// from any thread.
using updateMenuSetter = std::function<void(const std::string& label, bool enabled)>;

inline constexpr std::chrono::milliseconds kUpdateCheckPeriod = std::chrono::hours(24);
inline constexpr std::chrono::milliseconds kUpdateCheckDeadline = std::chrono::seconds(30);
inline constexpr size_t kMaxManifestBytes = size_t{1} << 20;

// How much of the feed's and of the image's body a check reads at most. The
// product's values are the defaults; tests make them small.
struct updateReadCaps {
  size_t manifestBytes = kMaxManifestBytes;
  uint64_t imageBytes = kMaxInstallerBytes;
};

// The feed's manifest out of its body: the first JSON value, whatever
// follows it ignored; a null value gives an empty manifest.
Result<updateManifest> decodeManifest(std::string_view body);

struct coreUpdater {
  coreUpdater(updateMenuSetter menu, updateReadCaps readCaps) : setMenu(std::move(menu)), caps(readCaps) {}
  coreUpdater(const coreUpdater&) = delete;
  coreUpdater& operator=(const coreUpdater&) = delete;

  // Guards the five fields after it; held only for short reads and writes,
  // never across network or file work or a callback.
  std::mutex mu;
  std::optional<updateManifest> manifest;  // the newer, verified manifest on record
  std::string installer;                   // path of its verified image; empty when none
  bool checking = false;                   // a check runs: checks are single-flight
  std::string state = "idle";
  std::string lastError;           // the message that goes with the state
  const updateMenuSetter setMenu;  // fixed at construction, read without the lock
  const updateReadCaps caps;

  // The schedule: returns at once when no feed is configured; otherwise
  // checks now and then at every period counted from its start, forever
  // (a stop request, which only tests make, ends it between checks).
  void start(std::chrono::milliseconds period = kUpdateCheckPeriod, std::stop_token stop = {});

  // One check of the feed, downloading a newer image. Returns no error when
  // it ended "ready" or "current" or was skipped because a check runs.
  Result<void> check(std::chrono::milliseconds deadline = kUpdateCheckDeadline);

  // State, running version, offered version and message, taken together.
  publicUpdateStatus status();

  // The install sequence: a check when no installer is on record; else,
  // once the server says it is ready, stop it, open the image and remove the
  // status icon (which ends the tray). Run on a thread of its own.
  void activate(supervisor& sup, statusbar::statusIcon* appTray,
                std::chrono::milliseconds stopWait = std::chrono::seconds(10));

  // Stores the state and its message together; an empty message clears the
  // earlier one. The menu is left alone.
  void setState(const std::string& newState, const std::string& message);

 private:
  Result<void> runCheck(std::chrono::steady_clock::time_point deadline);
  void menu(const std::string& label, bool enabled) const;
};

// Settles the feed URL (KESTRIVALE_UPDATE_FEED_URL, else the build-time URL,
// else the release server's manifest for this platform) into updateFeedURL
// and makes the updater in state "idle". Calls nothing and starts nothing.
std::shared_ptr<coreUpdater> newCoreUpdater(updateMenuSetter setMenu, updateReadCaps caps = {});

// -1, 0 or +1 as version a is older than, equal to or newer than b, read as
// major.minor.patch with anything after the third number ignored.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace kestrivale
