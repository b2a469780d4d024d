// Replacing a file whole: what the replacement keeps of the in-place write
// (links written through, refusals, modes, folders that take no new file),
// what it leaves alone, and writers in several processes at once.
#include "support/files.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.h"

// flock refused on temporary files while set, as on a file system
// without locks.
std::atomic<bool> temporaryLocksFail{false};

// Named like the lock record of <fcntl.h>, which it does not mean.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
extern "C" int flock(int fd, int op) {
  if (temporaryLocksFail) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    if (n > 4 && std::string_view(buf, static_cast<size_t>(n)).ends_with(".tmp")) {
      errno = ENOLCK;
      return -1;
    }
  }
  using Fn = int (*)(int, int);
  static const Fn next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "flock"));
  return next(fd, op);
}
#pragma GCC diagnostic pop

namespace kestrivale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

ino_t inode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs fn in a forked child and gives back what it returned, or why it
// gave nothing back: it threw, or it had not ended within the bound (it is
// killed then).
std::string inChild(const std::function<std::string()>& fn, std::chrono::milliseconds bound = 20s) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string msg;
    try {
      msg = fn();
    } catch (const std::exception& e) {
      msg = std::string("threw: ") + e.what();
    }
    [[maybe_unused]] ssize_t w = ::write(out[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string msg;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      ::kill(pid, SIGKILL);
      msg = "timed out";
      break;
    }
    char buf[512];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    msg.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return msg;
}

// Makes this process act as nobody: effective user and group (the real
// ones stay root's, so a check by access() would still pass).
bool becomeNobody() {
  const passwd* pw = ::getpwnam("nobody");
  const uid_t uid = pw ? pw->pw_uid : 65534;
  const gid_t gid = pw ? pw->pw_gid : 65534;
  return ::setgroups(0, nullptr) == 0 && ::setegid(gid) == 0 && ::seteuid(uid) == 0;
}

// Runs fn as nobody in a forked child, and gives back "ok" or the error fn
// returned.
std::string asNobody(const std::function<Result<void>()>& fn) {
  return inChild([&]() -> std::string {
    if (!becomeNobody()) return "cannot become nobody";
    Result<void> st = fn();
    return st ? "ok" : st.error().text;
  });
}

