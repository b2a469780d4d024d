// The tray on a desktop, through the real binary: on a virtual display with
// an XEmbed tray, a person clicks the icon, sees the menu beside it and
// chooses "Quit", and no second click or double click runs a row; the icon
// stands out on light and dark panels; the display's loss runs the exit
// path. On a private session bus with a StatusNotifierItem watcher and
// host, the exported menu holds what a person would read, follows changes
// made on worker threads, and "Quit" through it runs the exit path.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "support/status_bar_client.h"
#include "support/test_support.h"

using namespace kvtest;

#ifdef KV_SNI_PROBE
constexpr bool kDesktopBuilt = true;
#else
constexpr bool kDesktopBuilt = false;
#define KV_SNI_PROBE ""
#define KV_TRAY_HINT ""
#endif

namespace {

// A program of this machine by name, searched on the test's own PATH (the
// processes under test get a PATH of fakes).
std::string tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// One command's standard output, "" when it failed or overran.
std::string output(const std::vector<std::string>& argv, const Env& env, std::chrono::milliseconds bound = 10s) {
  RunResult r = run(argv, env, bound);
  return r.finished && r.code == 0 ? r.out : "";
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// A virtual display of its own, and what the tray needs around it.
struct Desktop {
  // Starts Xvfb; display stays empty when it cannot start.
  Desktop() {
    env.set("XDG_RUNTIME_DIR", dir / "run");
    env.set("XDG_CONFIG_HOME", dir / "config");
    env.set("XDG_CACHE_HOME", dir / "cache");
    env.set("XDG_DATA_HOME", dir / "share");
    ::mkdir((dir / "run").c_str(), 0700);
    const std::string xvfb = tool("Xvfb");
    if (xvfb.empty()) return;
    // -displayfd picks a free display and names it on our pipe.
    x = std::make_unique<Process>(
        std::vector<std::string>{xvfb, "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"}, env);
    if (!waitUntil([&] { return x->out().find('\n') != std::string::npos; }, 20s)) return;
    display = ":" + x->out().substr(0, x->out().find('\n'));
    env.set("DISPLAY", display);
  }
  // Xvfb ended by a signal it catches removes its lock and socket files.
  ~Desktop() {
    if (x) {
      x->kill(SIGTERM);
      x->wait(10s);
    }
  }

  // The visible windows of a process, by its pid; or, with a name, every
  // window whose name holds it, hidden ones too.
  std::vector<std::string> windows(pid_t pid, const std::string& name = "") const {
    std::vector<std::string> ids;
    std::vector<std::string> argv{tool("xdotool"), "search", "--onlyvisible", "--pid", std::to_string(pid)};
    if (!name.empty()) argv = {tool("xdotool"), "search", "--name", name};
    std::istringstream in(output(argv, env));
    for (std::string id; in >> id;) ids.push_back(id);
    return ids;
  }
  Geometry geometry(const std::string& window) const {
    Geometry g;
    std::istringstream in(output({tool("xdotool"), "getwindowgeometry", "--shell", window}, env));
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const int value = std::atoi(line.c_str() + eq + 1);
      if (key == "X") g.x = value;
      if (key == "Y") g.y = value;
      if (key == "WIDTH") g.width = value;
      if (key == "HEIGHT") g.height = value;
    }
    return g;
  }
  // A person's click at a point of the screen. (mousemove --sync to where
  // the pointer already is would block for seconds.)
  bool click(int px, int py) const { return pointer(px, py, {"click", "1"}); }
  // Moves the pointer there, then does what the rest of xdotool's command
  // line says (clicks, pauses).
  bool pointer(int px, int py, const std::vector<std::string>& then) const {
    std::vector<std::string> argv{tool("xdotool"), "mousemove", std::to_string(px), std::to_string(py)};
    argv.insert(argv.end(), then.begin(), then.end());
    return run(argv, env, 10s).code == 0;
  }
  // The open menu of a process: its visible window other than the icon's.
  std::optional<Geometry> menuOf(pid_t pid, const std::string& iconWindow = "") const {
    for (const std::string& w : windows(pid))
      if (w != iconWindow) return geometry(w);
    return std::nullopt;
  }
  // trayer as the XEmbed tray, along one edge of the screen, with more of
  // its options; nullptr when its panel does not show.
  std::unique_ptr<Process> trayer(const std::string& edge, const std::vector<std::string>& more = {}) const {
    std::vector<std::string> argv{tool("trayer"), "--edge",   edge,      "--align", "right",
                                  "--widthtype",  "pixel",    "--width", "100",     "--heighttype",
                                  "pixel",        "--height", "30"};
    argv.insert(argv.end(), more.begin(), more.end());
    auto p = std::make_unique<Process>(argv, env);
    if (!waitUntil([&] { return !windows(p->pid()).empty(); }, 20s)) {
      ADD_FAILURE() << "trayer shows no panel" << (p->wait(0s) ? " and has ended: " : ": ") << p->err();
      return nullptr;
    }
    return p;
  }

  TempDir dir;
  Env env = Env::forTest(dir);
  std::unique_ptr<Process> x;
  std::string display;
};

// The tray of a test, with the automatic start and a recording child.
struct DesktopTray {
  DesktopTray(const Desktop& d, const Env& base) : desk(d), env(base) {
    env.set("KESTRIVALE_STATUSBAR_SOCKET", socket)
        .set("KESTRIVALE_TRAY_READY_FILE", ready)
        .set("KESTRIVALE_PORT", std::to_string(port))
        .set("KV_RECORD_FILE", d.dir / "record")
        .set("FIXTURE_SIGNAL_RECORD", d.dir / "signals");
  }
  bool start(const std::string& program = trayBin()) {
    proc = std::make_unique<Process>(std::vector<std::string>{program}, env);
    return waitUntil([&] { return !readText(ready).empty() || proc->wait(0ms); }, 20s) && !readText(ready).empty();
  }
  std::string running() const { return "Kestrivale running on port " + std::to_string(port); }
  // The icon's window on an XEmbed tray, once it shows; "" when it does not.
  std::string iconWindow() const {
    std::vector<std::string> shown;
    if (!waitUntil([&] { return (shown = desk.windows(proc->pid())).size() == 1; }, 20s)) return "";
    return shown[0];
  }
  // "Quit" through the test socket ends the tray with status 0.
  void quit() {
    ASSERT_EQ(bar.click(10), "clicked\n");
    ASSERT_TRUE(proc->wait(20s));
    EXPECT_EQ(proc->exitCode(), 0);
  }
  // Once "Quit" was chosen (or the loop failed, with one error line):
  // status 0, the lock gone, the child stopped.
  void expectExitPath(bool errorLine = false) {
    ASSERT_TRUE(proc->wait(20s));
    EXPECT_EQ(proc->exitCode(), 0);
    proc->waitDrained(5s);
    if (errorLine) {
      const std::string err = proc->err();
      EXPECT_TRUE(err.size() > 1 && err.find('\n') == err.size() - 1) << err;
    } else {
      EXPECT_EQ(proc->err(), "");
    }
    EXPECT_FALSE(exists(desk.dir / "data/tray.lock"));
    const std::string record = readText(desk.dir / "record");
    const size_t at = record.find("pid ");
    ASSERT_NE(at, std::string::npos) << record;
    const pid_t child = std::atoi(record.c_str() + at + 4);
    // SIGTERM went to the child, which ends on it. (It would also end once
    // the tray had gone; only its own record shows the signal.)
    EXPECT_TRUE(waitUntil([&] { return !processAlive(child); }, 20s));
    EXPECT_EQ(readText(desk.dir / "signals"), "SIGTERM\n");
  }

