// QLBASE - base library of the Quillon mail system.
#include "qlbase/platform/logwnd.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/platform/module.h"
#include "qlbase/platform/msgqueue.h"
#include "qlbase/platform/window.h"
#include "testutil/testutil.h"

namespace {

// A back end without a display: it keeps what a toolkit would show (list
// items, top index, menu attributes, frame position) and records the calls.
// The test thread is its window thread; posted work waits for Pump().
class RecordingBackEnd final : public WINBACKEND {
 public:
  BOOL bStartOk = TRUE;
  BOOL bFrameOk = TRUE;
  BOOL bListOk = TRUE;
  LONG lScreenCx = 1000;
  LONG lScreenCy = 601;
  LONG lCharHeight = 12;

  HWND hwnd = 0;
  bool bFrame = false;
  std::string title;
  std::vector<WINMENUITEM> menu;
  std::vector<WINACCEL> accel;
  std::vector<std::string> items;
  LONG lTop = -1;
  LONG pos[4] = {0, 0, 0, 0};
  std::map<USHORT, USHORT> attrs;  // menu item id -> WMA_* now
  std::vector<std::string> calls;

  BOOL Start() noexcept override { return bStartOk; }
  void Invoke(void (*fn)(void*), void* context) noexcept override { fn(context); }
  void Post(void (*fn)(void*), void* context) noexcept override {
    std::lock_guard<std::mutex> guard(mutex_);
    posted_.emplace_back(fn, context);
  }
  // Runs the posted work, and whatever it posts in turn.
  void Pump() {
    for (;;) {
      std::pair<void (*)(void*), void*> work;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (posted_.empty()) return;
        work = posted_.front();
        posted_.erase(posted_.begin());
      }
      work.first(work.second);
    }
  }

  BOOL FrameCreate(HWND h, const WINFRAMEDESC* desc) noexcept override {
    calls.emplace_back("FrameCreate");
    if (!bFrameOk) return FALSE;
    hwnd = h;
    bFrame = true;
    title = desc->pszTitle;
    menu.assign(desc->pMenu, desc->pMenu + desc->cMenu);
    accel.assign(desc->pAccel, desc->pAccel + desc->cAccel);
    items.clear();
    attrs.clear();
    for (const WINMENUITEM& m : menu) attrs[m.usId] = m.fsAttr;
    return TRUE;
  }
  void FrameDestroy() noexcept override {
    calls.emplace_back("FrameDestroy");
    bFrame = false;
  }
  void FrameSetPos(LONG x, LONG y, LONG cx, LONG cy) noexcept override {
    pos[0] = x;
    pos[1] = y;
    pos[2] = cx;
    pos[3] = cy;
  }
  void QueryScreenSize(LONG* cx, LONG* cy) noexcept override {
    *cx = lScreenCx;
    *cy = lScreenCy;
  }
  BOOL ListCreate(USHORT id, const char* font) noexcept override {
    calls.push_back("ListCreate " + std::to_string(id) + " " + font);
    return bListOk;
  }
  void ListSetSize(LONG /*cx*/, LONG /*cy*/) noexcept override {}
  LONG ListQueryCharHeight() noexcept override { return lCharHeight; }
  void ListInsertItem(const char* text) noexcept override { items.emplace_back(text); }
  void ListDeleteItem(LONG index) noexcept override { items.erase(items.begin() + index); }
  void ListDeleteAll() noexcept override { items.clear(); }
  void ListSetTopIndex(LONG index) noexcept override { lTop = index; }
  void MenuSetItemAttr(USHORT id, USHORT attr, BOOL on) noexcept override {
    attrs[id] = static_cast<USHORT>(on ? (attrs[id] | attr) : (attrs[id] & ~attr));
  }

  bool Disabled(USHORT id) { return (attrs[id] & WMA_DISABLED) != 0; }
  bool Checked(USHORT id) { return (attrs[id] & WMA_CHECKED) != 0; }

 private:
  std::mutex mutex_;
  std::vector<std::pair<void (*)(void*), void*>> posted_;
};