// Moves this process into a mount namespace of its own, whose mounts
// vanish with it.
bool ownMounts() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nobody must reach into the folders below.
    ::chmod(tmp.path().c_str(), 0755);
    fs::create_directories(dir);
  }
  // Hands a path over to nobody.
  void giveAway(const std::string& path, unsigned mode) {
    const passwd* pw = ::getpwnam("nobody");
    ASSERT_EQ(::chown(path.c_str(), pw ? pw->pw_uid : 65534, pw ? pw->pw_gid : 65534), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  kvtest::TempDir tmp;
  std::string dir = tmp / "dir";
  std::string file = dir + "/file.json";
};

TEST_F(ReplaceFileTest, LinksAreWrittenThroughAndKept) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link path, target as written
    bool targetExists;
  };
  const std::string real = tmp / "real/file.json";
  const Case cases[] = {
      {"relative link", {{file, "../real/file.json"}}, true},
      {"absolute link", {{file, real}}, true},
      {"chain of links", {{file, "hop"}, {dir + "/hop", "../real/file.json"}}, true},
      {"dangling link", {{file, "../real/file.json"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::removeAll(dir);
    kvtest::removeAll(tmp / "real");
    fs::create_directories(dir);
    fs::create_directories(tmp / "real");
    if (c.targetExists) kvtest::writeText(real, "old contents, longer than the new", 0640);
    for (const auto& [link, target] : c.links) fs::create_symlink(target, link);

    ASSERT_TRUE(replaceFile(file, "new"));
    EXPECT_EQ(kvtest::readText(real), "new");
    EXPECT_EQ(kvtest::fileMode(real), c.targetExists ? 0640u : 0600u);
    for (const auto& [link, target] : c.links) {
      ASSERT_TRUE(fs::is_symlink(link)) << link;
      EXPECT_EQ(fs::read_symlink(link).string(), target);
    }
    EXPECT_EQ(entries(tmp / "real"), std::vector<std::string>{"file.json"});
    EXPECT_EQ(entries(dir).size(), c.links.size());
  }
}

TEST_F(ReplaceFileTest, WhatTheUserMayWriteDecides) {
  // A read-only file in a folder open to nobody: refused, untouched.
  giveAway(dir, 0700);
  kvtest::writeText(file, "old");
  giveAway(file, 0400);
  EXPECT_NE(asNobody([&] { return replaceFile(file, "new"); }), "ok");
  EXPECT_EQ(kvtest::readText(file), "old");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"file.json"});

  // A writable file in a folder that takes no new file: written in place.
  giveAway(file, 0640);
  giveAway(dir, 0500);
  const ino_t before = inode(file);
  EXPECT_EQ(asNobody([&] { return replaceFile(file, "new"); }), "ok");
  EXPECT_EQ(kvtest::readText(file), "new");
  EXPECT_EQ(inode(file), before);
  EXPECT_EQ(kvtest::fileMode(file), 0640u);

  // There, no file at all cannot be made.
  fs::remove(file);
  EXPECT_NE(asNobody([&] { return replaceFile(file, "new"); }), "ok");
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(ReplaceFileTest, WhatIsNoRegularFileIsNeverWrittenThroughOrReplaced) {
  const std::string tmpName = file + ".tmp";
  const std::string victim = tmp / "victim";
  struct Case {
    const char* name;
    bool fileExists;
    std::function<void()> plant;
    std::vector<std::string> left;  // what dir holds afterwards
  };
  const Case cases[] = {
      // A device takes the bytes and keeps standing there.
      {"link to a device at the path", false, [&] { fs::create_symlink("/dev/null", file); }, {"file.json"}},
      {"link at the temporary name",
       true,
       [&] { fs::create_symlink(victim, tmpName); },
       {"file.json", "file.json.tmp"}},
      {"dangling link at the temporary name",
       false,
       [&] { fs::create_symlink(tmp / "nowhere", tmpName); },
       {"file.json", "file.json.tmp"}},
      {"folder at the temporary name", true, [&] { fs::create_directory(tmpName); }, {"file.json", "file.json.tmp"}},
      {"pipe at the temporary name",
       false,
       [&] { ASSERT_EQ(::mkfifo(tmpName.c_str(), 0600), 0); },
       {"file.json", "file.json.tmp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::removeAll(dir);
    fs::create_directories(dir);
    kvtest::writeText(victim, "precious");
    if (c.fileExists) kvtest::writeText(file, "old contents, longer than the new");
    c.plant();
    EXPECT_TRUE(replaceFile(file, "new"));
    EXPECT_EQ(entries(dir), c.left);
    EXPECT_EQ(kvtest::readText(victim), "precious");
    EXPECT_FALSE(fs::exists(tmp / "nowhere"));
    if (!fs::is_symlink(file)) {
      EXPECT_EQ(kvtest::readText(file), "new");
    }
  }
}

TEST_F(ReplaceFileTest, AFileSystemWithoutLocksIsWrittenInPlace) {
  temporaryLocksFail = true;
  for (const bool fileExists : {true, false}) {
    SCOPED_TRACE(fileExists);
    kvtest::removeAll(dir);
    fs::create_directories(dir);
    if (fileExists) kvtest::writeText(file, "old contents, longer than the new");
    EXPECT_TRUE(replaceFile(file, "new"));
    EXPECT_EQ(kvtest::readText(file), "new");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"file.json"});
  }
  temporaryLocksFail = false;
}

TEST_F(ReplaceFileTest, ReadersSeeNoPartFileAndWritersInSeveralProcessesAllGetThrough) {
  // Each writer rewrites the file with a large text of its own letter
  // through the one temporary name. While a writer saves alone, a reader
  // only ever sees one whole text. Writers at once may find the lock held
  // and write in place, which a reader may see half done; still every save
  // succeeds, the file ends as one whole text (each write is one call, which
  // the kernel applies whole), and nothing is left beside it.
  struct Case {
    int writers;
    bool readsWhole;
  };
  constexpr int rounds = 40;
  constexpr size_t size = 256 * 1024;
  for (const Case c : {Case{1, true}, Case{4, false}}) {
    SCOPED_TRACE(c.writers);
    ASSERT_TRUE(replaceFile(file, std::string(size, 'a')));
    std::vector<pid_t> pids;
    for (int w = 0; w < c.writers; ++w) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        const std::string text(size, static_cast<char>('b' + w));
        int failures = 0;
        for (int r = 0; r < rounds; ++r) failures += replaceFile(file, text) ? 0 : 1;
        ::_exit(failures == 0 ? 0 : 1);
      }
      ASSERT_GT(pid, 0);
      pids.push_back(pid);
    }
    std::vector<int> statuses(pids.size(), -1);
    int torn = 0;
    auto whole = [&](const std::string& seen) {
      return seen.size() == size && seen.find_first_not_of(seen.front()) == std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (bool running = true; running && std::chrono::steady_clock::now() < deadline;) {
      if (!whole(kvtest::readText(file))) ++torn;
      running = false;
      for (size_t w = 0; w < pids.size(); ++w) {
        if (statuses[w] != -1) continue;
        if (::waitpid(pids[w], &statuses[w], WNOHANG) != pids[w]) {
          statuses[w] = -1;
          running = true;
        }
      }
    }
    for (size_t w = 0; w < pids.size(); ++w) {
      if (statuses[w] == -1) {
        ::kill(pids[w], SIGKILL);
        ::waitpid(pids[w], nullptr, 0);
      }
      EXPECT_TRUE(WIFEXITED(statuses[w]) && WEXITSTATUS(statuses[w]) == 0) << "writer " << w;
    }
    if (c.readsWhole) {
      EXPECT_EQ(torn, 0);
    }
    EXPECT_TRUE(whole(kvtest::readText(file)));
    EXPECT_EQ(entries(dir), std::vector<std::string>{"file.json"});
  }
}

