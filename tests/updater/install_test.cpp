// The install sequence: a check when no image is on record, the waiting
// message when the server is busy, and otherwise stop, open the image
// (through the fake open, which records its argument) and remove the icon.
#include "install_rig.h"
#include "main/core/release.h"

namespace {

using namespace std::chrono_literals;
using kvtest::Label;
using kvtest::ScopedEnv;
using kvtest::TempDir;

// What the fake open writes for one call with one argument.
std::string openRecord(const std::string& arg) { return "open 1\n" + std::to_string(arg.size()) + ":" + arg + "\n"; }

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Env::forTest puts the fake desktop commands first on PATH. The fake open writes its records
    // to FAKE_DESKTOP_LOG.
    const kvtest::Env e = kvtest::Env::forTest(dir);
    fakePath = e.get("PATH");
    env.set("PATH", fakePath);
    env.set("FAKE_DESKTOP_LOG", desktopLog);
    env.unset("FAKE_OPEN");
  }
  // updateFeedURL is a global that some tests overwrite, so it is restored after each test.
  void TearDown() override { kestrivale::updateFeedURL = savedFeed; }

  kestrivale::publicUpdateStatus status() { return rec.updater->status(); }
  std::string desktop() const { return kvtest::readText(desktopLog); }

  TempDir dir;
  ScopedEnv env;
  std::string fakePath;  // the fake desktop commands first
  // Members are set up in declaration order. savedFeed is captured before any test body runs, and
  // dir must stay declared above desktopLog and image, which are built from it.
  const std::string savedFeed = kestrivale::updateFeedURL;
  const std::string desktopLog = dir / "desktop.log";
  const std::string image = dir / "Kestrivale 2.0.0.dmg";
  kvtest::RecordingUpdater rec;
  kvtest::FakeIcon icon;
};

TEST_F(InstallTest, WithoutAnImageOnRecordItChecksInstead) {
  // Nothing listens on port 9, so the check fails at once.
  kestrivale::updateFeedURL = "http://127.0.0.1:9/manifest.json";  // refuses at once
  auto& sup = kvtest::keptSupervisor("stopped");
  // With no image on record, activate runs a check instead of installing. The earlier download
  // failure is replaced by the check failure.
  rec.setState("error", "Update download failed");
  rec.updater->activate(sup, &icon);
  EXPECT_EQ(status().State, "error");
  EXPECT_EQ(status().Message, "Update check failed");
  EXPECT_EQ(rec.recorded(), (std::vector<Label>{{"Checking for Updates...", false, "checking"},
                                                {"Update check failed", true, "error"}}));
  EXPECT_EQ(icon.removed, 0);
  EXPECT_EQ(desktop(), "");
}

