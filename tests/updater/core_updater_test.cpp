// The updater against a real loopback feed: feed URL choice, the schedule,
// every state, message and label a check goes through, what stays on
// record, and single flight.
#include "updater/core_updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "build_settings.h"
#include "main/core/release.h"
#include "support/files.h"
#include "updater_fixture.h"

namespace {

using namespace std::chrono_literals;
using kestrivale::coreUpdater;
using kestrivale::publicUpdateStatus;
using kestrivale::updateManifest;
using kvtest::FeedServer;
using kvtest::TempDir;

const std::string kAppVersion = kestrivale::build::appVersion;

std::string errorText(const kestrivale::Result<void>& r) { return r ? "<none>" : r.error().text; }

// One call of the menu callback, with what the status said at that moment.
struct MenuCall {
  std::string label;
  bool enabled = false;
  std::string state;
  std::optional<std::string> available;
  bool checking = false;  // the single-flight flag is still set
  std::chrono::steady_clock::time_point at;
};

class UpdaterTest : public ::testing::Test {
 protected:
  TempDir dir;
  kvtest::ScopedEnv env;
  std::string savedFeed = kestrivale::updateFeedURL;
  std::unique_ptr<FeedServer> server;
  std::shared_ptr<coreUpdater> updater;
  std::string image = std::string(100000, 'k') + "image";

  mutable std::mutex callsMu;
  std::vector<MenuCall> calls;

  void SetUp() override {
    env.set("KESTRIVALE_TRAY_DATA_DIR", dir / "data");
    kvtest::writeText(dir / "image.dmg", image);
    server = std::make_unique<FeedServer>(dir.path());
  }
  void TearDown() override { kestrivale::updateFeedURL = savedFeed; }

  // A fresh updater whose feed is the given path and query of the server.
  void makeUpdater(const std::string& feedPathAndQuery, kestrivale::updateReadCaps caps = {}) {
    env.set("KESTRIVALE_UPDATE_FEED_URL", server->url(feedPathAndQuery));
    updater = kestrivale::newCoreUpdater(
        [this](const std::string& label, bool enabled) {
          const publicUpdateStatus s = updater->status();
          const bool busy = checking();
          std::lock_guard lock(callsMu);
          calls.push_back({label, enabled, s.State, s.AvailableVersion, busy, std::chrono::steady_clock::now()});
        },
        caps);
  }
  void setFeed(const std::string& pathAndQuery) { kestrivale::updateFeedURL = server->url(pathAndQuery); }

  // Writes the feed body into the server's folder under the given name.
  void serveFeed(const std::string& body, const std::string& name = "manifest.json") {
    kvtest::writeText(dir / name, body);
  }
  updateManifest offer(const std::string& version, const std::string& imageQuery = "") {
    return kvtest::manifestFor(*server, version, "/image.dmg" + imageQuery, image);
  }

  std::vector<MenuCall> menuCalls() const {
    std::lock_guard lock(callsMu);
    return calls;
  }
  void clearCalls() {
    std::lock_guard lock(callsMu);
    calls.clear();
  }
  std::string installer() {
    std::lock_guard lock(updater->mu);
    return updater->installer;
  }
  bool checking() {
    std::lock_guard lock(updater->mu);
    return updater->checking;
  }
  std::string imagePath(const std::string& version) const {
    return dir / ("data/updates/Kestrivale-" + version + ".dmg");
  }