TEST_F(ReplaceFileTest, WhereNoReplacementCanBeMadeTheFileIsWrittenInPlace) {
  // Each row prepares the folder in a child of its own (a mount or a
  // changed user stays there), which then saves, and reports what it finds.
  const std::string tmpName = file + ".tmp";
  const std::string longBase(252, 'n');  // with ".tmp", one past the longest name a folder takes
  const std::string longName = dir + "/" + longBase;
  const std::string outside = tmp / "outside";
  auto old = [](const std::string& path) {
    kvtest::writeText(path, "old contents, longer than the new", 0640);
    return std::string();
  };
  // Another open file of the temporary name holds its lock, as another
  // process would; the descriptor lasts as long as the child.
  auto holdLock = [&]() -> std::string {
    const int fd = ::open(tmpName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    return fd >= 0 && writeAll(fd, "held") && ::flock(fd, LOCK_EX) == 0 ? "" : "cannot hold the lock";
  };
  // The temporary name holds root's file in nobody's folder, and the save
  // runs as nobody.
  auto anotherOwners = [&](unsigned mode) {
    return [&, mode]() -> std::string {
      kvtest::writeText(tmpName, "root's", mode);
      const passwd* pw = ::getpwnam("nobody");
      if (::chown(dir.c_str(), pw ? pw->pw_uid : 65534, pw ? pw->pw_gid : 65534) != 0) return "cannot chown";
      return becomeNobody() ? "" : "cannot become nobody";
    };
  };
  struct Case {
    const char* name;
    std::string target;
    std::function<std::string()> prepare;  // "" or why the row cannot run here
    std::vector<std::string> left;         // what dir holds afterwards
    std::string tmpLeft;                   // what stays at the temporary name, untouched
  };
  const Case cases[] = {
      {"temporary name too long, file present", longName, [&] { return old(longName); }, {longBase}, ""},
      {"temporary name too long, no file", longName, [] { return std::string(); }, {longBase}, ""},
      {"lock held by another, file present",
       file,
       [&] { return old(file) + holdLock(); },
       {"file.json", "file.json.tmp"},
       "held"},
      {"lock held by another, no file", file, holdLock, {"file.json", "file.json.tmp"}, "held"},
      {"temporary name taken by another owner's file, no file",
       file,
       anotherOwners(0600),
       {"file.json", "file.json.tmp"},
       "root's"},
      {"temporary name taken by another owner's file open to all, no file",
       file,
       anotherOwners(0666),
       {"file.json", "file.json.tmp"},
       "root's"},
      {"no free inode, file present",
       file,
       [&]() -> std::string {
         if (!ownMounts() || ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "nr_inodes=2,mode=0700") != 0)
           return "cannot mount";
         old(file);
         const int probe = ::open((dir + "/probe").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
         return probe < 0 && errno == ENOSPC ? "" : "the folder still takes new files";
       },
       {"file.json"},
       ""},
      {"target a mount point, file present",
       file,
       [&]() -> std::string {
         old(outside);
         kvtest::writeText(file, "", 0600);
         if (!ownMounts() || ::mount(outside.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0)
           return "cannot mount";
         return "";
       },
       {"file.json"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::removeAll(dir);
    fs::create_directories(dir);
    const std::string found = inChild(
        [&]() -> std::string {
          if (const std::string why = c.prepare(); !why.empty()) return "cannot run here: " + why;
          const ino_t before = inode(c.target);
          const auto start = std::chrono::steady_clock::now();
          if (auto st = replaceFile(c.target, "new"); !st) return "failed: " + st.error().text;
          std::string wrong;
          if (std::chrono::steady_clock::now() - start > 1s * kvtest::kSlowdown) wrong += " slow;";
          if (kvtest::readText(c.target) != "new") wrong += " contents '" + kvtest::readText(c.target) + "';";
          if (before != 0 && inode(c.target) != before) wrong += " replaced;";
          if (kvtest::fileMode(c.target) != (before != 0 ? 0640u : 0600u)) wrong += " mode;";
          if (entries(dir) != c.left) wrong += " other entries;";
          return wrong.empty() ? "ok" : wrong;
        },
        10s * kvtest::kSlowdown);
    if (found.rfind("cannot run here", 0) == 0) {
      std::cout << c.name << ": " << found << "\n";
      continue;
    }
    EXPECT_EQ(found, "ok");
    if (!c.tmpLeft.empty()) {
      EXPECT_EQ(kvtest::readText(tmpName), c.tmpLeft);
    }
  }
}

TEST_F(ReplaceFileTest, AFailedWriteOfTheTemporaryFileLeavesTheOldFileWhole) {
  const std::string before = "old contents, " + std::string(1000, 'o');
  kvtest::writeText(file, before, 0640);
  const std::string saved = inChild([&]() -> std::string {
    // Files may grow to 4 KiB only; with the signal ignored, the write fails.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return "cannot limit";
    const Result<void> st = replaceFile(file, std::string(64 * 1024, 'n'));
    return st ? "saved" : "failed";
  });
  EXPECT_EQ(saved, "failed");
  EXPECT_EQ(kvtest::readText(file), before);
  EXPECT_EQ(kvtest::fileMode(file), 0640u);
  EXPECT_EQ(entries(dir), std::vector<std::string>{"file.json"});
}

TEST_F(ReplaceFileTest, ATemporaryFileLeftByACrashIsReused) {
  for (const bool fileExists : {true, false}) {
    SCOPED_TRACE(fileExists);
    kvtest::removeAll(dir);
    fs::create_directories(dir);
    if (fileExists) kvtest::writeText(file, "old contents", 0640);
    kvtest::writeText(file + ".tmp", "half a text from before a crash, longer than the new", 0644);
    ASSERT_TRUE(replaceFile(file, "new"));
    EXPECT_EQ(kvtest::readText(file), "new");
    EXPECT_EQ(kvtest::fileMode(file), fileExists ? 0640u : 0600u);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"file.json"});
  }
}

}  // namespace
}  // namespace kestrivale
