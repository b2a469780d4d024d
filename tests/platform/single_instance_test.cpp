// The single-instance lock, held across real processes.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform_darwin/single_instance.h"
#include "support/test_support.h"

namespace {
// Runs once just before the next exclusive flock of this process, so a test
// can act between the opening of a lock file and its locking.
std::function<void()> beforeNextLock;
}  // namespace

// Every flock of this test program comes here first.
extern "C" int flock(int fd, int op) noexcept {
  static const auto real = reinterpret_cast<int (*)(int, int)>(::dlsym(RTLD_NEXT, "flock"));
  if (beforeNextLock && (op & LOCK_EX)) std::exchange(beforeNextLock, nullptr)();
  return real(fd, op);
}

namespace kestrivale {
namespace {

using kvtest::TempDir;

const std::string alreadyRunning = "Kestrivale tray is already running";

class ScopedDataDir {
 public:
  explicit ScopedDataDir(const std::string& dir) {
    if (const char* v = std::getenv("KESTRIVALE_TRAY_DATA_DIR")) old_ = v;
    ::setenv("KESTRIVALE_TRAY_DATA_DIR", dir.c_str(), 1);
  }
  ~ScopedDataDir() {
    if (old_) ::setenv("KESTRIVALE_TRAY_DATA_DIR", old_->c_str(), 1);
    else ::unsetenv("KESTRIVALE_TRAY_DATA_DIR");
  }

 private:
  std::optional<std::string> old_;
};

// Another process (a fork of this single-threaded test) that acquires the
// lock for a data directory, reports the outcome, and holds on until told to
// release or to end without releasing, as a crashed tray would.
class Holder {
 public:
  explicit Holder(const std::string& dataDir) {
    int report[2], control[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(control[1]);
      ::setenv("KESTRIVALE_TRAY_DATA_DIR", dataDir.c_str(), 1);
      Result<void> st = acquireSingleInstance();
      std::string msg = st ? "ok" : st.error().text;
      [[maybe_unused]] ssize_t w = ::write(report[1], msg.data(), msg.size());
      ::close(report[1]);
      char c = 0;
      ssize_t n = ::read(control[0], &c, 1);
      if (n == 1 && c == 'r') releaseSingleInstance();
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(control[0]);
    control_ = control[1];
    char buf[256];
    ssize_t n;
    while ((n = ::read(report[0], buf, sizeof buf)) > 0) outcome_.append(buf, static_cast<size_t>(n));
    ::close(report[0]);
  }
  ~Holder() { end(false); }

  pid_t pid() const { return pid_; }
  const std::string& outcome() const { return outcome_; }

  // Ends the holder, through its release or without it.
  void end(bool release) {
    if (control_ < 0) return;
    if (release) {
      [[maybe_unused]] ssize_t w = ::write(control_, "r", 1);
    }
    ::close(control_);
    control_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  std::string outcome_;
};

// Another process holds the lock for a fresh data directory.
class HeldByAnother : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(holder.outcome(), "ok"); }
  TempDir dir;
  const std::string data = dir / "data";
  const std::string lock = data + "/tray.lock";
  Holder holder{data};
};

TEST_F(HeldByAnother, SecondProcessIsRefusedAndLeavesTheHolderAlone) {
  EXPECT_EQ(kvtest::readText(lock), std::to_string(holder.pid()));

  ScopedDataDir scoped(data);
  Result<void> st = acquireSingleInstance();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, alreadyRunning);
  EXPECT_EQ(kvtest::readText(lock), std::to_string(holder.pid()));

  // The refused start holds nothing, so its release must not touch the file.
  releaseSingleInstance();
  EXPECT_EQ(kvtest::readText(lock), std::to_string(holder.pid()));