  // Runs one check that must fail with text, shown three ways at once.
  kestrivale::Result<void> expectFailure(const std::string& text, std::chrono::milliseconds deadline = 20s) {
    clearCalls();
    auto checked = updater->check(deadline);
    EXPECT_FALSE(checked);
    const publicUpdateStatus s = updater->status();
    EXPECT_EQ(s.State, "error");
    EXPECT_EQ(s.Message, text);
    const auto got = menuCalls();
    // A failed download passed through "Downloading Kestrivale ...".
    const size_t want = text == "Update download failed" ? 3 : 2;
    EXPECT_EQ(got.size(), want);
    if (got.size() == want) {
      EXPECT_EQ(got[0].label, "Checking for Updates...");
      EXPECT_FALSE(got[0].enabled);
      EXPECT_EQ(got[0].state, "checking");
      if (want == 3) {
        EXPECT_TRUE(got[1].label.starts_with("Downloading Kestrivale ")) << got[1].label;
      }
      EXPECT_EQ(got.back().label, text);
      EXPECT_TRUE(got.back().enabled);
      EXPECT_EQ(got.back().state, "error");  // the state is stored before the label
      EXPECT_TRUE(got.back().checking);      // the flag is cleared after the last label
    }
    EXPECT_FALSE(checking());
    return checked;
  }
};

TEST_F(UpdaterTest, FeedUrlComesFromTheEnvironmentThenTheBuildThenTheReleaseServer) {
  env.set("KESTRIVALE_UPDATE_FEED_URL", "ftp://anything goes/feed");
  kestrivale::updateFeedURL = "https://build.example/feed.json";
  auto u = kestrivale::newCoreUpdater({});
  EXPECT_EQ(kestrivale::updateFeedURL, "ftp://anything goes/feed");

  env.set("KESTRIVALE_UPDATE_FEED_URL", "");  // empty counts as unset
  kestrivale::updateFeedURL = "https://build.example/feed.json";
  kestrivale::newCoreUpdater({});
  EXPECT_EQ(kestrivale::updateFeedURL, "https://build.example/feed.json");

  env.unset("KESTRIVALE_UPDATE_FEED_URL");
  kestrivale::updateFeedURL = "";
  kestrivale::newCoreUpdater({});
  EXPECT_EQ(kestrivale::updateFeedURL, std::string(kestrivale::build::releaseBaseURL) + "updates/" +
                                           kestrivale::hostReleasePlatform() + "/manifest.json");

  // A new updater is idle, with nothing on record, and has called nothing.
  EXPECT_EQ(u->status(), (publicUpdateStatus{"idle", kAppVersion, std::nullopt, std::nullopt}));
  std::lock_guard lock(u->mu);
  EXPECT_FALSE(u->manifest);
  EXPECT_EQ(u->installer, "");
  EXPECT_FALSE(u->checking);
}

TEST_F(UpdaterTest, WithoutAFeedTheScheduleNeverRunsButAnAskedCheckFails) {
  makeUpdater("/manifest.json");
  kestrivale::updateFeedURL = "";
  updater->start(10ms);  // returns at once
  auto got = menuCalls();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].label, "Updates not configured");
  EXPECT_FALSE(got[0].enabled);
  EXPECT_EQ(got[0].state, "unavailable");
  EXPECT_EQ(updater->status().Message, std::nullopt);

  expectFailure("Update check failed");
}

TEST_F(UpdaterTest, NewerVersionIsRecordedThenDownloadedThenReady) {
  // A leading v shows in the labels as sent.
  serveFeed(kvtest::manifestJson(offer("v99.0.0", "?delay=300")));
  makeUpdater("/manifest.json");

  kestrivale::Result<void> result = kestrivale::failure("not run");
  std::thread t([&] { result = updater->check(20s); });
  // While the image downloads the offer is already on record.
  EXPECT_TRUE(kvtest::waitUntil([&] { return updater->status().State == "downloading"; }));
  EXPECT_EQ(updater->status().AvailableVersion, "v99.0.0");
  EXPECT_EQ(installer(), "");
  t.join();
  EXPECT_TRUE(result) << errorText(result);

  const auto got = menuCalls();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].label, "Checking for Updates...");
  EXPECT_FALSE(got[0].enabled);
  EXPECT_EQ(got[0].state, "checking");
  // On "downloading" the label comes first, before the record and the state.
  EXPECT_EQ(got[1].label, "Downloading Kestrivale v99.0.0...");
  EXPECT_FALSE(got[1].enabled);
  EXPECT_EQ(got[1].state, "checking");
  EXPECT_EQ(got[1].available, std::nullopt);
  EXPECT_EQ(got[2].label, "Install Kestrivale v99.0.0");
  EXPECT_TRUE(got[2].enabled);
  EXPECT_EQ(got[2].state, "ready");
  EXPECT_TRUE(got[2].checking);

  EXPECT_EQ(updater->status(), (publicUpdateStatus{"ready", kAppVersion, "v99.0.0", std::nullopt}));
  EXPECT_EQ(installer(), imagePath("v99.0.0"));
  EXPECT_EQ(kvtest::readText(installer()), image);
  EXPECT_FALSE(checking());
}

