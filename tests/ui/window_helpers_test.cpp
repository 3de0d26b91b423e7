// The window helpers on a real GTK window under a private X server with
// openbox: geometry reports reach a real window and theme file in a
// temporary folder with their thresholds, maximise and restore report only
// the state, placement keeps what -1 leaves alone, a close request hides or
// closes, a close request from another thread arrives, and the icon loads.
#include "ui/window/window_helpers.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/fileconfig/fileconfig.h"
#include "gtk_pump.h"
#include "openbox_wm.h"
#include "test_support.h"
#include "xvfb_display.h"

namespace trel::ui {
namespace {

using namespace std::chrono_literals;

using testing::PumpUntil;

// Stands between the window and theme file and the window: records every
// report the window sends and passes it on.
class RecordingWindow : public config::LayoutWindow {
 public:
  explicit RecordingWindow(NativeWindow& window) : window_(window) {}
  void WatchSizePos(Watchers watchers) override {
    Watchers recording{
        .size =
            [this, next = watchers.size](int w, int h) {
              reports.push_back("size " + std::to_string(w) + "x" + std::to_string(h));
              next(w, h);
            },
        .position =
            [this, next = watchers.position](int l, int t) {
              reports.push_back("position " + std::to_string(l) + "," + std::to_string(t));
              next(l, t);
            },
        .maximize =
            [this, next = watchers.maximize](int state) {
              reports.push_back("maximize " + std::to_string(state));
              next(state);
            },
    };
    window_.WatchSizePos(std::move(recording));
  }
  void SetWindowPosSize(int left, int top, int width, int height) override {
    window_.SetWindowPosSize(left, top, width, height);
  }
  void MaximizeWindow() override { window_.MaximizeWindow(); }
  void RestoreWindow() override { window_.RestoreWindow(); }

  std::vector<std::string> reports;

 private:
  NativeWindow& window_;
};

// One X server and window manager for the whole program: GTK keeps the
// display it opened first.
class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    display = std::make_unique<testing::XvfbDisplay>();
    if (!display->Ok()) return;
    wm = std::make_unique<testing::OpenboxWm>();
    gtk_init(nullptr, nullptr);
  }
  void TearDown() override {
    wm.reset();
    display.reset();
  }
  std::unique_ptr<testing::XvfbDisplay> display;
  std::unique_ptr<testing::OpenboxWm> wm;
};
auto* const environment =
    static_cast<DisplayEnvironment*>(::testing::AddGlobalTestEnvironment(new DisplayEnvironment()));

class WindowHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(environment->display->Ok());
    ASSERT_TRUE(environment->wm != nullptr && environment->wm->Ok());
    SetMinimizeOnClose(false);
    destroyed_ = 0;
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_signal_connect_data(
        window_, "destroy",
        reinterpret_cast<GCallback>(+[](GtkWidget*, gpointer data) { ++*static_cast<int*>(data); }),
        &destroyed_, nullptr, static_cast<GConnectFlags>(0));
    native_ = std::make_unique<NativeWindow>(window_);
  }

  void TearDown() override {
    native_.reset();
    if (destroyed_ == 0) gtk_widget_destroy(GTK_WIDGET(window_));
    SetMinimizeOnClose(false);
  }

  bool Mapped() const { return gtk_widget_get_mapped(GTK_WIDGET(window_)) != FALSE; }
  bool Seen(int left, int top, int width, int height) const {
    return native_->LastSeen() == NativeWindow::Geometry{left, top, width, height};
  }

  GtkWindow* window_ = nullptr;
  std::unique_ptr<NativeWindow> native_;
  int destroyed_ = 0;
};

// The window file, in a temporary configuration folder, with the "admin"
// layout given; the window is placed by it.
class GeometryTest : public WindowHelpersTest {
 protected:
  void SetUp() override {
    WindowHelpersTest::SetUp();
    setenv("XDG_CONFIG_HOME", config_dir_.Path().c_str(), 1);
    ASSERT_TRUE(config_.Initialize("WINDOW TEST"));
    testing::WriteFile(config_.FileName(),
                       R"({"admin": {"left": 100, "top": 100, "width": 400, "height": 300,
                           "maximize": false}})");
    ASSERT_TRUE(config_.Load());
    recording_ = std::make_unique<RecordingWindow>(*native_);
    config_.HandleWindowSizePos("admin", *recording_);
    gtk_widget_show(GTK_WIDGET(window_));
    ASSERT_TRUE(PumpUntil([&] { return Mapped() && native_->LastSeen().width == 400; }));
  }

  testing::TempDir config_dir_;
  config::FileConfig config_;
  std::unique_ptr<RecordingWindow> recording_;
};

