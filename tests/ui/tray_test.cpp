// The tray and the application object with the real web-view kit under a
// private X server. Normally a private session bus runs without any
// StatusNotifier host (the indicator falls back to a classic tray icon, and
// there is no tray to embed it in either); with TREL_TEST_NO_BUS=1 there is
// no session bus at all. Either way the tray starts, and its menu items do
// their work: "Close" ends the window's run loop even with the window hidden,
// "Open" brings a hidden window back.
#include "ui/tray/tray.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gtk_pump.h"
#include "test_support.h"
#include "ui/tray/application.h"
#include "ui/webview_kit.h"
#include "ui/window/window_helpers.h"
#include "xvfb_display.h"

namespace trel::ui {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTitle = "TREL Test";

using testing::PumpUntil;

// A session bus of our own: dbus-daemon prints its address once it accepts
// connections.
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      close(fds[0]);
      std::string fd = "--print-address=" + std::to_string(fds[1]);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", fd.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(fds[0]);
    if (!address_.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateSessionBus() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
  bool Ok() const { return !address_.empty(); }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

bool NoBus() {
  const char* value = std::getenv("TREL_TEST_NO_BUS");
  return value != nullptr && std::string(value) == "1";
}

class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    display = std::make_unique<testing::XvfbDisplay>();
    // No accessibility bus: it would start daemons of its own on our bus.
    setenv("NO_AT_BRIDGE", "1", 1);
    if (NoBus()) {
      setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/trel-test-bus", 1);
    } else {
      bus = std::make_unique<PrivateSessionBus>();
    }
    data = std::make_unique<testing::TempDir>();
    setenv("WEBVIEW2_DATA_FOLDER", data->Path().c_str(), 1);
  }
  void TearDown() override {
    data.reset();
    bus.reset();
    display.reset();
  }
  std::unique_ptr<testing::XvfbDisplay> display;
  std::unique_ptr<PrivateSessionBus> bus;
  std::unique_ptr<testing::TempDir> data;
};
auto* const environment =
    static_cast<DisplayEnvironment*>(::testing::AddGlobalTestEnvironment(new DisplayEnvironment()));

// The menu items of the tray by label ("" for the separator), as the
// indicator holds them.
std::vector<GtkWidget*> MenuItems(const Tray& tray) {
  std::vector<GtkWidget*> items;
  GtkMenu* menu = app_indicator_get_menu(tray.Indicator());
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* child = children; child != nullptr; child = child->next) {
    items.push_back(GTK_WIDGET(child->data));
  }
  g_list_free(children);
  return items;
}

std::string Label(GtkWidget* item) {
  if (GTK_IS_SEPARATOR_MENU_ITEM(item)) return "";
  return gtk_menu_item_get_label(GTK_MENU_ITEM(item));
}

void Activate(const Tray& tray, const std::string& label) {
  for (GtkWidget* item : MenuItems(tray)) {
    if (Label(item) == label) gtk_menu_item_activate(GTK_MENU_ITEM(item));
  }
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(environment->display->Ok());
    if (!NoBus()) {
      ASSERT_TRUE(environment->bus->Ok());
    }
    SetMinimizeOnClose(false);
    auto kit = WebViewKit::Create(false);
    ASSERT_TRUE(kit) << kit.error().Text();
    kit_ = std::move(*kit);
    native_ = std::make_unique<NativeWindow>(kit_->Window());
    g_signal_connect_data(
        kit_->Window(), "destroy",
        reinterpret_cast<GCallback>(+[](GtkWidget*, gpointer data) { ++*static_cast<int*>(data); }),
        &destroyed_, nullptr, static_cast<GConnectFlags>(0));
  }

  void TearDown() override {
    tray_.reset();
    native_.reset();
    kit_.reset();
    SetMinimizeOnClose(false);
  }

  void StartTray(Application& app) {
    auto tray = OnSystrayReady(kTitle, app);
    ASSERT_TRUE(tray) << tray.error().Text();
    tray_ = std::move(*tray);
  }

  bool Visible() const { return gtk_widget_get_visible(GTK_WIDGET(kit_->Window())) != FALSE; }
  bool Mapped() const { return gtk_widget_get_mapped(GTK_WIDGET(kit_->Window())) != FALSE; }

  std::unique_ptr<WebViewKit> kit_;
  std::unique_ptr<NativeWindow> native_;
  std::unique_ptr<Tray> tray_;
  int destroyed_ = 0;
};