TEST_F(UpdaterTest, VersionNotNewerIsCurrentAndClearsTheRecord) {
  for (const std::string& version : {kAppVersion, kAppVersion + "-beta", std::string("0.0.1")}) {
    SCOPED_TRACE(version);
    serveFeed(kvtest::manifestJson(offer("99.0.0")));
    makeUpdater("/manifest.json");
    ASSERT_TRUE(updater->check(20s));
    ASSERT_EQ(installer(), imagePath("99.0.0"));

    serveFeed(kvtest::manifestJson(offer(version)));
    clearCalls();
    EXPECT_TRUE(updater->check(20s));
    EXPECT_EQ(updater->status(), (publicUpdateStatus{"current", kAppVersion, std::nullopt, std::nullopt}));
    EXPECT_EQ(installer(), "");
    const auto got = menuCalls();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].label, "Kestrivale is up to date");
    EXPECT_TRUE(got[1].enabled);
    EXPECT_EQ(got[1].state, "current");
    EXPECT_TRUE(got[1].checking);
    // Only the record is cleared: the image stays on disk.
    EXPECT_EQ(kvtest::readText(imagePath("99.0.0")), image);
  }
}

TEST_F(UpdaterTest, RequestAndStatusFailuresAreUpdateCheckFailed) {
  makeUpdater("/manifest.json");
  serveFeed(kvtest::manifestJson(offer("99.0.0")));
  struct Case {
    std::string feed;   // path and query on the server, or a whole URL
    std::string error;  // the returned error when it is ours
  };
  const Case cases[] = {
      {"/manifest.json?status=204", "update feed returned 204 No Content"},
      {"/manifest.json?status=304", "update feed returned 304 Not Modified"},
      // Not redirects to follow, even with a Location to the good manifest.
      {"/manifest.json?status=304&location=/manifest.json", "update feed returned 304 Not Modified"},
      {"/manifest.json?status=300&location=/manifest.json", "update feed returned 300 Multiple Choices"},
      {"/manifest.json?status=305&location=/manifest.json", "update feed returned 305 Use Proxy"},
      {"/manifest.json?status=306&reason=Unused&location=/manifest.json", "update feed returned 306 Unused"},
      {"/manifest.json?status=404", "update feed returned 404 Not Found"},
      {"/manifest.json?rawstatus=500", "update feed returned 500 Internal Server Error"},
      {"/missing.json", "update feed returned 404 Not Found"},
      {"/manifest.json?chain=11", ""},
      {"/manifest.json?status=302&location=file://" + dir / "manifest.json", ""},
      {"file://" + dir / "manifest.json", ""},
      {"http://127.0.0.1:9/manifest.json", ""},
      {"http://exa mple/manifest.json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feed);
    kestrivale::updateFeedURL = c.feed.starts_with("/") ? server->url(c.feed) : c.feed;
    auto err = expectFailure("Update check failed");
    if (!c.error.empty()) {
      EXPECT_EQ(errorText(err), c.error);
    }
  }
  EXPECT_EQ(updater->status().AvailableVersion, std::nullopt);
}

TEST_F(UpdaterTest, BodiesThatDoNotDecodeAreInvalidFeeds) {
  const updateManifest m = offer("99.0.0");
  const std::string bodies[] = {
      "",
      "   ",
      "{",
      "{\"version\":\"99.0.0\",",
      "[]",
      "\"manifest\"",
      "5",
      "true",
      "{\"version\":99,\"url\":\"" + m.URL + "\",\"sha256\":\"" + m.SHA256 + "\",\"signature\":\"" + m.Signature +
          "\"}",
      "{\"version\":\"99.0.0\",\"url\":[\"" + m.URL + "\"]}",
      "{\"SIGNATURE\":{}}",
      "{\"version\":\"99.0.0\" \"url\":\"x\"}",
  };
  makeUpdater("/manifest.json");
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    serveFeed(body);
    expectFailure("Invalid update feed");
  }
}