TEST(LogWindowProcess, NoWindowOutsideAPMApplication) {
  // The log reaches the window layer from start-up on, but a process that
  // never declared itself a PM application gets no window.
  // First in the file: ctest runs every test in a process of its own, a
  // whole-binary run gets here before any test declared the process.
  if (WinIsPMApp()) GTEST_SKIP() << "the process is a PM application already";
  testutil::LogCapture log(4);
  EXPECT_FALSE(LogSetOutputDestination(LOG_DEST_FILE | LOG_DEST_PM));
  EXPECT_TRUE(log.Contains(4, "not a PM application"));
  EXPECT_FALSE(LogWriteString("w.cpp", 1, 5, nullptr, "lost"));
  LogSetOutputDestination(LOG_DEST_FILE);
}

// The message part of a window line.
std::string Text(const std::string& line) { return testutil::LogCapture::Message(line); }

class LogWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    WinSetPMApp(1);
    WinSetBackEnd(&be_);
  }
  void TearDown() override {
    LogSetOutputDestination(LOG_DEST_FILE);
    WinSetBackEnd(nullptr);
  }
  // Opens the window (destination file and window) at the given list height.
  void Open(LONG cy = 120) {
    ASSERT_TRUE(LogSetOutputDestination(LOG_DEST_FILE | LOG_DEST_PM));
    ASSERT_TRUE(WinLogWindowExists());
    Size(cy);
  }
  void Size(LONG cy) {
    WinSendMsg(be_.hwnd, WM_SIZE, 0, MPFROM2SHORT(300, static_cast<USHORT>(cy)));
  }
  void Write(int count, const char* prefix = "line", int first = 0) {
    for (int i = first; i < first + count; ++i) {
      ASSERT_TRUE(LogWriteString("w.cpp", 1, 5, nullptr, (prefix + std::to_string(i)).c_str()));
    }
  }
  void Command(USHORT id) { WinSendMsg(be_.hwnd, WM_COMMAND, MPFROMSHORT(id), 0); }
  void InitMenu(USHORT id) { WinSendMsg(be_.hwnd, WM_INITMENU, MPFROMSHORT(id), 0); }

  testutil::LogCapture log_{4};
  RecordingBackEnd be_;
};

TEST_F(LogWindow, FrameHasTitleMenuAndUpperRightPlace) {
  Open();
  EXPECT_EQ("LogFile Window", be_.title);
  EXPECT_EQ("ListCreate 3073 10.System Monospaced", be_.calls.at(1));
  // Screen 1000 x 601, origin lower left: integer thirds and halves.
  EXPECT_EQ(666, be_.pos[0]);
  EXPECT_EQ(300, be_.pos[1]);
  EXPECT_EQ(333, be_.pos[2]);
  EXPECT_EQ(300, be_.pos[3]);

  std::string layout;
  for (const WINMENUITEM& m : be_.menu) {
    layout += std::to_string(m.usParent) + ":";
    layout += (m.fsStyle & WMI_SEPARATOR) != 0 ? "-" : std::to_string(m.usId) + " " + m.pszText;
    layout += "|";
  }
  EXPECT_EQ(
      "0:3074 ~LogFile|3074:3075 ~Clear|3074:-|3074:3076 ~Level|3076:3077 ~Control Flow|"
      "3076:3078 ~Info|3076:3079 ~Warning|3076:3080 ~Error|3076:3081 ~Output|"
      "3074:3082 ~Destination|3082:3083 ~File|3082:3084 ~StdOut|3082:3085 ~PM|3074:-|"
      "3074:3086 E~xit\tAlt+F4|0:3087 ~Help|3087:3088 ~Extended help...|3087:-|"
      "3087:3089 ~Product Information|",
      layout);
  EXPECT_TRUE(be_.Checked(IDM_DEST_PM));
  EXPECT_TRUE(be_.Disabled(IDM_DEST_PM));
  EXPECT_TRUE(be_.Disabled(IDM_HELP_EXTENDED));
  EXPECT_TRUE(be_.Disabled(IDM_HELP_PRODUCT));
  EXPECT_FALSE(be_.Disabled(IDM_CLEAR));
  ASSERT_EQ(2U, be_.accel.size());
  EXPECT_EQ(WKF_ALT, be_.accel[0].fsModifiers);
  EXPECT_EQ(WK_F4, be_.accel[0].usKey);
  EXPECT_EQ(0, be_.accel[1].fsModifiers);
  EXPECT_EQ(WK_F3, be_.accel[1].usKey);
  for (const WINACCEL& a : be_.accel) EXPECT_EQ(IDM_EXIT, a.usCmd);
}