TEST_F(TrayTest, MenuHoldsOpenSeparatorClose) {
  Application app({});
  StartTray(app);
  std::vector<std::string> labels;
  std::vector<std::string> tooltips;
  for (GtkWidget* item : MenuItems(*tray_)) {
    labels.push_back(Label(item));
    gchar* tooltip = gtk_widget_get_tooltip_text(item);
    tooltips.emplace_back(tooltip != nullptr ? tooltip : "");
    g_free(tooltip);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Open", "", "Close"}));
  EXPECT_EQ(tooltips, (std::vector<std::string>{"Open TREL Test", "", "Close TREL Test"}));
  EXPECT_STREQ(app_indicator_get_title(tray_->Indicator()), kTitle);
  EXPECT_EQ(app_indicator_get_status(tray_->Indicator()), APP_INDICATOR_STATUS_ACTIVE);

  tray_->Quit();
  EXPECT_EQ(app_indicator_get_status(tray_->Indicator()), APP_INDICATOR_STATUS_PASSIVE);
}

TEST_F(TrayTest, IconIsTheBuiltInImageAndLeavesNothingBehind) {
  Application app({});
  StartTray(app);
  std::string folder = app_indicator_get_icon_theme_path(tray_->Indicator());
  std::string icon = app_indicator_get_icon(tray_->Indicator());
  std::span<const unsigned char> png = AppIconPng();
  EXPECT_EQ(testing::ReadFile(folder + "/" + icon + ".png"), std::string(png.begin(), png.end()));

  tray_.reset();
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(TrayTest, TooltipAndIconFollowTheDeviceAndTheUpdateCheck) {
  Application app({});
  StartTray(app);
  app.AttachTray(tray_.get());
  const std::string folder = app_indicator_get_icon_theme_path(tray_->Indicator());
  const std::string normal = app_indicator_get_icon(tray_->Indicator());
  app.SetDeviceName("Studio A");
  app.ShowTrayState();
  EXPECT_STREQ(app_indicator_get_title(tray_->Indicator()), "TREL Test - Studio A");

  // An update found: the tooltip says so, and the icon carries a mark (an
  // image of its own, the same size as the program's icon).
  app.ShowTrayState(true);
  EXPECT_STREQ(app_indicator_get_title(tray_->Indicator()), "TREL Test - New update available");
  const std::string marked = app_indicator_get_icon(tray_->Indicator());
  EXPECT_NE(marked, normal);
  GdkPixbuf* image = gdk_pixbuf_new_from_file((folder + "/" + marked + ".png").c_str(), nullptr);
  ASSERT_NE(image, nullptr);
  GdkPixbuf* original = gdk_pixbuf_new_from_file((folder + "/" + normal + ".png").c_str(), nullptr);
  ASSERT_NE(original, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(image), gdk_pixbuf_get_width(original));
  g_object_unref(image);
  g_object_unref(original);

  // Nothing newer, a failed or a cancelled check: back to the device.
  app.SetDeviceName("Studio B");
  app.ShowTrayState(false);
  EXPECT_STREQ(app_indicator_get_title(tray_->Indicator()), "TREL Test - Studio B");
  EXPECT_EQ(app_indicator_get_icon(tray_->Indicator()), normal);
}

TEST_F(TrayTest, CloseEndsTheRunLoopEvenWithTheWindowHidden) {
  Application app({});
  app.InitWebView(native_.get());
  StartTray(app);
  ASSERT_TRUE(MinimizeOnClose());

  // The close button only hides the window.
  gtk_window_close(kit_->Window());
  ASSERT_TRUE(PumpUntil([&] { return native_->HiddenOnClose() == 1; }));
  EXPECT_FALSE(Visible());
  EXPECT_EQ(destroyed_, 0);

  // "Close" from the menu, once the loop runs: the loop returns.
  g_idle_add(
      +[](gpointer data) -> gboolean {
        Activate(*static_cast<Tray*>(data), "Close");
        return G_SOURCE_REMOVE;
      },
      tray_.get());
  kit_->Run();
  EXPECT_EQ(destroyed_, 1);
  EXPECT_FALSE(MinimizeOnClose());
  EXPECT_EQ(tray_->Quits(), 1U);

  // A second "Close" neither quits again nor touches the window.
  Activate(*tray_, "Close");
  EXPECT_EQ(tray_->Quits(), 1U);
}

TEST_F(TrayTest, OpenShowsAWindowStartedMinimized) {
  Application app({.minimize = true});
  app.InitWebView(native_.get());
  StartTray(app);
  EXPECT_FALSE(Visible());

  Activate(*tray_, "Open");
  EXPECT_TRUE(Visible());
  ASSERT_TRUE(PumpUntil([&] { return Mapped(); }));
  EXPECT_EQ(tray_->Quits(), 0U);
}

// Without the tray the window is neither hidden at start nor on close.
TEST_F(TrayTest, DisabledTrayLeavesTheWindowAndItsCloseButtonAlone) {
  Application app({.disable_tray = true, .minimize = true});
  app.InitWebView(native_.get());
  EXPECT_TRUE(Visible());
  EXPECT_FALSE(MinimizeOnClose());
  EXPECT_EQ(app.Window(), native_.get());

  gtk_window_close(kit_->Window());
  kit_->Run();
  EXPECT_EQ(destroyed_, 1);
  EXPECT_EQ(native_->HiddenOnClose(), 0U);
}

TEST_F(TrayTest, TrayWithoutAWindowStillQuitsOnce) {
  Application app({});
  StartTray(app);
  Activate(*tray_, "Open");
  Activate(*tray_, "Close");
  Activate(*tray_, "Close");
  EXPECT_EQ(tray_->Quits(), 1U);
  EXPECT_EQ(destroyed_, 0);
}

}  // namespace
}  // namespace trel::ui