TEST_F(GeometryTest, MovesAreRecordedOnlyAwayFromTheScreenEdges) {
  native_->SetWindowPosSize(10, 10, -1, -1);
  ASSERT_TRUE(PumpUntil([&] { return config_.Admin().Left == 10 && config_.Admin().Top == 10; }));

  // At the left edge (or the top edge) nothing is recorded.
  for (auto [left, top] : {std::pair{0, 50}, std::pair{50, 0}}) {
    SCOPED_TRACE(std::to_string(left) + "," + std::to_string(top));
    native_->SetWindowPosSize(left, top, -1, -1);
    ASSERT_TRUE(PumpUntil([&] { return Seen(left, top, 400, 300); }));
    EXPECT_EQ(config_.Admin().Left, 10);
    EXPECT_EQ(config_.Admin().Top, 10);
  }
  for (const std::string& report : recording_->reports) {
    EXPECT_NE(report.rfind("position 0", 0), 0U) << report;
    EXPECT_EQ(report.find(",0"), std::string::npos) << report;
  }
}

TEST_F(GeometryTest, MaximiseAndRestoreReportOnlyTheState) {
  native_->SetWindowPosSize(20, 30, -1, -1);
  ASSERT_TRUE(PumpUntil([&] { return config_.Admin().Left == 20; }));
  recording_->reports.clear();

  native_->MaximizeWindow();
  ASSERT_TRUE(PumpUntil([&] { return native_->Maximized() && native_->LastSeen().width > 400; }));
  EXPECT_EQ(recording_->reports, std::vector<std::string>{"maximize 1"});
  EXPECT_TRUE(config_.Admin().Maximize);

  recording_->reports.clear();
  native_->RestoreWindow();
  ASSERT_TRUE(PumpUntil([&] { return !native_->Maximized() && Seen(20, 30, 400, 300); }));
  EXPECT_EQ(recording_->reports, std::vector<std::string>{"maximize 0"});
  config::WndPos restored = config_.Admin();
  EXPECT_EQ(restored, (config::WndPos{20, 30, 400, 300, false}));

  // The next size change is reported again.
  recording_->reports.clear();
  native_->SetWindowPosSize(-1, -1, 500, 350);
  ASSERT_TRUE(PumpUntil([&] { return config_.Admin().Width == 500; }));
  EXPECT_EQ(recording_->reports, std::vector<std::string>{"size 500x350"});
}

TEST_F(GeometryTest, MinusOneKeepsPositionOrSize) {
  native_->SetWindowPosSize(60, 70, 420, 310);
  ASSERT_TRUE(PumpUntil([&] { return Seen(60, 70, 420, 310); }));
  EXPECT_EQ(config_.Admin(), (config::WndPos{60, 70, 420, 310, false}));

  // Left and top -1: only the size changes.
  native_->SetWindowPosSize(-1, -1, 450, 320);
  ASSERT_TRUE(PumpUntil([&] { return config_.Admin().Width == 450; }));
  EXPECT_EQ(config_.Admin(), (config::WndPos{60, 70, 450, 320, false}));
  EXPECT_TRUE(Seen(60, 70, 450, 320));

  // Width and height -1: only the position changes.
  native_->SetWindowPosSize(80, 90, -1, -1);
  ASSERT_TRUE(PumpUntil([&] { return config_.Admin().Left == 80; }));
  EXPECT_EQ(config_.Admin(), (config::WndPos{80, 90, 450, 320, false}));
  EXPECT_TRUE(Seen(80, 90, 450, 320));
}

// The window file switches layouts from a web-server thread: the placement
// is carried out on the window's thread.
TEST_F(GeometryTest, PlacementFromAnotherThreadRunsOnTheWindowThread) {
  std::thread([&] {
    native_->SetWindowPosSize(110, 120, 430, 330);
    native_->MaximizeWindow();
    native_->RestoreWindow();
  }).join();
  ASSERT_TRUE(PumpUntil([&] {
    return config_.Admin() == config::WndPos{110, 120, 430, 330, false} && !native_->Maximized();
  }));

  // A layout switch from another thread: the "live" layout is applied.
  testing::WriteFile(config_.FileName(),
                     R"({"live": {"left": 150, "top": 160, "width": 380, "height": 290,
                         "maximize": false}})");
  ASSERT_TRUE(config_.Load());
  std::thread([&] { ASSERT_TRUE(config_.UpdateLogInOut("live")); }).join();
  ASSERT_TRUE(PumpUntil([&] { return Seen(150, 160, 380, 290); }));
  EXPECT_EQ(config_.Account(), "live");
}