TEST_F(LogWindow, The500thLineLeaves400) {
  Open(120);  // 10 lines of 12 pixels
  Write(250);
  EXPECT_TRUE(be_.items.empty()) << "lines are posted, not drawn by the writer";
  be_.Pump();
  Write(249, "line", 250);
  be_.Pump();
  ASSERT_EQ(499U, be_.items.size());
  EXPECT_EQ(489, be_.lTop);
  Write(1, "last");
  be_.Pump();
  ASSERT_EQ(400U, be_.items.size());
  EXPECT_EQ("line100", Text(be_.items.front()));  // the 100 oldest went
  EXPECT_EQ("last0", Text(be_.items.back()));
  EXPECT_EQ(390, be_.lTop);
  // The line reaches the window whole, as the file has it.
  EXPECT_EQ(log_.Last(), be_.items.back());
}

// A window thread that stalls while lines keep coming: the lines wait in
// the window thread's message queue, at most WIN_POSTED_TEXTS_MAX of them,
// the newest; one line then counts those dropped. Other messages are kept.
TEST_F(LogWindow, LinesWaitingForAStalledWindowAreBounded) {
  Open(120);
  LogSetLineRoutine(nullptr, nullptr);  // 2000 captured lines would only slow the test
  const HMQ hmq = MsgWindowQueryQueue(be_.hwnd);
  ASSERT_NE(0U, hmq) << "the window's messages wait in its thread's message queue";
  ASSERT_TRUE(WinPostMsg(be_.hwnd, WM_COMMAND, MPFROMSHORT(IDM_LEVEL_ERROR), 0));
  Write(2000);
  EXPECT_EQ(WIN_POSTED_TEXTS_MAX + 1, MsgQueueQueryCount(hmq));
  be_.Pump();
  EXPECT_EQ(5U, LogQuerySeverityLevel()) << "the command outlived the flood";
  ASSERT_EQ(WIN_POSTED_TEXTS_MAX + 1, be_.items.size());
  EXPECT_EQ("1600 lines were dropped here: they came faster than the window could show them",
            be_.items.front());
  EXPECT_EQ("line1600", Text(be_.items[1]));
  EXPECT_EQ("line1999", Text(be_.items.back()));
  // Once reported, the count starts again.
  Write(1, "next");
  be_.Pump();
  EXPECT_EQ("next0", Text(be_.items.back()));
  EXPECT_EQ(WIN_POSTED_TEXTS_MAX + 2, be_.items.size());
}

TEST_F(LogWindow, NewestLineStaysVisible) {
  struct Case {
    LONG cy;
    LONG charHeight;
    LONG top;  // after 20 lines
  };
  const Case cases[] = {
      {120, 12, 10},  // 10 visible
      {125, 12, 10},  // a part line does not count
      {500, 12, 0},   // all fit
      {5, 12, 19},    // lower than one line: the newest line still shows
      {10, 0, 10},    // a font without height counts as one pixel
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cy);
    be_.lCharHeight = c.charHeight;
    Open(c.cy);
    Write(20);
    be_.Pump();
    EXPECT_EQ(c.top, be_.lTop);
    LogSetOutputDestination(LOG_DEST_FILE);
  }
}

TEST_F(LogWindow, LinesFromManyThreadsArriveInOrder) {
  Open();
  LogSetLineRoutine(nullptr, nullptr);  // the capture collects from one thread only
  constexpr int kThreads = 4;
  constexpr int kLines = 100;  // below the bound of waiting lines, so every line stays
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string text = "t" + std::to_string(t) + " " + std::to_string(i);
        LogWriteString("w.cpp", 1, 5, nullptr, text.c_str());
      }
    });
  }
  for (std::thread& w : writers) w.join();
  be_.Pump();
  ASSERT_EQ(static_cast<std::size_t>(kThreads * kLines), be_.items.size());
  int next[kThreads] = {0, 0, 0, 0};
  for (const std::string& line : be_.items) {
    const std::string text = Text(line);
    const int t = text[1] - '0';
    EXPECT_EQ(next[t]++, std::stoi(text.substr(3))) << text;
  }
}