  const Desktop& desk;
  Env env;
  std::string socket = desk.dir / "statusbar.sock";
  std::string ready = desk.dir / "ready";
  int port = freeLoopbackPort();
  std::unique_ptr<Process> proc;
  StatusBar bar{socket};
};

// A window's pixels as X holds them, read through xwd; empty when they
// cannot be read.
struct Picture {
  int width = 0, height = 0;
  std::string rgb;  // three bytes a pixel, row after row
  uint32_t at(int px, int py) const {
    const auto* p = reinterpret_cast<const unsigned char*>(rgb.data() + 3 * (size_t(py) * width + px));
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  }
  bool operator==(const Picture&) const = default;
};

Picture grab(const Desktop& d, const std::string& window) {
  Picture pic;
  RunResult r = run({tool("xwd"), "-id", window, "-silent"}, d.env, 10s);
  if (!r.finished || r.code != 0 || r.out.size() < 100) return pic;
  const std::string& x = r.out;
  auto field = [&](size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(x.data() + 4 * i);
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  };
  const uint32_t headerSize = field(0), width = field(4), height = field(5), lsbFirst = field(7) == 0,
                 bitsPerPixel = field(11), bytesPerLine = field(12), colours = field(19);
  const size_t pixels = headerSize + 12 * size_t{colours};
  if (bitsPerPixel < 24 || x.size() < pixels + size_t{bytesPerLine} * height) return pic;
  for (uint32_t row = 0; row < height; ++row) {
    for (uint32_t col = 0; col < width; ++col) {
      const char* p = x.data() + pixels + size_t{row} * bytesPerLine + size_t{col} * (bitsPerPixel / 8);
      if (lsbFirst) pic.rgb += {p[2], p[1], p[0]};
      else pic.rgb += {p[bitsPerPixel / 8 - 3], p[bitsPerPixel / 8 - 2], p[bitsPerPixel / 8 - 1]};
    }
  }
  pic.width = static_cast<int>(width);
  pic.height = static_cast<int>(height);
  return pic;
}

// Writes the picture as a PNG file, so the build folder holds what any
// viewer opens.
bool savePng(const Picture& pic, const std::string& png) {
  std::string raw;
  for (int row = 0; row < pic.height; ++row)
    raw += '\0' + pic.rgb.substr(3 * size_t(row) * pic.width, 3 * size_t(pic.width));
  uLongf packedSize = compressBound(raw.size());
  std::string packed(packedSize, '\0');
  if (compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
               raw.size()) != Z_OK)
    return false;
  packed.resize(packedSize);
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& body) {
    const std::string typed = type + body;
    return be32(static_cast<uint32_t>(body.size())) + typed +
           be32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size())));
  };
  std::ofstream out(png, std::ios::binary);
  out << "\x89PNG\r\n\x1a\n"
      << chunk("IHDR", be32(pic.width) + be32(pic.height) + std::string{8, 2, 0, 0, 0}) << chunk("IDAT", packed)
      << chunk("IEND", "");
  return out.good();
}

// A band of pixel rows of a drawn menu: the ink of one row's text and
// marks ('r'), or a line across the menu ('-', a separator; '?' when it is
// too thick for one, as a highlighted row would be).
struct Band {
  char kind;
  int top, bottom;  // pixel rows, both inside
  int left, right;  // the ink's outer columns
};