TEST_F(UpdaterTest, DecodingIgnoresCaseExtrasNullsAndWhatFollowsTheValue) {
  const updateManifest m = offer("99.0.0");
  struct Case {
    std::string body;
    std::string message;  // "" when the check reaches "ready"
  };
  const Case cases[] = {
      {"{\"VERSION\":\"99.0.0\",\"Url\":\"" + m.URL + "\",\"sha256\":\"" + m.SHA256 + "\",\"sIgNaTuRe\":\"" +
           m.Signature + "\",\"notes\":{\"x\":[1,2]},\"size\":12}",
       ""},
      {kvtest::manifestJson(m) + "\n{\"version\":\"100.0.0\"} trailing garbage", ""},
      // A JSON null decodes to an empty manifest, which fails verification.
      {"null", "Update signature invalid"},
      {"{\"version\":\"99.0.0\",\"url\":null,\"sha256\":null,\"signature\":null}", "Update signature invalid"},
      {"{\"version\":\"99.0.0\",\"url\":\"" + m.URL + "\",\"sha256\":\"" + m.SHA256 + "\"}",
       "Update signature invalid"},
  };
  makeUpdater("/manifest.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    serveFeed(c.body);
    if (c.message.empty()) {
      EXPECT_TRUE(updater->check(20s));
      EXPECT_EQ(updater->status().State, "ready");
    } else {
      expectFailure(c.message);
    }
  }
}

TEST_F(UpdaterTest, ManifestIsReadThroughItsCap) {
  const size_t cap = 2000;
  const std::string json = kvtest::manifestJson(offer("99.0.0"));
  ASSERT_LT(json.size(), cap - 100);
  makeUpdater("/manifest.json", {cap, kestrivale::kMaxInstallerBytes});

  // The first value ends inside the cap: what follows, however long, is not read.
  serveFeed(json + std::string(50000, ' ') + "{}");
  EXPECT_TRUE(updater->check(20s));
  EXPECT_EQ(updater->status().State, "ready");

  // The value itself runs past the cap.
  std::string padded = json;
  padded.insert(1, "\"pad\":\"" + std::string(cap, 'x') + "\",");
  serveFeed(padded);
  expectFailure("Invalid update feed");

  // Just inside the cap is fine.
  std::string fits = json;
  fits.insert(1, "\"pad\":\"" + std::string(cap - json.size() - 9, 'x') + "\",");
  ASSERT_EQ(fits.size(), cap);
  serveFeed(fits);
  EXPECT_TRUE(updater->check(20s));
  EXPECT_EQ(updater->status().State, "ready");
}