  // Once the holder has released, the file is gone and the lock is free.
  holder.end(true);
  EXPECT_FALSE(kvtest::exists(lock));
  ASSERT_TRUE(acquireSingleInstance());
  EXPECT_EQ(kvtest::readText(lock), std::to_string(::getpid()));
  releaseSingleInstance();
}

TEST_F(HeldByAnother, AHolderThatLeavesBetweenOurOpenAndOurLockLeavesUsTheFileAtThePath) {
  // We open the holder's file; it deletes the file and unlocks before we
  // lock, so our lock lands on a file nobody else will ever open.
  beforeNextLock = [&] { holder.end(true); };
  ScopedDataDir scoped(data);
  ASSERT_TRUE(acquireSingleInstance());
  EXPECT_FALSE(beforeNextLock);
  EXPECT_EQ(kvtest::readText(lock), std::to_string(::getpid()));
  // The lock is on the file at the path: a further start is refused.
  Holder third(data);
  EXPECT_EQ(third.outcome(), alreadyRunning);
  releaseSingleInstance();
  EXPECT_FALSE(kvtest::exists(lock));
}

TEST(SingleInstance, HoldsAgainstAnotherProcessUntilReleased) {
  TempDir dir;
  const std::string data = dir / "data";
  ScopedDataDir scoped(data);
  ASSERT_TRUE(acquireSingleInstance());
  {
    Holder second(data);
    EXPECT_EQ(second.outcome(), alreadyRunning);
  }
  EXPECT_EQ(kvtest::readText(data + "/tray.lock"), std::to_string(::getpid()));
  releaseSingleInstance();
  EXPECT_FALSE(kvtest::exists(data + "/tray.lock"));
  Holder third(data);
  EXPECT_EQ(third.outcome(), "ok");
}

TEST(SingleInstance, DifferentDataDirectoriesRunSideBySide) {
  TempDir dir;
  Holder first(dir / "one");
  ASSERT_EQ(first.outcome(), "ok");
  Holder second(dir / "two");
  EXPECT_EQ(second.outcome(), "ok");
  EXPECT_EQ(kvtest::readText(dir / "one/tray.lock"), std::to_string(first.pid()));
  EXPECT_EQ(kvtest::readText(dir / "two/tray.lock"), std::to_string(second.pid()));
}

TEST(SingleInstance, FileLeftByAnEndedHolderIsTakenOver) {
  TempDir dir;
  const std::string data = dir / "data";
  const std::string lock = data + "/tray.lock";
  {
    Holder crashed(data);
    ASSERT_EQ(crashed.outcome(), "ok");
    crashed.end(false);  // no release: the file stays
  }
  ASSERT_TRUE(kvtest::exists(lock));
  // A longer stale id must leave no digits behind.
  kvtest::writeText(lock, "99999999999999999999", 0640);
  ScopedDataDir scoped(data);
  ASSERT_TRUE(acquireSingleInstance());
  EXPECT_EQ(kvtest::readText(lock), std::to_string(::getpid()));
  EXPECT_EQ(kvtest::fileMode(lock), 0640u);  // an existing file keeps its mode
  releaseSingleInstance();
  EXPECT_FALSE(kvtest::exists(lock));
}

TEST(SingleInstance, CreatesMissingDataDirectoryPrivately) {
  TempDir dir;
  const std::string data = dir / "a/b/data";
  ScopedDataDir scoped(data);
  mode_t old = ::umask(0);  // what we get must not depend on the caller's umask
  Result<void> st = acquireSingleInstance();
  ::umask(old);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(kvtest::fileMode(dir / "a"), 0700u);
  EXPECT_EQ(kvtest::fileMode(data), 0700u);
  EXPECT_EQ(kvtest::fileMode(data + "/tray.lock"), 0600u);
  releaseSingleInstance();
}

TEST(SingleInstance, LockIsNotInheritedByChildren) {
  TempDir dir;
  const std::string data = dir / "data";
  ScopedDataDir scoped(data);
  ASSERT_TRUE(acquireSingleInstance());
  const std::string lock = std::filesystem::canonical(data + "/tray.lock").string();
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || target.string() != lock) continue;
    ++found;
    int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "lock descriptor " << fd << " is inherited by children";
  }
  EXPECT_EQ(found, 1);
  releaseSingleInstance();
}

TEST(SingleInstance, FailuresBeforeTheLockNameThePath) {
  TempDir dir;
  kvtest::writeText(dir / "file", "x");
  {
    // The data directory's parent is a file.
    ScopedDataDir scoped(dir / "file/data");
    Result<void> st = acquireSingleInstance();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text.rfind("mkdir " + dir / "file", 0), 0u) << st.error().text;
  }
  {
    // tray.lock is a folder: it cannot be opened for writing.
    std::filesystem::create_directories(dir / "data/tray.lock");
    ScopedDataDir scoped(dir / "data");
    Result<void> st = acquireSingleInstance();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text.rfind("open " + dir / "data/tray.lock: ", 0), 0u) << st.error().text;
    releaseSingleInstance();
    EXPECT_TRUE(kvtest::exists(dir / "data/tray.lock"));
  }
}

TEST(SingleInstance, ReleaseWithoutAcquireDoesNothing) {
  TempDir dir;
  const std::string data = dir / "data";
  std::filesystem::create_directories(data);
  kvtest::writeText(data + "/tray.lock", "123");
  ScopedDataDir scoped(data);
  releaseSingleInstance();
  EXPECT_EQ(kvtest::readText(data + "/tray.lock"), "123");

  // Nor does a second release after a first.
  ASSERT_TRUE(acquireSingleInstance());
  releaseSingleInstance();
  kvtest::writeText(data + "/tray.lock", "456");
  releaseSingleInstance();
  EXPECT_EQ(kvtest::readText(data + "/tray.lock"), "456");
}

TEST(SingleInstance, ReleaseDeletesTheFileByTheAcquiredPath) {
  TempDir dir;
  std::optional<ScopedDataDir> scoped(std::in_place, dir / "first");
  ASSERT_TRUE(acquireSingleInstance());
  // The data directory is not asked again at release.
  scoped.reset();
  ScopedDataDir other(dir / "second");
  std::filesystem::create_directories(dir / "second");
  kvtest::writeText(dir / "second/tray.lock", "1");
  releaseSingleInstance();
  EXPECT_FALSE(kvtest::exists(dir / "first/tray.lock"));
  EXPECT_TRUE(kvtest::exists(dir / "second/tray.lock"));
}

}  // namespace
}  // namespace kestrivale