// The bands of a menu's picture, top to bottom, inside its frame: a pixel
// row is ink where some pixel stands out from the menu's ground, a line
// where nearly all do.
std::vector<Band> bands(const Picture& pic) {
  std::vector<Band> out;
  if (pic.width < 3 || pic.height < 3) return out;
  std::map<uint32_t, int> counts;
  for (int py = 0; py < pic.height; ++py)
    for (int px = 0; px < pic.width; ++px) ++counts[pic.at(px, py)];
  const uint32_t ground =
      std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  auto ink = [&](int px, int py) {
    const uint32_t c = pic.at(px, py);
    for (int shift : {0, 8, 16})
      if (std::abs(int((c >> shift) & 255) - int((ground >> shift) & 255)) > 40) return true;
    return false;
  };
  // The frame: outer columns and rows with no ground at all.
  auto fullColumn = [&](int px) {
    for (int py = 0; py < pic.height; ++py)
      if (!ink(px, py)) return false;
    return true;
  };
  auto fullRow = [&](int py) {
    for (int px = 0; px < pic.width; ++px)
      if (!ink(px, py)) return false;
    return true;
  };
  int x0 = 0, x1 = pic.width - 1, y0 = 0, y1 = pic.height - 1;
  while (x0 < x1 && fullColumn(x0)) ++x0;
  while (x1 > x0 && fullColumn(x1)) --x1;
  while (y0 < y1 && fullRow(y0)) ++y0;
  while (y1 > y0 && fullRow(y1)) --y1;
  for (int py = y0; py <= y1; ++py) {
    int n = 0, left = x1, right = x0;
    for (int px = x0; px <= x1; ++px)
      if (ink(px, py)) ++n, left = std::min(left, px), right = std::max(right, px);
    if (n == 0) continue;
    const char kind = n * 10 >= (x1 - x0 + 1) * 8 ? '-' : 'r';
    if (!out.empty() && out.back().bottom == py - 1 && (out.back().kind == kind || out.back().kind == '?')) {
      Band& b = out.back();
      b.bottom = py, b.left = std::min(b.left, left), b.right = std::max(b.right, right);
      if (b.kind == '-' && b.bottom - b.top >= 4) b.kind = '?';
    } else {
      out.push_back({kind, py, py, left, right});
    }
  }
  return out;
}

std::string layout(const std::vector<Band>& bs) {
  std::string s;
  for (const Band& b : bs) s += b.kind;
  return s;
}

// A click on the middle of the icon; the window of the menu it opened, ""
// when none came.
std::string openMenu(const Desktop& d, pid_t pid, const std::string& iconWindow) {
  const Geometry icon = d.geometry(iconWindow);
  if (icon.width <= 0 || !d.click(icon.x + icon.width / 2, icon.y + icon.height / 2)) return "";
  std::string menuWindow;
  waitUntil(
      [&] {
        for (const std::string& w : d.windows(pid))
          if (w != iconWindow) menuWindow = w;
        return !menuWindow.empty();
      },
      20s);
  return menuWindow;
}

// Whether a process has a Qt library mapped.
bool mapsQt(pid_t pid) {
  return readText("/proc/" + std::to_string(pid) + "/maps").find("libQt6") != std::string::npos;
}

}  // namespace

// Without a display, and on a display when the desktop module cannot be
// loaded (a copy of the program with nothing beside it), the headless
// status bar runs: no Qt library is mapped, nothing shows on the display,
// the socket reads and clicks the menu, and "Quit" runs the exit path.
TEST(DesktopTray, HeadlessTraysMapNoQtLibrary) {
  for (const bool onDisplay : {false, true}) {
    SCOPED_TRACE(onDisplay ? "a display, no desktop module" : "no display");
    Desktop d;
    std::string program = trayBin();
    if (onDisplay) {
      if (!kDesktopBuilt) continue;
      if (d.display.empty()) GTEST_SKIP() << "Xvfb cannot start here";
      program = d.dir / "alone/kestrivale-tray";
      std::filesystem::create_directories(d.dir / "alone");
      std::filesystem::copy_file(trayBin(), program);
    } else {
      d.env.unset("DISPLAY");
    }
    DesktopTray t(d, d.env);
    ASSERT_TRUE(t.start(program)) << t.proc->err();
    ASSERT_TRUE(waitUntil([&] { return t.bar.menu().rows.size() == 11 && t.bar.menu().tooltip == t.running(); }, 20s))
        << t.proc->err();
    EXPECT_FALSE(mapsQt(t.proc->pid()));
    if (onDisplay) {
      EXPECT_TRUE(d.windows(t.proc->pid(), "kestrivale-tray").empty());
    }
    ASSERT_EQ(t.bar.click(10), "clicked\n");
    t.expectExitPath();
  }
}