TEST_F(InstallTest, AnImageGoneFromDiskIsDownloadedAgainAndTheServerLeftAlone) {
  kvtest::FeedServer feed(dir.path());
  const std::string bytes = "the image of 99.0.0";
  kvtest::writeText(dir / "image.dmg", bytes);
  kvtest::writeText(dir / "manifest.json",
                    kvtest::manifestJson(kvtest::manifestFor(feed, "99.0.0", "/image.dmg", bytes)));
  kestrivale::updateFeedURL = feed.url("/manifest.json");
  TempDir childDir;
  ScopedEnv childEnv;
  // The child's data folder is also where the updater puts downloads, which is why the image path
  // lies under childDir.
  kvtest::ServerChild child(childEnv, childDir);  // its data folder is the updater's too
  ASSERT_TRUE(rec.updater->check(20s));
  const std::string path = childDir / "data/updates/Kestrivale-99.0.0.dmg";
  struct Case {
    const char* name;
    void (*gone)(const std::string& path);
  };
  const Case cases[] = {
      {"image deleted", [](const std::string& p) { ::unlink(p.c_str()); }},
      {"updates folder cleared", [](const std::string& p) { kvtest::removeAll(p.substr(0, p.rfind('/'))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(rec.updater->mu);
      // The previous case's check downloaded the image again to the same path, so each case starts
      // with it on record.
      ASSERT_EQ(rec.updater->installer, path);
    }
    c.gone(path);
    // Only the labels recorded by this activate are compared.
    const size_t before = rec.recorded().size();
    rec.updater->activate(child.sup, &icon, 5s);
    // A new check ran and brought the image back; nothing was stopped or opened.
    const auto labels = rec.recorded();
    // While downloading, the stored state is still "checking". "ready" is reached only with the
    // install label.
    EXPECT_EQ(std::vector<Label>(labels.begin() + static_cast<long>(before), labels.end()),
              (std::vector<Label>{{"Checking for Updates...", false, "checking"},
                                  {"Downloading Kestrivale 99.0.0...", false, "checking"},
                                  {"Install Kestrivale 99.0.0", true, "ready"}}));
    EXPECT_EQ(kvtest::readText(path), bytes);
    EXPECT_EQ(child.sup.currentState(), "running");
    EXPECT_EQ(icon.removed, 0);
    EXPECT_EQ(desktop(), "");
  }
}

TEST_F(InstallTest, BusyServerLeavesTheUpdateWaiting) {
  struct Case {
    const char* name;
    // A non-empty state uses a childless supervisor in that state. An empty one runs a real child
    // whose readiness answer is c.answer.
    const char* serverState;  // empty: a running child with this answer
    std::string answer;
    std::string message;
  };
  const Case cases[] = {
      {"starting", "starting", "", "Update waits for: server is starting"},
      {"stopping", "stopping", "", "Update waits for: server is stopping"},
      {"two reasons", "", R"({"ready":false,"reasons":["indexing","export, 2 albums"]})",
       "Update waits for: indexing, export, 2 albums"},
      {"no reasons", "", R"({"ready":false})", "Update waits for: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::RecordingUpdater fresh;
    fresh.makeReady(image);
    // The earlier error gives way to "ready" with the waiting message, and the image stays on
    // record.
    fresh.setState("error", "Update launch failed");  // an earlier attempt
    TempDir childDir;
    ScopedEnv childEnv;
    std::unique_ptr<kvtest::ServerChild> child;
    kestrivale::supervisor* sup = nullptr;
    if (*c.serverState) {
      sup = &kvtest::keptSupervisor(c.serverState);
    } else {
      childEnv.set("FIXTURE_READINESS", c.answer);
      child = std::make_unique<kvtest::ServerChild>(childEnv, childDir);
      sup = &child->sup;
    }
    const std::string serverBefore = sup->currentState();
    fresh.updater->activate(*sup, &icon);
    EXPECT_EQ(fresh.updater->status().State, "ready");
    EXPECT_EQ(fresh.updater->status().Message, c.message);
    EXPECT_EQ(fresh.recorded(), (std::vector<Label>{{c.message, true, "ready"}}));
    EXPECT_EQ(sup->currentState(), serverBefore);  // nothing was stopped
    std::lock_guard lock(fresh.updater->mu);
    EXPECT_EQ(fresh.updater->installer, image);
  }
  EXPECT_EQ(icon.removed, 0);
  EXPECT_EQ(desktop(), "");
}

TEST_F(InstallTest, ReadyServerIsStoppedTheImageOpenedAndTheIconRemoved) {
  for (const char* server : {"stopped", "error", "running child"}) {
    SCOPED_TRACE(server);
    kvtest::RecordingUpdater fresh;
    fresh.makeReady(image);
    kvtest::FakeIcon removable;
    ::unlink(desktopLog.c_str());
    TempDir childDir;
    ScopedEnv childEnv;
    std::unique_ptr<kvtest::ServerChild> child;
    kestrivale::supervisor* sup = nullptr;
    if (std::string(server) == "running child") {
      child = std::make_unique<kvtest::ServerChild>(childEnv, childDir);  // ready, ends on SIGTERM
      sup = &child->sup;
    } else {
      sup = &kvtest::keptSupervisor(server);
    }
    fresh.updater->activate(*sup, &removable, 5s);
    EXPECT_EQ(removable.removed, 1);
    if (child) {
      // Only the real child can be checked for being stopped. The childless supervisors were
      // already stopped or in error.
      EXPECT_EQ(sup->currentState(), "stopped");
    }
    // The state, message and label stay as they were until the tray exits.
    EXPECT_EQ(fresh.updater->status().State, "ready");
    EXPECT_EQ(fresh.updater->status().Message, std::nullopt);
    EXPECT_TRUE(fresh.recorded().empty());
    // The record is polled rather than read at once. It must show exactly one open call whose
    // argument is the image path.
    EXPECT_TRUE(kvtest::waitUntil([&] { return desktop() == openRecord(image); })) << desktop();
  }
}

TEST_F(InstallTest, FailuresAfterTheQuestionKeepTheImageForTheNextTry) {
  TempDir childDir;
  ScopedEnv childEnv;
  // This child ignores SIGTERM, so the stop fails within activate's 300 ms. ServerChild's
  // destructor later ends it with SIGKILL to its process group.
  childEnv.set("FIXTURE_IGNORE_SIGTERM", "1");
  kvtest::ServerChild stubborn(childEnv, childDir);
  // An empty directory used as PATH leaves no open command to find.
  TempDir noCommands;
  struct Case {
    const char* name;
    kestrivale::supervisor* sup;
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {"child ignores SIGTERM", &stubborn.sup, fakePath, "Could not stop server for update"},
      {"no open command", &kvtest::keptSupervisor("stopped"), noCommands.path(), "Update launch failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::RecordingUpdater fresh;
    fresh.makeReady(image);
    env.set("PATH", c.path);
    const auto before = std::chrono::steady_clock::now();
    fresh.updater->activate(*c.sup, &icon, 300ms);
    // Both failures must come quickly, well within 4 s, even with the stubborn child.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
    EXPECT_EQ(fresh.updater->status().State, "error");
    EXPECT_EQ(fresh.updater->status().Message, c.text);
    EXPECT_EQ(fresh.recorded(), (std::vector<Label>{{c.text, true, "error"}}));
    std::lock_guard lock(fresh.updater->mu);
    EXPECT_EQ(fresh.updater->installer, image);
  }
  // The stop was asked for but never completed, so the supervisor is left in "stopping".
  EXPECT_EQ(stubborn.sup.currentState(), "stopping");
  EXPECT_EQ(icon.removed, 0);
  EXPECT_EQ(desktop(), "");
}

}  // namespace