TEST_F(LogWindow, LevelMenuDisablesTheCurrentLevel) {
  Open();
  struct Case {
    ULONG level;
    USHORT disabled;  // 0: none
  };
  const Case cases[] = {{1, IDM_LEVEL_CONTROL},
                        {3, IDM_LEVEL_INFO},
                        {4, IDM_LEVEL_WARNING},
                        {5, IDM_LEVEL_ERROR},
                        {6, IDM_LEVEL_OUTPUT},
                        {2, 0},
                        {7, 0}};
  const USHORT levelItems[] = {IDM_LEVEL_CONTROL, IDM_LEVEL_INFO, IDM_LEVEL_WARNING,
                               IDM_LEVEL_ERROR, IDM_LEVEL_OUTPUT};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    LogSetSeverityLevel(c.level);
    InitMenu(IDM_LEVEL);
    for (USHORT id : levelItems) EXPECT_EQ(id == c.disabled, be_.Disabled(id)) << id;
  }
}

TEST_F(LogWindow, DestinationMenuChecksFollowTheBits) {
  Open();
  const ULONG sets[] = {LOG_DEST_PM, LOG_DEST_PM | LOG_DEST_FILE, LOG_DEST_PM | LOG_DEST_STDOUT,
                        LOG_DEST_PM | LOG_DEST_FILE | LOG_DEST_STDOUT};
  for (ULONG set : sets) {
    SCOPED_TRACE(set);
    ASSERT_TRUE(LogSetOutputDestination(set));
    InitMenu(IDM_DESTINATION);
    EXPECT_EQ((set & LOG_DEST_FILE) != 0, be_.Checked(IDM_DEST_FILE));
    EXPECT_EQ((set & LOG_DEST_STDOUT) != 0, be_.Checked(IDM_DEST_STDOUT));
    EXPECT_TRUE(be_.Checked(IDM_DEST_PM));
  }
  // Opening the level menu leaves the check marks alone.
  InitMenu(IDM_LEVEL);
  EXPECT_TRUE(be_.Checked(IDM_DEST_STDOUT));
}

TEST_F(LogWindow, CommandsSetLevelAndToggleDestinations) {
  Open();
  struct Case {
    USHORT id;
    ULONG level;
    ULONG destination;
  };
  LogSetSeverityLevel(4);
  const Case cases[] = {
      {IDM_LEVEL_CONTROL, 1, LOG_DEST_FILE | LOG_DEST_PM},
      {IDM_LEVEL_INFO, 3, LOG_DEST_FILE | LOG_DEST_PM},
      {IDM_LEVEL_OUTPUT, 6, LOG_DEST_FILE | LOG_DEST_PM},
      {IDM_LEVEL_ERROR, 5, LOG_DEST_FILE | LOG_DEST_PM},
      {IDM_LEVEL_WARNING, 4, LOG_DEST_FILE | LOG_DEST_PM},
      {IDM_DEST_STDOUT, 4, LOG_DEST_STDOUT | LOG_DEST_FILE | LOG_DEST_PM},
      {IDM_DEST_FILE, 4, LOG_DEST_STDOUT | LOG_DEST_PM},
      {IDM_DEST_STDOUT, 4, LOG_DEST_PM},
      {IDM_DEST_FILE, 4, LOG_DEST_FILE | LOG_DEST_PM},
      {IDM_HELP_PRODUCT, 4, LOG_DEST_FILE | LOG_DEST_PM},  // no action
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Command(c.id);
    EXPECT_EQ(c.level, LogQuerySeverityLevel());
    EXPECT_EQ(c.destination, LogQueryOutputDestination());
  }
  EXPECT_TRUE(WinLogWindowExists());
}

TEST_F(LogWindow, ClearEmptiesTheListAndRestartsTheCount) {
  Open(120);
  Write(300);
  be_.Pump();
  Command(IDM_CLEAR);
  EXPECT_TRUE(be_.items.empty());
  Write(250);
  be_.Pump();
  Write(249);
  be_.Pump();
  EXPECT_EQ(499U, be_.items.size()) << "the count restarted at 0";
  EXPECT_EQ(489, be_.lTop);
}