// At login the tray often starts before the panel: with a display and no
// tray yet, the icon shows as soon as an XEmbed tray appears, and again
// when that tray is restarted; the socket serves the menu all along.
TEST(DesktopTray, AnXEmbedTrayThatStartsLaterGetsTheIcon) {
  if (!kDesktopBuilt) GTEST_SKIP() << "built without the desktop status bar (no Qt 6, or the thread sanitizer build)";
  Desktop d;
  if (d.display.empty()) GTEST_SKIP() << "Xvfb cannot start here";
  DesktopTray t(d, d.env);
  ASSERT_TRUE(t.start()) << t.proc->err();
  ASSERT_TRUE(waitUntil([&] { return t.bar.menu().rows.size() == 11 && t.bar.menu().tooltip == t.running(); }, 20s))
      << t.proc->err();
  EXPECT_TRUE(d.windows(t.proc->pid()).empty());

  std::unique_ptr<Process> trayer = d.trayer("top");
  ASSERT_TRUE(trayer);
  std::vector<std::string> shown;
  ASSERT_TRUE(waitUntil([&] { return (shown = d.windows(t.proc->pid())).size() == 1; }, 2s)) << t.proc->err();
  // The panel goes, and comes back.
  trayer->kill(SIGTERM);
  ASSERT_TRUE(trayer->wait(10s));
  ASSERT_TRUE(waitUntil([&] { return d.windows(t.proc->pid()).empty(); }, 10s));
  trayer = d.trayer("top");
  ASSERT_TRUE(trayer);
  ASSERT_TRUE(waitUntil([&] { return (shown = d.windows(t.proc->pid())).size() == 1; }, 2s)) << t.proc->err();

  // A click opens the menu; "Quit", its last row, ends the tray.
  const std::string iconWindow = shown[0];
  const std::string menuWindow = openMenu(d, t.proc->pid(), iconWindow);
  ASSERT_FALSE(menuWindow.empty());
  std::vector<Band> drawn;
  ASSERT_TRUE(waitUntil([&] { return layout(drawn = bands(grab(d, menuWindow))) == "r-rr-rr-r-r"; }, 20s))
      << layout(drawn);
  const Geometry menu = d.geometry(menuWindow);
  ASSERT_TRUE(d.click(menu.x + menu.width / 2, menu.y + (drawn.back().top + drawn.back().bottom) / 2));
  t.expectExitPath();
}

TEST(DesktopTray, OnAnXEmbedTrayAPersonOpensTheMenuWatchesTheServerStartAndQuits) {
  if (!kDesktopBuilt) GTEST_SKIP() << "built without the desktop status bar (no Qt 6, or the thread sanitizer build)";
  Desktop d;
  if (d.display.empty()) GTEST_SKIP() << "Xvfb cannot start here";
  // trayer's panel holds the XEmbed tray; it is ready once it shows.
  std::unique_ptr<Process> trayer = d.trayer("top");
  ASSERT_TRUE(trayer);

  // The server waits for a click, so that the open menu shows its start.
  DesktopTray t(d, d.env);
  t.env.set("KESTRIVALE_TRAY_NO_AUTOSTART", "1");
  ASSERT_TRUE(t.start()) << t.proc->err();
  // The icon sits in the tray.
  const std::string iconWindow = t.iconWindow();
  ASSERT_NE(iconWindow, "") << t.proc->err();
  const std::string menuWindow = openMenu(d, t.proc->pid(), iconWindow);
  ASSERT_FALSE(menuWindow.empty());
  // Drawn, the menu reads as seven rows and four separators in their order.
  const std::string rows = "r-rr-rr-r-r";
  Picture before;
  ASSERT_TRUE(waitUntil([&] { return layout(bands(before = grab(d, menuWindow))) == rows; }, 20s))
      << layout(bands(before));
  const Band stopped = bands(before)[2];
  ASSERT_EQ(t.bar.menu().rows.at(2).label, "Kestrivale stopped");

  // "Open Kestrivale", chosen through the test socket so that the menu
  // stays open, starts the server; its start, told on worker threads,
  // redraws the status row of the open menu and nothing else. The running
  // text is much the widest of the status texts.
  ASSERT_EQ(t.bar.click(0), "clicked\n");
  ASSERT_TRUE(waitUntil([&] { return t.bar.menu().rows.at(2).label == t.running(); }, 20s)) << t.proc->err();
  Picture after;
  auto widened = [&] {
    const std::vector<Band> bs = bands(after = grab(d, menuWindow));
    return layout(bs) == rows && (bs[2].right - bs[2].left + 1) * 10 >= (stopped.right - stopped.left + 1) * 14;
  };
  ASSERT_TRUE(waitUntil(widened, 20s)) << layout(bands(after));
  EXPECT_TRUE(savePng(after, std::string(KV_BUILD_DIR) + "/desktop-tray-menu.png"));
  ASSERT_EQ(after.width, before.width);
  ASSERT_EQ(after.height, before.height);
  const Band running = bands(after)[2];
  int changed = 0, elsewhere = 0;
  for (int py = 0; py < after.height; ++py)
    for (int px = 0; px < after.width; ++px)
      if (after.at(px, py) != before.at(px, py)) {
        ++changed;
        if (py < std::min(stopped.top, running.top) || py > std::max(stopped.bottom, running.bottom)) ++elsewhere;
      }
  EXPECT_EQ(elsewhere, 0) << "pixels changed outside the status row";
  EXPECT_GT(changed, 0);
  std::vector<std::string> open = d.windows(t.proc->pid());
  EXPECT_NE(std::find(open.begin(), open.end(), menuWindow), open.end()) << "the menu closed";

  // "Quit" is the last row.
  const Geometry menu = d.geometry(menuWindow);
  const Band quit = bands(after).back();
  ASSERT_TRUE(d.click(menu.x + menu.width / 2, menu.y + (quit.top + quit.bottom) / 2));
  t.expectExitPath();
}

namespace {

// Whether a click action ran: "Open Kestrivale" starts the server (the
// status row changes at once) and then asks `open` for the browser. Watched
// for a while, as the actions run on threads of their own.
bool anActionRan(const Desktop& d, DesktopTray& t) {
  return waitUntil(
      [&] {
        MenuView m = t.bar.menu();
        return !readText(d.dir / "desktop.log").empty() || m.rows.size() < 3 || m.rows[2].label != "Kestrivale stopped";
      },
      3s);
}

}  // namespace

