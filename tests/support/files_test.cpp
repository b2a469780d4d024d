// Replacing a file whole: what the replacement keeps of the in-place write
// (links written through, refusals, modes, folders that take no new file),
// what it leaves alone, and writers in several processes at once.
#include "support/files.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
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

// Runs fn in a forked child whose effective user and group are nobody's
// (the real ones stay root's, so a check by access() would still pass), and
// gives back "ok" or the error fn returned.
std::string asNobody(const std::function<Status()>& fn) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    const passwd* pw = ::getpwnam("nobody");
    const uid_t uid = pw ? pw->pw_uid : 65534;
    const gid_t gid = pw ? pw->pw_gid : 65534;
    std::string msg = "cannot become nobody";
    if (::setgroups(0, nullptr) == 0 && ::setegid(gid) == 0 && ::seteuid(uid) == 0) {
      Status st = fn();
      msg = st ? st->text : "ok";
    }
    [[maybe_unused]] ssize_t w = ::write(out[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string msg;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return msg;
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

    ASSERT_FALSE(replaceFile(file, "new"));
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
      {"link at the temporary name", true, [&] { fs::create_symlink(victim, tmpName); },
       {"file.json", "file.json.tmp"}},
      {"dangling link at the temporary name", false,
       [&] { fs::create_symlink(tmp / "nowhere", tmpName); }, {"file.json", "file.json.tmp"}},
      {"folder at the temporary name", true, [&] { fs::create_directory(tmpName); }, {"file.json", "file.json.tmp"}},
      {"pipe at the temporary name", false, [&] { ASSERT_EQ(::mkfifo(tmpName.c_str(), 0600), 0); },
       {"file.json", "file.json.tmp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::removeAll(dir);
    fs::create_directories(dir);
    kvtest::writeText(victim, "precious");
    if (c.fileExists) kvtest::writeText(file, "old contents, longer than the new");
    c.plant();
    EXPECT_FALSE(replaceFile(file, "new"));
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
    EXPECT_FALSE(replaceFile(file, "new"));
    EXPECT_EQ(kvtest::readText(file), "new");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"file.json"});
  }
  temporaryLocksFail = false;
}

TEST_F(ReplaceFileTest, WritersInSeveralProcessesNeverShowAPartFile) {
  // Each writer rewrites the file with a large text of its own letter
  // through the one temporary name; a reader must only ever see one whole
  // text, and nothing is left beside the file.
  constexpr int writers = 4;
  constexpr int rounds = 40;
  constexpr size_t size = 256 * 1024;
  ASSERT_FALSE(replaceFile(file, std::string(size, 'a')));
  std::vector<pid_t> pids;
  for (int w = 0; w < writers; ++w) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string text(size, static_cast<char>('a' + w));
      int failures = 0;
      for (int r = 0; r < rounds; ++r) failures += replaceFile(file, text) ? 1 : 0;
      ::_exit(failures == 0 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  std::vector<int> statuses(writers, -1);
  int torn = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (bool running = true; running && std::chrono::steady_clock::now() < deadline;) {
    const std::string seen = kvtest::readText(file);
    if (seen.size() != size || seen.find_first_not_of(seen.front()) != std::string::npos) ++torn;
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
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(entries(dir), std::vector<std::string>{"file.json"});
}

}  // namespace
}  // namespace kestrivale