TEST_F(LogWindow, ExitClosesTheWindowAndClearsBit4) {
  Open();
  Write(3);
  Command(IDM_EXIT);
  EXPECT_TRUE(WinLogWindowExists()) << "Exit posts the close message";
  be_.Pump();
  EXPECT_FALSE(WinLogWindowExists());
  EXPECT_FALSE(be_.bFrame);
  EXPECT_EQ(LOG_DEST_FILE, LogQueryOutputDestination());
  EXPECT_TRUE(LogWriteString("w.cpp", 1, 5, nullptr, "after")) << "only the file is left";
  // Setting bit 4 again gives a fresh, empty window.
  ASSERT_TRUE(LogSetOutputDestination(LOG_DEST_FILE | LOG_DEST_PM));
  EXPECT_TRUE(be_.bFrame);
  EXPECT_TRUE(be_.items.empty());
  Write(1);
  be_.Pump();
  EXPECT_EQ(1U, be_.items.size());
}

TEST_F(LogWindow, CloseFromTheSystemMenuClearsBit4) {
  Open();
  WinSendMsg(be_.hwnd, WM_CLOSE, 0, 0);
  EXPECT_FALSE(WinLogWindowExists());
  EXPECT_FALSE(be_.bFrame);
  EXPECT_EQ(LOG_DEST_FILE, LogQueryOutputDestination());
}

TEST_F(LogWindow, SwitchingBit4OffDestroysTheWindowAndDropsQueuedLines) {
  Open();
  Write(5);
  ASSERT_TRUE(LogSetOutputDestination(LOG_DEST_FILE));
  EXPECT_FALSE(be_.bFrame);
  be_.Pump();
  EXPECT_TRUE(be_.items.empty());
  EXPECT_FALSE(WinLogWindowAddLine("late"));
  // Messages for a window that is gone go nowhere.
  EXPECT_EQ(0U, WinSendMsg(be_.hwnd, WM_COMMAND, MPFROMSHORT(IDM_LEVEL_OUTPUT), 0));
  EXPECT_FALSE(WinPostMsg(be_.hwnd, WM_CLOSE, 0, 0));
  EXPECT_NE(6U, LogQuerySeverityLevel());
}

TEST_F(LogWindow, CreationFailuresLeaveBit4AndFailEveryLine) {
  struct Case {
    const char* what;
    std::function<void(RecordingBackEnd&)> breakIt;
  };
  const Case cases[] = {
      {"no display", [](RecordingBackEnd& be) { be.bStartOk = FALSE; }},
      {"no frame", [](RecordingBackEnd& be) { be.bFrameOk = FALSE; }},
      {"no list", [](RecordingBackEnd& be) { be.bListOk = FALSE; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingBackEnd broken;
    c.breakIt(broken);
    WinSetBackEnd(&broken);
    log_.Clear();
    EXPECT_FALSE(LogSetOutputDestination(LOG_DEST_FILE | LOG_DEST_PM));
    EXPECT_FALSE(log_.lines().empty()) << "the failure is logged";
    EXPECT_EQ(LOG_DEST_FILE | LOG_DEST_PM, LogQueryOutputDestination());
    EXPECT_FALSE(WinLogWindowExists());
    EXPECT_FALSE(broken.bFrame);
    EXPECT_FALSE(LogWriteString("w.cpp", 1, 5, nullptr, "lost"));
    EXPECT_TRUE(LogWriteString("w.cpp", 1, 0, nullptr, "filtered"));
    EXPECT_TRUE(LogSetOutputDestination(LOG_DEST_FILE));
    EXPECT_TRUE(LogWriteString("w.cpp", 1, 5, nullptr, "kept"));
  }
}

TEST_F(LogWindow, WithoutTheWindowModuleCreationFails) {
  WinSetBackEnd(nullptr);
  // The test module path holds no window module; the build's modules
  // folder, which the library searches by itself, may.
  ModuleTestSetBuiltInSearch(FALSE);
  EXPECT_FALSE(LogSetOutputDestination(LOG_DEST_FILE | LOG_DEST_PM));
  ModuleTestSetBuiltInSearch(TRUE);
  EXPECT_TRUE(log_.Contains(5, "'QLWINGTK' not found"));
  EXPECT_FALSE(LogWriteString("w.cpp", 1, 5, nullptr, "lost"));
}

}  // namespace