TEST(DesktopTray, OnAnXEmbedTrayTheMenuOpensBesideTheIconAndNoSecondClickOrDoubleClickRunsARow) {
  if (!kDesktopBuilt) GTEST_SKIP() << "built without the desktop status bar (no Qt 6, or the thread sanitizer build)";
  // A click opens the menu; a click on the icon while it is open (a second
  // later, past a double click's time) closes it; a double click opens it.
  // Whatever the button, nothing runs.
  struct Gesture {
    std::string what;
    std::vector<std::string> xdotool;
    bool openAfter;
  };
  std::vector<Gesture> gestures;
  for (const std::string button : {"1", "3"}) {
    gestures.push_back({"a click, button " + button, {"click", button}, true});
    gestures.push_back({"a second click a second later, button " + button, {"sleep", "1", "click", button}, false});
    gestures.push_back(
        {"a double click, button " + button, {"click", "--repeat", "2", "--delay", "150", button}, true});
    gestures.push_back({"a click a second later, button " + button, {"sleep", "1", "click", button}, false});
  }
  for (const std::string edge : {"top", "bottom"}) {
    SCOPED_TRACE("a panel at the " + edge);
    Desktop d;
    if (d.display.empty()) GTEST_SKIP() << "Xvfb cannot start here";
    std::unique_ptr<Process> trayer = d.trayer(edge);
    ASSERT_TRUE(trayer);
    DesktopTray t(d, d.env);
    t.env.set("KESTRIVALE_TRAY_NO_AUTOSTART", "1");
    ASSERT_TRUE(t.start()) << t.proc->err();
    const std::string iconWindow = t.iconWindow();
    ASSERT_NE(iconWindow, "") << t.proc->err();
    const Geometry icon = d.geometry(iconWindow);
    ASSERT_GT(icon.width, 0);

    for (const Gesture& g : gestures) {
      ASSERT_TRUE(d.pointer(icon.x + icon.width / 2, icon.y + icon.height / 2, g.xdotool)) << g.what;
      std::optional<Geometry> menu;
      ASSERT_TRUE(
          waitUntil([&] { return (menu = d.menuOf(t.proc->pid(), iconWindow)).has_value() == g.openAfter; }, 10s))
          << g.what << (g.openAfter ? ": the menu is closed" : ": the menu stayed open");
      if (!menu) continue;
      // Beside the icon: below it on a panel at the top, above it on one
      // at the bottom.
      if (edge == "top") EXPECT_GE(menu->y, icon.y + icon.height) << g.what;
      else EXPECT_LE(menu->y + menu->height, icon.y) << g.what;
    }
    EXPECT_FALSE(anActionRan(d, t)) << readText(d.dir / "desktop.log");
    t.quit();
  }
}