TEST_F(GeometryTest, AppliedLayoutPlacesTheWindow) {
  EXPECT_EQ(native_->LastSeen().width, 400);
  EXPECT_EQ(native_->LastSeen().height, 300);
}

// A layout switch while the window sits in the tray does not show it; it
// comes back maximised.
TEST_F(WindowHelpersTest, MaximisingAHiddenWindowLeavesItHidden) {
  std::vector<int> states;
  config::LayoutWindow::Watchers watchers;
  watchers.maximize = [&](int state) { states.push_back(state); };
  native_->WatchSizePos(std::move(watchers));
  native_->MaximizeWindow();
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window_)));

  native_->Show();
  ASSERT_TRUE(PumpUntil([&] { return native_->Maximized(); }));
  EXPECT_EQ(states, std::vector<int>{1});
}

TEST_F(WindowHelpersTest, CloseRequestHidesWhileMinimizeOnCloseIsSet) {
  gtk_widget_show(GTK_WIDGET(window_));
  ASSERT_TRUE(PumpUntil([&] { return Mapped(); }));
  int hides = 0;
  native_->OnMinimizeOnClose([&] {
    ++hides;
    native_->Hide();
  });

  SetMinimizeOnClose(true);
  gtk_window_close(window_);
  ASSERT_TRUE(PumpUntil([&] { return native_->HiddenOnClose() == 1; }));
  EXPECT_EQ(hides, 1);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window_)));
  EXPECT_EQ(destroyed_, 0);

  // Shown again, a close request now closes.
  native_->Present();
  ASSERT_TRUE(PumpUntil([&] { return Mapped(); }));
  SetMinimizeOnClose(false);
  gtk_window_close(window_);
  ASSERT_TRUE(PumpUntil([&] { return destroyed_ == 1; }));
  EXPECT_EQ(native_->CloseRequests(), 2U);
  EXPECT_EQ(hides, 1);
}

// CloseWindow posts from any thread, and closes a shown, a hidden and a
// never-shown window alike.
TEST_F(WindowHelpersTest, CloseFromAnotherThreadClosesInEveryState) {
  enum class State { kShown, kHidden, kNeverShown };
  for (State state : {State::kShown, State::kHidden, State::kNeverShown}) {
    SCOPED_TRACE(static_cast<int>(state));
    if (state != State::kShown) {  // a fresh window for each state
      TearDown();
      SetUp();
    }
    if (state != State::kNeverShown) {
      gtk_widget_show(GTK_WIDGET(window_));
      ASSERT_TRUE(PumpUntil([&] { return Mapped(); }));
    }
    if (state == State::kHidden) native_->Hide();
    std::thread([this] { native_->Close(); }).join();
    ASSERT_TRUE(PumpUntil([&] { return destroyed_ == 1; }));
    EXPECT_EQ(native_->CloseRequests(), 1U);
  }
}

TEST_F(WindowHelpersTest, CloseAfterTheWindowIsGoneDoesNothing) {
  GtkWindow* window = window_;
  CloseWindow(window);
  CloseWindow(window);
  gtk_widget_destroy(GTK_WIDGET(window));
  ASSERT_EQ(destroyed_, 1);
  // Both queued requests run and find the window gone.
  bool drained = false;
  g_idle_add(
      +[](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &drained);
  ASSERT_TRUE(PumpUntil([&] { return drained; }));
  EXPECT_EQ(native_->CloseRequests(), 0U);
  native_->Close();  // after destroy: nothing is posted at all
}

TEST_F(WindowHelpersTest, IconComesFromTheBuiltInPng) {
  std::span<const unsigned char> png = AppIconPng();
  ASSERT_GT(png.size(), 8U);
  EXPECT_EQ(std::string(png.begin(), png.begin() + 4), "\x89PNG");

  ASSERT_TRUE(SetWindowIcon(window_));
  GList* icons = gtk_window_get_icon_list(window_);
  std::vector<int> sizes;
  for (GList* icon = icons; icon != nullptr; icon = icon->next) {
    sizes.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(icon->data)));
  }
  g_list_free(icons);
  EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 128}));
}

}  // namespace
}  // namespace trel::ui
