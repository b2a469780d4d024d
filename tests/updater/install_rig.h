// What the readiness, install and control service tests share: a status
// icon that only counts its removal, a record of the update item's labels,
// supervisors that live as long as the process (threads of an install may
// still reach them after a test), and a real server child started through
// a supervisor.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main/core/supervisor.h"
#include "statusbar/status_bar.h"
#include "support/test_support.h"
#include "updater/core_updater.h"
#include "updater_fixture.h"

namespace kvtest {

using namespace std::chrono_literals;

class FakeIcon : public kestrivale::statusbar::statusIcon {
 public:
  kestrivale::Result<void> setTemplateImage(const std::vector<unsigned char>&) override { return {}; }
  kestrivale::Result<void> setTooltip(const std::string&) override { return {}; }
  kestrivale::Result<void> setMenu(kestrivale::statusbar::menu&) override { return {}; }
  void setDoubleClickAction(kestrivale::statusbar::action) override {}
  kestrivale::Result<void> show() override { return {}; }
  void remove() override { ++removed; }
  std::atomic<int> removed{0};
};

// One call of the update item's setter, with the state stored at that moment.
struct Label {
  std::string label;
  bool enabled = false;
  std::string stateThen;
  bool operator==(const Label&) const = default;
};
inline void PrintTo(const Label& l, std::ostream* os) {
  *os << "{" << l.label << ", " << l.enabled << ", " << l.stateThen << "}";
}

// An updater (not through newCoreUpdater, which settles the feed URL) whose
// labels are recorded.
struct RecordingUpdater {
  RecordingUpdater() {
    updater = std::make_shared<kestrivale::coreUpdater>(
        [this](const std::string& label, bool enabled) {
          const std::string state = updater->status().State;
          std::lock_guard lock(mu);
          labels.push_back({label, enabled, state});
        },
        kestrivale::updateReadCaps{});
  }
  std::vector<Label> recorded() {
    std::lock_guard lock(mu);
    return labels;
  }
  // An image verified and on record, as a successful check leaves it (the
  // file is made when it is not there).
  void makeReady(const std::string& imagePath, const std::string& version = "2.0.0") {
    if (!exists(imagePath)) writeText(imagePath, "image " + version);
    std::lock_guard lock(updater->mu);
    updater->manifest = kestrivale::updateManifest{version, "https://example.invalid/i.dmg", "", ""};
    updater->installer = imagePath;
    updater->state = "ready";
  }
  void setState(const std::string& state, const std::string& message = "") { updater->setState(state, message); }

  std::shared_ptr<kestrivale::coreUpdater> updater;
  std::mutex mu;
  std::vector<Label> labels;
};

// A supervisor kept to the end of the process, in the given state with no
// child.
inline kestrivale::supervisor& keptSupervisor(const std::string& state = "stopped") {
  static auto* kept = new std::vector<std::unique_ptr<kestrivale::supervisor>>;
  static std::mutex keptMu;
  std::lock_guard lock(keptMu);
  auto& sup = *kept->emplace_back(std::make_unique<kestrivale::supervisor>());
  sup.setState(state);
  return sup;
}

// A real server child run by a supervisor, "running" and reachable: the
// port it chose (KESTRIVALE_PORT=0) is read from its listening line. The
// FIXTURE_* switches come from the environment, which the child inherits.
class ServerChild {
 public:
  ServerChild(ScopedEnv& env, const TempDir& dir, const std::string& token = "child-token-0123456789")
      : sup(keptSupervisor()) {
    env.set("KESTRIVALE_RUNTIME_DIR", runtimeDir());
    env.set("KESTRIVALE_TRAY_DATA_DIR", dir / "data");
    logPath_ = dir / "data/tray.log";
    sup.token = token;
    thread_ = std::thread([s = &sup] { s->start(0); });
    if (!sup.waitForState("running", 20s)) {
      ADD_FAILURE() << "child did not reach running: " << sup.currentState() << " " << readText(logPath_);
      return;
    }
    const std::string log = readText(logPath_);
    const std::string mark = "http://127.0.0.1:";
    const size_t at = log.find(mark);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no listening line: " << log;
      return;
    }
    sup.port = std::stoll(log.substr(at + mark.size()));
  }
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;
  ~ServerChild() {
    pid_t pid = 0;
    {
      std::lock_guard lock(sup.mu);
      if (sup.cmd) pid = sup.cmd->pid;
    }
    if (pid > 0) ::kill(-pid, SIGKILL);  // also a child that ignores SIGTERM
    thread_.join();
  }

  kestrivale::supervisor& sup;

 private:
  std::string logPath_;
  std::thread thread_;
};

}  // namespace kvtest