namespace {

// The contrast of two colours as the web's accessibility guidelines
// measure it: from 1 (the same) to 21 (black on white).
double contrast(uint32_t a, uint32_t b) {
  auto luminance = [](uint32_t rgb) {
    double sum = 0;
    for (auto [shift, weight] : {std::pair{16, 0.2126}, {8, 0.7152}, {0, 0.0722}}) {
      const double c = ((rgb >> shift) & 255) / 255.0;
      sum += weight * (c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
    return sum;
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour that covers most of a picture.
uint32_t ground(const Picture& pic) {
  std::map<uint32_t, int> counts;
  for (int py = 0; py < pic.height; ++py)
    for (int px = 0; px < pic.width; ++px) ++counts[pic.at(px, py)];
  return std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
}

// The strongest contrast of any of the icon's pixels against the panel.
double standsOut(const Picture& icon, uint32_t panel) {
  double best = 1;
  for (int py = 0; py < icon.height; ++py)
    for (int px = 0; px < icon.width; ++px) best = std::max(best, contrast(icon.at(px, py), panel));
  return best;
}

// trayer's options for a panel of one colour (0xRRGGBB).
std::vector<std::string> tinted(const std::string& colour) {
  return {"--transparent", "true", "--alpha", "0", "--tint", colour};
}

// A dark colour scheme in the form Qt's KDE theme reads it.
void writeDarkScheme(const std::string& configHome) {
  std::string scheme;
  for (const char* group : {"Window", "View", "Button", "Selection", "Tooltip"})
    scheme += std::string("[Colors:") + group + "]\nBackgroundNormal=35,38,41\nForegroundNormal=239,240,241\n";
  ::mkdir(configHome.c_str(), 0700);
  writeText(configHome + "/kdeglobals", scheme);
}

}  // namespace

TEST(DesktopTray, TheIconStandsOutOnALightAndOnADarkPanelWhateverThePalette) {
  if (!kDesktopBuilt) GTEST_SKIP() << "built without the desktop status bar (no Qt 6, or the thread sanitizer build)";
  struct Case {
    std::string what, tint;
    bool darkPalette;
  };
  for (const Case& c :
       {Case{"a light panel", "0xdcdcdc", false}, Case{"a light panel, a dark palette", "0xdcdcdc", true},
        Case{"a dark panel", "0x202020", false}, Case{"a dark panel, a dark palette", "0x202020", true}}) {
    SCOPED_TRACE(c.what);
    Desktop d;
    if (d.display.empty()) GTEST_SKIP() << "Xvfb cannot start here";
    std::unique_ptr<Process> trayer = d.trayer("top", tinted(c.tint));
    ASSERT_TRUE(trayer);
    DesktopTray t(d, d.env);
    t.env.set("KESTRIVALE_TRAY_NO_AUTOSTART", "1");
    if (c.darkPalette) {
      // Qt's own KDE theme, which reads the colour scheme of the session.
      writeDarkScheme(d.dir / "config");
      t.env.set("QT_QPA_PLATFORMTHEME", "kde").set("KDE_SESSION_VERSION", "5");
    }
    ASSERT_TRUE(t.start()) << t.proc->err();
    const std::string iconWindow = t.iconWindow();
    ASSERT_NE(iconWindow, "") << t.proc->err();
    const uint32_t panel = ground(grab(d, d.windows(trayer->pid()).at(0)));
    double best = 0;
    EXPECT_TRUE(waitUntil([&] { return (best = standsOut(grab(d, iconWindow), panel)) >= 3; }, 10s))
        << "contrast " << best << ":1";
    t.quit();
  }
}

TEST(DesktopTray, OnAnXEmbedTrayTheIconTakesTheTraysColourHintAndFollowsItsChanges) {
  if (!kDesktopBuilt) GTEST_SKIP() << "built without the desktop status bar (no Qt 6, or the thread sanitizer build)";
  Desktop d;
  if (d.display.empty()) GTEST_SKIP() << "Xvfb cannot start here";
  std::unique_ptr<Process> trayer = d.trayer("top", tinted("0x202020"));
  ASSERT_TRUE(trayer);
  auto hint = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{KV_TRAY_HINT};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, d.env, 10s).code == 0;
  };
  // A hint set before the tray starts holds from the first drawing.
  ASSERT_TRUE(hint({"65535", "65535", "0"}));
  DesktopTray t(d, d.env);
  t.env.set("KESTRIVALE_TRAY_NO_AUTOSTART", "1");
  ASSERT_TRUE(t.start()) << t.proc->err();
  const std::string iconWindow = t.iconWindow();
  ASSERT_NE(iconWindow, "") << t.proc->err();
  // Pixels of the icon in a colour near the given one.
  auto drawnIn = [&](uint32_t colour) {
    const Picture pic = grab(d, iconWindow);
    for (int py = 0; py < pic.height; ++py)
      for (int px = 0; px < pic.width; ++px)
        if (contrast(pic.at(px, py), colour) < 1.1 && std::abs(int(pic.at(px, py) & 255) - int(colour & 255)) < 30)
          return true;
    return false;
  };
  EXPECT_TRUE(waitUntil([&] { return drawnIn(0xffff00) && !drawnIn(0xffffff); }, 10s)) << "not in the tray's yellow";
  ASSERT_TRUE(hint({"0", "0", "65535"}));
  EXPECT_TRUE(waitUntil([&] { return drawnIn(0x0000ff) && !drawnIn(0xffff00); }, 10s)) << "not in the tray's blue";
  // Without a hint, the template's own drawing: black with a white edge.
  ASSERT_TRUE(hint({"-"}));
  EXPECT_TRUE(waitUntil([&] { return drawnIn(0xffffff) && !drawnIn(0x0000ff); }, 10s)) << "still in the tray's blue";
  t.quit();
}

TEST(DesktopTray, LosingTheDisplayRunsTheExitPath) {
  if (!kDesktopBuilt) GTEST_SKIP() << "built without the desktop status bar (no Qt 6, or the thread sanitizer build)";
  Desktop d;
  if (d.display.empty()) GTEST_SKIP() << "Xvfb cannot start here";
  std::unique_ptr<Process> trayer = d.trayer("top");
  ASSERT_TRUE(trayer);
  DesktopTray t(d, d.env);
  ASSERT_TRUE(t.start()) << t.proc->err();
  ASSERT_NE(t.iconWindow(), "") << t.proc->err();
  ASSERT_TRUE(waitUntil([&] { return t.bar.menu().tooltip == t.running(); }, 20s)) << t.proc->err();
  d.x->kill(SIGTERM);
  t.expectExitPath(true);
}

TEST(DesktopTray, QtsOwnMessagesStayOffStandardError) {
  if (!kDesktopBuilt) GTEST_SKIP() << "built without the desktop status bar (no Qt 6, or the thread sanitizer build)";
  // Qt complains of a runtime folder that is missing or open to others.
  for (const bool unset : {true, false}) {
    SCOPED_TRACE(unset ? "XDG_RUNTIME_DIR unset" : "XDG_RUNTIME_DIR of mode 0755");
    Desktop d;
    if (d.display.empty()) GTEST_SKIP() << "Xvfb cannot start here";
    std::unique_ptr<Process> trayer = d.trayer("top");
    ASSERT_TRUE(trayer);
    DesktopTray t(d, d.env);
    if (unset) t.env.unset("XDG_RUNTIME_DIR");
    else ASSERT_EQ(::chmod((d.dir / "run").c_str(), 0755), 0);
    ASSERT_TRUE(t.start()) << t.proc->err();
    ASSERT_NE(t.iconWindow(), "") << t.proc->err();
    ASSERT_TRUE(waitUntil([&] { return t.bar.menu().tooltip == t.running(); }, 20s)) << t.proc->err();
    ASSERT_EQ(t.bar.click(10), "clicked\n");
    t.expectExitPath();
  }
}

namespace {

// A private session bus with a StatusNotifierItem watcher and a registered
// host; bus stays empty when the bus cannot start.
struct SessionBus {
  explicit SessionBus(Desktop& d) : desk(d) {
    const std::string daemon = tool("dbus-daemon");
    if (daemon.empty()) return;
    busProc = std::make_unique<Process>(std::vector<std::string>{daemon, "--session", "--nofork", "--print-address=1",
                                                                 "--address=unix:path=" + (d.dir / "bus")},
                                        d.env);
    if (!waitUntil([&] { return busProc->out().find('\n') != std::string::npos; }, 20s)) return;
    bus = busProc->out().substr(0, busProc->out().find('\n'));
    d.env.set("DBUS_SESSION_BUS_ADDRESS", bus);
  }
  std::string probe(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{KV_SNI_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    return output(argv, desk.env);
  }
  // Starts the watcher and registers the host.
  bool serveTray() {
    watcher = std::make_unique<Process>(std::vector<std::string>{tool("status-notifier-watcher")}, desk.env);
    if (!waitUntil([&] { return run({KV_SNI_PROBE, "items"}, desk.env, 10s).code == 0; }, 20s)) return false;
    host = std::make_unique<Process>(std::vector<std::string>{KV_SNI_PROBE, "host"}, desk.env);
    return host->waitForOutput("host ready\n", 20s);
  }

  Desktop& desk;
  std::unique_ptr<Process> busProc, watcher, host;
  std::string bus;
};

// The exported menu in the test socket's terms, and the rows' ids.
struct Exported {
  MenuView view;
  std::vector<int> ids;
};

Exported exportedMenu(const SessionBus& b, const std::string& item) {
  Exported e;
  std::istringstream in(b.probe({"menu", item}));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string part; std::getline(fields, part, '\t');) f.push_back(part);
    if (!f.empty() && f[0] == "tooltip") {
      e.view.tooltip = f.size() > 1 ? f[1] : "";
    } else if (f.size() >= 4) {
      e.ids.push_back(std::atoi(f[0].c_str()));
      e.view.rows.push_back({f[1], f[2] == "1", f[1] != "separator" && f[3] == "1", f.size() > 4 ? f[4] : ""});
    }
  }
  return e;
}

bool sameRows(const MenuView& a, const MenuView& b) {
  if (a.tooltip != b.tooltip || a.rows.size() != b.rows.size()) return false;
  for (size_t i = 0; i < a.rows.size(); ++i) {
    const Row &x = a.rows[i], &y = b.rows[i];
    if (x.kind != y.kind || x.checked != y.checked || x.enabled != y.enabled || x.label != y.label) return false;
  }
  return true;
}

std::string describe(const MenuView& v) {
  std::string out = "tooltip " + v.tooltip + "\n";
  for (const Row& r : v.rows)
    out += r.kind + " " + std::to_string(r.checked) + " " + std::to_string(r.enabled) + " " + r.label + "\n";
  return out;
}

}  // namespace

TEST(DesktopTray, OnAStatusNotifierHostTheExportedMenuIsWhatAPersonReadsAndQuitEndsTheTray) {
  if (!kDesktopBuilt) GTEST_SKIP() << "built without the desktop status bar (no Qt 6, or the thread sanitizer build)";
  Desktop d;
  if (d.display.empty()) GTEST_SKIP() << "Xvfb cannot start here";
  SessionBus b(d);
  if (b.bus.empty()) GTEST_SKIP() << "a private session bus cannot start here";
  ASSERT_TRUE(b.serveTray()) << (b.watcher ? b.watcher->err() : "");

  DesktopTray t(d, d.env);
  // Launch at login cannot be switched on: its folder is a file.
  writeText(d.dir / "home/Library", "");
  ASSERT_TRUE(t.start()) << t.proc->err();
  std::string item;
  ASSERT_TRUE(waitUntil([&] { return !(item = b.probe({"items"})).empty(); }, 20s));
  item = item.substr(0, item.find('\n'));

  // The exported menu holds the rows, labels, marks and dimmed rows of the
  // shared model, including the status row's change on the server's thread.
  Exported e;
  ASSERT_TRUE(waitUntil(
      [&] {
        e = exportedMenu(b, item);
        MenuView model = t.bar.menu();
        return model.rows.size() == 11 && model.rows[2].label == t.running() && model.tooltip == t.running() &&
               sameRows(e.view, model);
      },
      20s))
      << describe(e.view) << describe(t.bar.menu());
  EXPECT_EQ(e.view.rows[10].label, "Quit");
  EXPECT_FALSE(e.view.rows[3].enabled);
  const bool atLogin = e.view.rows[5].checked, inBrowser = e.view.rows[6].checked;
  EXPECT_FALSE(atLogin);

  // A click on a check row leaves its mark to the row's action: the failed
  // switch keeps its mark (the menu answers the click once it has run), the
  // other one flips once. Every mark the menu sends out on the way is one
  // the row had.
  Process marks({KV_SNI_PROBE, "marks", item}, d.env);
  ASSERT_TRUE(marks.waitForOutput("watching\n", 20s)) << marks.err();
  const int failedSwitch = e.ids[5], otherSwitch = e.ids[6];
  ASSERT_EQ(b.probe({"click", item, std::to_string(failedSwitch)}), "");
  e = exportedMenu(b, item);
  ASSERT_EQ(e.view.rows.size(), 11u);
  EXPECT_EQ(e.view.rows[5].checked, atLogin);
  ASSERT_EQ(b.probe({"click", item, std::to_string(otherSwitch)}), "");
  ASSERT_TRUE(waitUntil(
      [&] {
        e = exportedMenu(b, item);
        return e.view.rows.size() == 11 && e.view.rows[6].checked != inBrowser;
      },
      20s));
  EXPECT_TRUE(sameRows(e.view, t.bar.menu())) << describe(e.view) << describe(t.bar.menu());
  // The failed switch once more: what it sends comes after all the other
  // one sent.
  ASSERT_EQ(b.probe({"click", item, std::to_string(failedSwitch)}), "");
  std::vector<std::pair<int, bool>> sent;
  ASSERT_TRUE(waitUntil(
      [&] {
        sent.clear();
        std::istringstream in(marks.out());
        for (std::string line; std::getline(in, line);) {
          int id = 0, mark = 0;
          if (std::sscanf(line.c_str(), "%d\t%d", &id, &mark) == 2) sent.push_back({id, mark == 1});
        }
        auto other = std::find_if(sent.begin(), sent.end(), [&](auto& m) { return m.first == otherSwitch; });
        return std::find_if(other, sent.end(), [&](auto& m) { return m.first == failedSwitch; }) != sent.end();
      },
      20s))
      << marks.out();
  bool flipped = false;
  for (auto [id, mark] : sent) {
    if (id == failedSwitch) {
      EXPECT_EQ(mark, atLogin) << marks.out();
    }
    if (id != otherSwitch) continue;
    if (flipped) {
      EXPECT_NE(mark, inBrowser) << "the mark went back and forth:\n" << marks.out();
    }
    flipped = flipped || mark != inBrowser;
  }

  // "Quit" through the exported menu.
  ASSERT_EQ(b.probe({"click", item, std::to_string(e.ids[10])}), "");
  t.expectExitPath();
}

// The watcher and its host may also come after the tray: the item is
// registered once they are there, and its menu is the model's.
TEST(DesktopTray, AStatusNotifierHostThatStartsLaterGetsTheItem) {
  if (!kDesktopBuilt) GTEST_SKIP() << "built without the desktop status bar (no Qt 6, or the thread sanitizer build)";
  Desktop d;
  if (d.display.empty()) GTEST_SKIP() << "Xvfb cannot start here";
  SessionBus b(d);
  if (b.bus.empty()) GTEST_SKIP() << "a private session bus cannot start here";
  DesktopTray t(d, d.env);
  ASSERT_TRUE(t.start()) << t.proc->err();
  ASSERT_TRUE(waitUntil([&] { return t.bar.menu().rows.size() == 11 && t.bar.menu().tooltip == t.running(); }, 20s))
      << t.proc->err();

  ASSERT_TRUE(b.serveTray()) << (b.watcher ? b.watcher->err() : "");
  std::string item;
  ASSERT_TRUE(waitUntil([&] { return !(item = b.probe({"items"})).empty(); }, 2s)) << t.proc->err();
  item = item.substr(0, item.find('\n'));
  Exported e;
  ASSERT_TRUE(waitUntil([&] { return sameRows((e = exportedMenu(b, item)).view, t.bar.menu()); }, 20s))
      << describe(e.view) << describe(t.bar.menu());
  ASSERT_EQ(e.view.rows.size(), 11u);
  ASSERT_EQ(b.probe({"click", item, std::to_string(e.ids[10])}), "");
  t.expectExitPath();
}

TEST(DesktopTray, OnAStatusNotifierHostTheMenuOpensBesideThePointerAndNoSecondClickOrActivateRunsARow) {
  if (!kDesktopBuilt) GTEST_SKIP() << "built without the desktop status bar (no Qt 6, or the thread sanitizer build)";
  Desktop d;
  if (d.display.empty()) GTEST_SKIP() << "Xvfb cannot start here";
  SessionBus b(d);
  if (b.bus.empty()) GTEST_SKIP() << "a private session bus cannot start here";
  ASSERT_TRUE(b.serveTray()) << (b.watcher ? b.watcher->err() : "");
  DesktopTray t(d, d.env);
  t.env.set("KESTRIVALE_TRAY_NO_AUTOSTART", "1");
  ASSERT_TRUE(t.start()) << t.proc->err();
  std::string item;
  ASSERT_TRUE(waitUntil([&] { return !(item = b.probe({"items"})).empty(); }, 20s));
  item = item.substr(0, item.find('\n'));

  // The host's Activate comes with the pointer on the host's icon: on a
  // panel at the top of the 800x600 screen, and at its bottom.
  for (const int py : {10, 590}) {
    SCOPED_TRACE("the pointer at y " + std::to_string(py));
    const int px = 400;
    auto activate = [&](const char* times = "1") {
      return run({KV_SNI_PROBE, "activate", item, times}, d.env, 10s).code == 0;
    };
    auto menuIs = [&](bool open, const std::string& after) {
      std::optional<Geometry> menu;
      if (!waitUntil([&] { return (menu = d.menuOf(t.proc->pid())).has_value() == open; }, 10s)) {
        ADD_FAILURE() << after << (open ? ": the menu is closed" : ": the menu stayed open");
        return;
      }
      if (!menu) return;
      if (py < 300) EXPECT_GT(menu->y, py) << after;
      else EXPECT_LT(menu->y + menu->height, py) << after;
    };
    ASSERT_TRUE(d.pointer(px, py, {}));
    ASSERT_TRUE(activate());
    menuIs(true, "Activate");
    ASSERT_TRUE(d.pointer(px, py, {"sleep", "1", "click", "1"}));
    menuIs(false, "a click at the pointer a second later");
    ASSERT_TRUE(activate());
    menuIs(true, "Activate");
    ASSERT_TRUE(d.pointer(px, py, {"sleep", "1"}));
    ASSERT_TRUE(activate());
    menuIs(false, "Activate a second later");
    ASSERT_TRUE(activate("2"));
    menuIs(true, "Activate twice at once");
    ASSERT_TRUE(d.pointer(px, py, {"sleep", "1", "click", "--repeat", "2", "--delay", "150", "1"}));
    menuIs(false, "a double click at the pointer");
  }
  EXPECT_FALSE(anActionRan(d, t)) << readText(d.dir / "desktop.log");
  t.quit();
}