TEST_F(UpdaterTest, DeadlineCoversTheFeedBodyAndTheDownload) {
  makeUpdater("/manifest.json?hold=1");
  // The whole manifest and then an open connection: no need to wait.
  serveFeed(kvtest::manifestJson(offer("99.0.0")));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(updater->check(20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(updater->status().State, "ready");
  const std::string earlier = installer();

  // Stalls, each ended by the check's one deadline. A download given a
  // deadline of its own would outlast it after a feed that took most of it.
  struct Stall {
    const char* name;
    std::string feed;
    std::string imageQuery;  // "": the offer served before stays
    std::string failure;
    std::chrono::milliseconds deadline;
    std::chrono::milliseconds bound;
  };
  const Stall stalls[] = {
      {"a feed head and then nothing", "/manifest.json?hold=1&send=0", "", "Invalid update feed", 800ms, 10s},
      {"the image", "/manifest.json", "?hold=1&send=5000", "Update download failed", 1500ms, 10s},
      {"the image after a slow feed", "/manifest.json?delay=2500", "?hold=1&send=5000", "Update download failed",
       3000ms, 3000ms + 400ms * kvtest::kSlowdown},
  };
  for (const auto& c : stalls) {
    SCOPED_TRACE(c.name);
    if (!c.imageQuery.empty()) serveFeed(kvtest::manifestJson(offer("100.0.0", c.imageQuery)));
    setFeed(c.feed);
    start = std::chrono::steady_clock::now();
    expectFailure(c.failure, c.deadline);
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.bound);
    if (c.imageQuery.empty()) continue;
    EXPECT_FALSE(kvtest::exists(imagePath("100.0.0") + ".part"));
    EXPECT_FALSE(kvtest::exists(imagePath("100.0.0")));
    // The offer is published; the earlier image stays usable.
    EXPECT_EQ(updater->status(), (publicUpdateStatus{"error", kAppVersion, "100.0.0", "Update download failed"}));
    EXPECT_EQ(installer(), earlier);
  }
}

TEST_F(UpdaterTest, LaterFailuresKeepTheVerifiedInstaller) {
  serveFeed(kvtest::manifestJson(offer("99.0.0")));
  makeUpdater("/manifest.json");
  ASSERT_TRUE(updater->check(20s));
  const std::string ready = installer();
  ASSERT_EQ(ready, imagePath("99.0.0"));

  setFeed("/manifest.json?status=404");
  expectFailure("Update check failed");
  EXPECT_EQ(installer(), ready);
  EXPECT_EQ(updater->status().AvailableVersion, "99.0.0");

  setFeed("/manifest.json");
  serveFeed("{\"version\":\"99.0.0\"}");
  expectFailure("Update signature invalid");
  EXPECT_EQ(installer(), ready);

  // The same offer again is downloaded again; this time the image is gone.
  serveFeed(kvtest::manifestJson(offer("99.0.0", "?status=404")));
  const int before = server->requests("/image.dmg");
  expectFailure("Update download failed");
  EXPECT_EQ(server->requests("/image.dmg"), before + 1);
  EXPECT_EQ(installer(), ready);
  EXPECT_EQ(kvtest::readText(ready), image);
  EXPECT_EQ(updater->status(), (publicUpdateStatus{"error", kAppVersion, "99.0.0", "Update download failed"}));
}

TEST_F(UpdaterTest, ProblemsOfAnOfferFailAtTheirStep) {
  makeUpdater("/manifest.json");
  // A checksum in capitals signed over its lower-case form verifies and downloads.
  updateManifest upper = offer("99.0.0");
  for (char& c : upper.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  serveFeed(kvtest::manifestJson(upper));
  EXPECT_TRUE(updater->check(20s));
  EXPECT_EQ(updater->status().State, "ready");

  // A checksum of the wrong length is signed but fails after the download.
  updateManifest shortSum = offer("100.0.0");
  shortSum.SHA256.pop_back();
  serveFeed(kvtest::manifestJson(kvtest::signedManifest(shortSum)));
  auto err = expectFailure("Update download failed");
  EXPECT_EQ(errorText(err), "update checksum mismatch");
  EXPECT_FALSE(kvtest::exists(imagePath("100.0.0") + ".part"));

  // An image over plain http from a host other than the loopback one.
  updateManifest remote = kvtest::signedManifest({"100.0.0", "http://updates.example/x.dmg", upper.SHA256, ""});
  serveFeed(kvtest::manifestJson(remote));
  err = expectFailure("Update signature invalid");
  EXPECT_EQ(errorText(err), "update URL must use HTTPS");

  // A version that would leave the updates folder fails before any file.
  serveFeed(kvtest::manifestJson(offer("100/0.0")));
  err = expectFailure("Update download failed");
  EXPECT_EQ(errorText(err), "invalid update version");

  // The updates folder cannot be made: a file stands in its place.
  kvtest::removeAll(dir / "data");
  ASSERT_TRUE(kestrivale::makeFolders(dir / "data"));
  kvtest::writeText(dir / "data/updates", "");
  serveFeed(kvtest::manifestJson(offer("100.0.0")));
  err = expectFailure("Update download failed");
  EXPECT_NE(errorText(err).find(dir / "data/updates"), std::string::npos) << errorText(err);
}

TEST_F(UpdaterTest, UntrustedHttpsFeedFailsTheCheck) {
  FeedServer tlsServer(dir.path(), kvtest::makeSelfSignedCert(dir));
  serveFeed(kvtest::manifestJson(offer("99.0.0")));
  makeUpdater("/manifest.json");
  kestrivale::updateFeedURL = tlsServer.url("/manifest.json");
  auto err = expectFailure("Update check failed");
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().text.find("certificate"), std::string::npos) << err.error().text;
}

TEST_F(UpdaterTest, SecondCheckWhileOneRunsReturnsAtOnceAndChangesNothing) {
  makeUpdater("/manifest.json?hold=1&send=0");
  serveFeed(kvtest::manifestJson(offer("99.0.0")));
  kestrivale::Result<void> first;
  std::thread t([&] { first = updater->check(3s); });
  ASSERT_TRUE(kvtest::waitUntil([&] { return server->requests("/manifest.json") == 1; }));
  ASSERT_TRUE(kvtest::waitUntil([&] { return menuCalls().size() == 1; }));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(updater->check(20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(updater->status(), (publicUpdateStatus{"checking", kAppVersion, std::nullopt, std::nullopt}));
  EXPECT_EQ(menuCalls().size(), 1u);
  EXPECT_TRUE(checking());
  EXPECT_EQ(server->requests("/manifest.json"), 1);

  t.join();
  EXPECT_FALSE(first);
  EXPECT_EQ(updater->status().Message, "Invalid update feed");
  EXPECT_FALSE(checking());
}

TEST_F(UpdaterTest, ScheduleChecksAtOnceThenAtWholePeriodsFromItsStart) {
  // Each check takes about 250 ms; ticks every 600 ms from the start give
  // check starts at 0, 600, 1200, 1800, where timing from the end of each
  // check would give 0, 850, 1700, 2550.
  serveFeed(kvtest::manifestJson(offer(kAppVersion)));
  makeUpdater("/manifest.json?delay=250");
  const auto start = std::chrono::steady_clock::now();
  {
    std::jthread schedule([this](std::stop_token stop) { updater->start(600ms, stop); });
    ASSERT_TRUE(kvtest::waitUntil(
        [&] {
          auto got = menuCalls();
          return std::count_if(got.begin(), got.end(),
                               [](const MenuCall& c) { return c.label == "Checking for Updates..."; }) >= 4;
        },
        20s));
  }  // stops the schedule
  std::vector<std::chrono::steady_clock::time_point> checks;
  const auto got = menuCalls();
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(got[0].label, "Check for Updates");
  EXPECT_TRUE(got[0].enabled);
  EXPECT_EQ(got[0].state, "idle");
  for (const auto& c : got)
    if (c.label == "Checking for Updates...") checks.push_back(c.at);
  ASSERT_GE(checks.size(), 4u);
  EXPECT_LT(checks[0] - start, 400ms);  // the first check does not wait for a tick
  EXPECT_GE(checks[3] - checks[0], 1700ms);
  EXPECT_LT(checks[3] - checks[0], 2300ms);
  for (size_t i = 1; i + 1 < got.size(); i += 2) {
    EXPECT_EQ(got[i].label, "Checking for Updates...");
    EXPECT_EQ(got[i + 1].label, "Kestrivale is up to date");
  }
}

}  // namespace
