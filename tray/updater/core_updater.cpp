/*
 * Checks a signed update feed and tracks the updater's state for the menu and the control service.
 * start runs check once and then on each period until it is stopped. check allows one run at a
 * time and calls runCheck, which fetches, decodes, verifies and compares the manifest and
 * downloads the image when it is newer. state, lastError, manifest, installer and checking are
 * shared under mu, and status reads a snapshot of them.
 */
#include "updater/core_updater.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <limits>

#include "build_settings.h"
#include "main/core/release.h"
#include "support/env.h"
#include "support/http_client.h"
#include "support/json_fields.h"

namespace kestrivale {

namespace {

// The order here matches the fields array in decodeManifest, which member.field indexes.
constexpr std::array<jsonField, 4> kManifestFields{{
    {"version", jsonKind::string},
    {"url", jsonKind::string},
    {"sha256", jsonKind::string},
    {"signature", jsonKind::string},
}};

// The UTF-8 length of the white space character at the start of s (line
// feed excepted), 0 when there is none.
size_t spaceLength(std::string_view s) {
  if (s.empty()) return 0;
  switch (s[0]) {
    case ' ':
    case '\t':
    case '\v':
    case '\f':
    case '\r':
      return 1;
    default:
      break;
  }
  // Wider white space as UTF-8 byte strings, matched by prefix; U+0085 is included, but the line
  // feed is not.
  static constexpr std::string_view kWide[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
  };
  for (auto w : kWide)
    if (s.starts_with(w)) return w.size();
  return 0;
}

// Reads one number at s[i...]: white space other than a line feed, an
// optional sign, decimal digits. Empty when none is there or it does not fit.
std::optional<int64_t> readNumber(std::string_view s, size_t& i) {
  while (size_t n = spaceLength(s.substr(i))) i += n;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
  // A negative number may reach 2^63, one more than the positive limit, so the int64_t minimum can
  // be read.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t value = 0;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    // The test runs before multiplying: with the positive limit 9223372036854775807 and value
    // 922337203685477580, digit 7 passes (bound …580) and digit 8 fails (bound …579).
    if (overflow || value > (limit - digit) / 10) {
      overflow = true;
      // Digits are still consumed after an overflow, so i ends past the whole number.
      continue;
    }
    value = value * 10 + digit;
  }
  if (overflow) return std::nullopt;
  if (!negative) return static_cast<int64_t>(value);
  // 2^63 cannot be negated as an int64_t, so it maps straight to the minimum.
  return value == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
}

// Reads up to three dot-separated numbers after an optional "v", and the first gap leaves the rest
// at 0: "v1.2.3" gives {1,2,3}, "1.2" gives {1,2,0}, "1.x.5" gives {1,0,0}, and "1.2.3-beta" gives
// {1,2,3}.
std::array<int64_t, 3> readVersion(std::string_view s) {
  std::array<int64_t, 3> parts{0, 0, 0};
  if (s.starts_with('v')) s.remove_prefix(1);
  size_t i = 0;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) {
      if (i >= s.size() || s[i] != '.') break;
      ++i;
    }
    auto n = readNumber(s, i);
    if (!n) break;
    parts[k] = *n;
  }
  return parts;
}

}  // namespace

Result<updateManifest> decodeManifest(std::string_view body) {
  auto scan = scanJsonObject(body, kManifestFields, jsonExtent::firstValue);
  if (!scan) return passOn(scan);
  updateManifest m;
  // A JSON null feed yields an empty manifest, not an error.
  if (scan->top == jsonObjectScan::topValue::null) return m;
  if (scan->top != jsonObjectScan::topValue::object) return failure("update feed is not a JSON object");
  std::string* fields[] = {&m.Version, &m.URL, &m.SHA256, &m.Signature};
  for (const auto& member : scan->members) {
    if (member.wrongKind)
      return failure("update feed member is not a string: " + std::string(kManifestFields[member.field].key));
    if (!member.value) continue;  // null leaves the field as it is
    *fields[member.field] = std::get<std::string>(*member.value);
  }
  return m;
}

int compareVersions(std::string_view a, std::string_view b) {
  const auto x = readVersion(a);
  const auto y = readVersion(b);
  // Parts are compared as numbers, one by one, so "1.10" is newer than "1.9" and "v2" equals
  // "2.0.0".
  for (size_t k = 0; k < x.size(); ++k) {
    if (x[k] < y[k]) return -1;
    if (x[k] > y[k]) return 1;
  }
  return 0;
}

std::shared_ptr<coreUpdater> newCoreUpdater(updateMenuSetter setMenu, updateReadCaps caps) {
  std::string feed = envValue("KESTRIVALE_UPDATE_FEED_URL");
  // The environment variable wins, then a non-empty updateFeedURL, then the default release URL;
  // the choice is written back to updateFeedURL, which start and runCheck read.
  if (feed.empty()) feed = updateFeedURL.empty() ? defaultReleaseURL("updates/%s/manifest.json") : updateFeedURL;
  updateFeedURL = feed;
  return std::make_shared<coreUpdater>(std::move(setMenu), caps);
}

void coreUpdater::menu(const std::string& label, bool enabled) const {
  if (setMenu) setMenu(label, enabled);
}

void coreUpdater::setState(const std::string& newState, const std::string& message) {
  std::lock_guard lock(mu);
  state = newState;
  lastError = message;
}

publicUpdateStatus coreUpdater::status() {
  std::lock_guard lock(mu);
  publicUpdateStatus s;
  s.State = state;
  s.CurrentVersion = build::appVersion;
  if (manifest) s.AvailableVersion = manifest->Version;
  if (!lastError.empty()) s.Message = lastError;
  return s;
}

void coreUpdater::start(std::chrono::milliseconds period, std::stop_token stop) {
  // With no feed URL the updater reports "unavailable", disables the menu item and never checks.
  if (updateFeedURL.empty()) {
    setState("unavailable", "");
    menu("Updates not configured", false);
    return;
  }
  menu("Check for Updates", true);
  // Ticks fall at whole periods from here, not from the end of a check.
  auto next = std::chrono::steady_clock::now() + period;
  std::mutex waitMu;
  std::condition_variable_any wake;
  check();
  for (;;) {
    {
      std::unique_lock lock(waitMu);
      // The predicate is always false, so the wait ends only at next or when a stop is requested.
      wake.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    check();
    next += period;
    // Ticks that fell while the check ran make one more check at once.
    const auto now = std::chrono::steady_clock::now();
    // With a 60 s period and a check running from 60 s to 210 s, next becomes 120 and then 180,
    // which has already passed, so the next wait returns at once and the one after that ends at
    // 240.
    if (next <= now) next += ((now - next) / period) * period;
  }
}

Result<void> coreUpdater::check(std::chrono::milliseconds deadline) {
  {
    std::lock_guard lock(mu);
    // A call made while a check is running returns success at once without checking.
    if (checking) return {};
    checking = true;
  }
  setState("checking", "");
  // The very last thing a check does, after its request is gone.
  struct clearChecking {
    coreUpdater& u;
    // Runs when check returns, whether it succeeds, fails or throws, so the flag is never left
    // set.
    ~clearChecking() {
      std::lock_guard lock(u.mu);
      u.checking = false;
    }
  } clear{*this};
  menu("Checking for Updates...", false);
  // The deadline is fixed once here and covers both the feed request and the download.
  return runCheck(std::chrono::steady_clock::now() + deadline);
}

Result<void> coreUpdater::runCheck(std::chrono::steady_clock::time_point deadline) {
  // Every failure sets the state to "error" with a short text that also becomes an enabled menu
  // item, and passes on the underlying error.
  auto fail = [this](const std::string& text, Error err) -> Result<void> {
    setState("error", text);
    menu(text, true);
    return failure(std::move(err));
  };

  httpGetRequest request;
  request.url = updateFeedURL;
  request.deadline = deadline;
  // Read through the cap, and no further than the end of the first value,
  // so a feed that keeps its connection open after the manifest still works.
  const httpJsonAnswer answer = httpGetJsonValue(request, caps.manifestBytes);
  const httpGetOutcome& out = answer.outcome;
  if (!out.head) return fail("Update check failed", out.error.value_or(Error{"update feed request failed"}));
  if (out.head->status != 200)
    return fail("Update check failed", Error{"update feed returned " + out.head->statusText()});
  // An error that arrives with a 200 head is reported as an invalid feed rather than a failed
  // check.
  if (out.error) return fail("Invalid update feed", *out.error);
  auto decoded = decodeManifest(answer.body);
  if (!decoded) return fail("Invalid update feed", decoded.error());
  const updateManifest m = std::move(*decoded);

  // The signature is checked before the version is compared, so an unverified manifest only ever
  // leads to the error state.
  if (auto verified = verifyManifest(m); !verified) return fail("Update signature invalid", verified.error());

  // Any version that is not newer, whether equal or older, clears a manifest and installer found
  // by an earlier check.
  if (compareVersions(m.Version, build::appVersion) != 1) {
    {
      std::lock_guard lock(mu);
      manifest.reset();
      installer.clear();
    }
    setState("current", "");
    menu("Kestrivale is up to date", true);
    return {};
  }

  menu("Downloading Kestrivale " + m.Version + "...", false);
  {
    std::lock_guard lock(mu);
    // The manifest is published before the download, so status shows the available version while
    // downloading; after the download it is set again together with the installer path.
    manifest = m;
  }
  setState("downloading", "");

  auto path = downloadInstaller(deadline, m, caps.imageBytes);
  if (!path) return fail("Update download failed", path.error());

  {
    std::lock_guard lock(mu);
    manifest = m;
    installer = *path;
  }
  setState("ready", "");
  menu("Install Kestrivale " + m.Version, true);
  return {};
}

}  // namespace kestrivale
