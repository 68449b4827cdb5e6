// The voice overlay on a real X display with a window manager: its two shapes read back with the
// X Shape extension, its stacking and window-manager states, and that it never takes the keyboard
// while clicks on its panel reach its page and clicks elsewhere reach the window below.
//
// The window manager owns its display's focus and stacking, so each run gets an Xvfb and an
// openbox of its own, started and ended here, never the display other tests share.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../framework/gui_harness.hpp"
#include "nrv/test/fake_api_server.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"
#include "nrv/test/xdotool.hpp"
#include "settings/settings_file.hpp"
#include "windows/voice_overlay.hpp"

// Last: Xlib's macros (None, Success, Bool) would rename what the headers above declare.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace nrv::app {
namespace {

using framework::testing::GuiEnvironment;
using framework::testing::kGuiWait;
using framework::testing::page;
using framework::testing::reports;
using framework::testing::wait_for_report;

constexpr int kScreenWidth = 2400;
constexpr int kScreenHeight = 1600;

struct DisplayClose {
  void operator()(Display* display) const noexcept { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayClose>;

// An X display of the test's own with a window manager on it.
class PrivateDesktop {
 public:
  PrivateDesktop() {
    int fds[2] = {-1, -1};
    if (::pipe(fds) != 0) {
      return;
    }
    read_end_ = fds[0];
    ::fcntl(read_end_, F_SETFD, FD_CLOEXEC);
    // The server writes its display number to this descriptor once it takes connections.
    xvfb_.emplace(test::Launch{
        .arguments = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                      std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24",
                      "-nolisten", "tcp"},
        .end_wait = std::chrono::milliseconds(5000)});
    ::close(fds[1]);
    std::string number;
    pollfd ready{read_end_, POLLIN, 0};
    while (::poll(&ready, 1, static_cast<int>(kGuiWait.count())) == 1) {
      char c = 0;
      if (::read(read_end_, &c, 1) != 1 || c == '\n') {
        break;
      }
      number += c;
    }
    ::close(read_end_);
    if (number.empty()) {
      return;
    }
    name = ":" + number;
    x.reset(XOpenDisplay(name.c_str()));
    if (!x) {
      return;
    }
    wm_.emplace(test::Launch{.arguments = {"openbox", "--sm-disable"},
                             .environment = {{"DISPLAY", name}},
                             .end_wait = std::chrono::milliseconds(5000)});
    managed = test::wait_until(
        kGuiWait, [&] { return !cardinals(root(), "_NET_SUPPORTING_WM_CHECK").empty(); });
  }

  ~PrivateDesktop() {
    x.reset();
    wm_.reset();
    xvfb_.reset();
  }

  Window root() const { return DefaultRootWindow(x.get()); }

  Atom atom(const char* atom_name) const { return XInternAtom(x.get(), atom_name, False); }

  // A property of 32-bit items (windows, atoms, cardinals).
  std::vector<unsigned long> cardinals(Window window, const char* property) const {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(x.get(), window, atom(property), 0, 1024, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr) {
      if (format == 32) {
        // Xlib hands 32-bit items over as longs, sign-extended.
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < count; ++i) {
          out.push_back(items[i] & 0xFFFFFFFFUL);
        }
      }
      XFree(data);
    }
    return out;
  }

  // The managed window with this title.
  std::optional<Window> client(const std::string& title) const {
    XSync(x.get(), False);
    for (const auto window : cardinals(root(), "_NET_CLIENT_LIST")) {
      char* text = nullptr;
      if (XFetchName(x.get(), window, &text) != 0 && text != nullptr) {
        const bool same = title == text;
        XFree(text);
        if (same) {
          return window;
        }
      }
    }
    return std::nullopt;
  }

  bool viewable(Window window) const {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(x.get(), window, &attributes) != 0 &&
           attributes.map_state == IsViewable;
  }

  std::pair<int, int> origin(Window window) const {
    int rx = 0;
    int ry = 0;
    Window child = None;
    XTranslateCoordinates(x.get(), window, root(), 0, 0, &rx, &ry, &child);
    return {rx, ry};
  }

  // Whether the window is `ancestor` or inside it.
  bool within(Window window, Window ancestor) const {
    while (window != None) {
      if (window == ancestor) {
        return true;
      }
      Window root_window = None;
      Window parent = None;
      Window* children = nullptr;
      unsigned count = 0;
      if (XQueryTree(x.get(), window, &root_window, &parent, &children, &count) == 0) {
        return false;
      }
      if (children != nullptr) {
        XFree(children);
      }
      window = parent == root_window ? None : parent;
    }
    return false;
  }

  Window parent_of(Window window) const {
    Window root_window = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    XQueryTree(x.get(), window, &root_window, &parent, &children, &count);
    if (children != nullptr) {
      XFree(children);
    }
    return parent;
  }

  // Whether the keyboard goes to this window (or to the focus window GDK keeps inside it).
  bool has_focus(Window window) const { return within(input_focus(), window); }

  Window input_focus() const {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(x.get(), &focus, &revert);
    return focus;
  }

  std::optional<Window> active() const {
    const auto items = cardinals(root(), "_NET_ACTIVE_WINDOW");
    return items.empty() ? std::nullopt : std::optional<Window>(items.front());
  }

  // The window's shape of this kind, as pixels of a width x height grid.
  std::vector<bool> shape(Window window, int kind, int width, int height) const {
    std::vector<bool> pixels(static_cast<std::size_t>(width * height), false);
    int count = 0;
    int ordering = 0;
    XRectangle* rects = XShapeGetRectangles(x.get(), window, kind, &count, &ordering);
    for (int i = 0; i < count; ++i) {
      for (int py = rects[i].y; py < rects[i].y + rects[i].height; ++py) {
        for (int px = rects[i].x; px < rects[i].x + rects[i].width; ++px) {
          if (px >= 0 && py >= 0 && px < width && py < height) {
            pixels[static_cast<std::size_t>(py * width + px)] = true;
          }
        }
      }
    }
    if (rects != nullptr) {
      XFree(rects);
    }
    return pixels;
  }

  std::string name;
  DisplayPtr x;
  bool managed = false;

 private:
  int read_end_ = -1;
  std::optional<test::Program> xvfb_;
  std::optional<test::Program> wm_;
};

// A logical shape as device pixels of the window at an integer scale.
std::vector<bool> scaled(const framework::Shape& shape, int scale) {
  const int width = 360 * scale;
  const int height = 600 * scale;
  std::vector<bool> pixels(static_cast<std::size_t>(width * height), false);
  for (const auto& r : shape) {
    for (int py = r.y * scale; py < (r.y + r.height) * scale; ++py) {
      for (int px = r.x * scale; px < (r.x + r.width) * scale; ++px) {
        pixels[static_cast<std::size_t>(py * width + px)] = true;
      }
    }
  }
  return pixels;
}

// The smallest box holding the set pixels: left, top, right, bottom (right and bottom excluded).
std::array<int, 4> box_of(const std::vector<bool>& pixels, int width) {
  std::array<int, 4> box{1 << 20, 1 << 20, -1, -1};
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    if (pixels[i]) {
      const int px = static_cast<int>(i) % width;
      const int py = static_cast<int>(i) / width;
      box = {std::min(box[0], px), std::min(box[1], py), std::max(box[2], px + 1),
             std::max(box[3], py + 1)};
    }
  }
  return box;
}

constexpr const char* kOverlayPage =
    "<style>html,body{margin:0;background:transparent}"
    "#panel{position:absolute;left:76px;top:332px;width:208px;height:268px;"
    "border-radius:24px;background:#234}</style><div id=panel></div>"
    "<script>document.addEventListener('mousedown',function(e){"
    "report('overlay-click '+e.clientX+','+e.clientY)});report('overlay-ready')</script>";

constexpr const char* kBelowPage =
    "<style>html,body{margin:0;width:100%;height:100%;background:#ddd}</style>"
    "<script>document.addEventListener('mousedown',function(e){"
    "report('below-click '+e.clientX+','+e.clientY)});"
    "document.addEventListener('keydown',function(e){report('below-key '+e.key)});"
    "report('below-ready')</script>";

class VoiceOverlayOnADesktop : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    server.set_fallback("/overlay", nrv::test::Answer::html(200, page(kOverlayPage)));
    server.set_fallback("/below", nrv::test::Answer::html(200, page(kBelowPage)));
  }

  // Clicks at a point of the screen and waits for a new report starting with `prefix`.
  std::optional<std::string> click_and_wait(const PrivateDesktop& desktop, int x, int y,
                                            const std::string& prefix) {
    const auto before = reports(server).size();
    const auto done = test::output_of("DISPLAY=" + desktop.name + " xdotool mousemove --sync " +
                                      std::to_string(x) + " " + std::to_string(y) + " click 1");
    if (!done) {
      return std::nullopt;
    }
    std::optional<std::string> found;
    test::wait_until(kGuiWait, [&] {
      const auto all = reports(server);
      for (std::size_t i = before; i < all.size(); ++i) {
        if (all[i].starts_with(prefix)) {
          found = all[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  GuiEnvironment environment;
  nrv::test::FakeApiServer server;
  nrv::test::TempDir logs;
  nrv::test::TempDir settings;
};

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_P(VoiceOverlayOnADesktop, ShapesFocusStackingAndClicks) {
  const int scale = GetParam();
  PrivateDesktop desktop;
  ASSERT_TRUE(desktop.x) << "no display of our own";
  ASSERT_TRUE(desktop.managed) << "the window manager did not start";

  test::Program probe(
      test::Launch{.arguments = {NRV_OVERLAY_PROBE, server.base_url(), settings.path().string()},
                   .environment = {{"DISPLAY", desktop.name},
                                   {"GDK_SCALE", std::to_string(scale)},
                                   {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}},
                   .output = logs.path() / "probe.log",
                   .own_group = true,
                   .end_wait = std::chrono::milliseconds(5000)});
  ASSERT_TRUE(wait_for_report(server, "below-ready"));
  ASSERT_TRUE(wait_for_report(server, "overlay-ready"));

  std::optional<Window> below;
  std::optional<Window> overlay;
  ASSERT_TRUE(test::wait_until(kGuiWait, [&] {
    below = desktop.client("Below");
    overlay = desktop.client("Norvessa voice");
    return below && overlay && desktop.viewable(*overlay) && desktop.active() == below;
  })) << "the overlay was not shown over a focused window";

  // Never focused: the window that had the keyboard keeps it once the overlay shows.
  EXPECT_TRUE(desktop.has_focus(*below));
  EXPECT_EQ(desktop.active(), below);

  // Above the normal window, on every workspace, out of the taskbar and the pagers.
  const auto stacking = desktop.cardinals(desktop.root(), "_NET_CLIENT_LIST_STACKING");
  const auto at = [&](Window w) { return std::find(stacking.begin(), stacking.end(), w); };
  EXPECT_LT(at(*below), at(*overlay));
  const auto states = desktop.cardinals(*overlay, "_NET_WM_STATE");
  for (const char* state :
       {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
    EXPECT_NE(std::find(states.begin(), states.end(), desktop.atom(state)), states.end()) << state;
  }
  // Sticky: the window manager puts it on every desktop.
  EXPECT_EQ(desktop.cardinals(*overlay, "_NET_WM_DESKTOP"),
            (std::vector<unsigned long>{0xFFFFFFFFUL}));

  // The shapes as the X server has them: 360 x 600 logical at the scale, the panel drawn, its
  // inner part taking the mouse.
  const int width = 360 * scale;
  const int height = 600 * scale;
  const OverlayLayout layout;
  const auto drawn = desktop.shape(*overlay, ShapeBounding, width, height);
  const auto input = desktop.shape(*overlay, ShapeInput, width, height);
  EXPECT_EQ(box_of(drawn, width),
            (std::array<int, 4>{76 * scale, 332 * scale, 284 * scale, 600 * scale}));
  EXPECT_EQ(box_of(input, width),
            (std::array<int, 4>{84 * scale, 340 * scale, 276 * scale, 592 * scale}));
  EXPECT_TRUE(drawn == scaled(overlay_drawn_shape(layout), scale));
  EXPECT_TRUE(input == scaled(overlay_input_shape(layout), scale));
  // The window manager's frame takes the clicks its own input shape lets in: it must have the
  // overlay's, or it swallows the clicks around the clickable part.
  const Window frame = desktop.parent_of(*overlay);
  EXPECT_NE(frame, desktop.root());
  EXPECT_TRUE(test::wait_until(kGuiWait, [&] {
    return box_of(desktop.shape(frame, ShapeInput, width, height), width) == box_of(input, width);
  })) << "the frame never got the overlay's input shape";

  // Clicks, at logical points of the overlay window.
  const auto [ox, oy] = desktop.origin(*overlay);
  const auto [bx, by] = desktop.origin(*below);
  const auto screen = [&, ox = ox, oy = oy](int lx, int ly) {
    return std::pair<int, int>{ox + lx * scale, oy + ly * scale};
  };
  {
    const auto [sx, sy] = screen(180, 466);
    const auto clicked = click_and_wait(desktop, sx, sy, "overlay-click");
    ASSERT_TRUE(clicked) << "a click on the panel did not reach the page";
    EXPECT_EQ(*clicked, "overlay-click 180,466");
  }
  EXPECT_TRUE(desktop.has_focus(*below)) << "a click on the panel took the focus";
  EXPECT_EQ(desktop.active(), below);
  const auto typed_before = reports(server).size();
  ASSERT_TRUE(test::output_of("DISPLAY=" + desktop.name + " xdotool key a"));
  EXPECT_TRUE(test::wait_until(kGuiWait, [&] {
    const auto all = reports(server);
    return std::find(all.begin() + static_cast<std::ptrdiff_t>(typed_before), all.end(),
                     "below-key a") != all.end();
  })) << "the window below lost the keyboard";

  // Outside the clickable part: the cut-away window, the panel's rim, a rounded corner.
  for (const auto& [lx, ly] : std::vector<std::pair<int, int>>{{20, 20}, {80, 466}, {85, 341}}) {
    const auto [sx, sy] = screen(lx, ly);
    const auto clicked = click_and_wait(desktop, sx, sy, "below-click");
    ASSERT_TRUE(clicked) << "a click at " << lx << "," << ly << " did not reach the window below";
    EXPECT_EQ(*clicked, "below-click " + std::to_string((sx - bx) / scale) + "," +
                            std::to_string((sy - by) / scale));
  }
  EXPECT_TRUE(desktop.has_focus(*below));

  // Placing the overlay moved it: its default place on Xvfb's one monitor, "screen", is saved
  // in logical pixels.
  const Point expected_place = scale == 1 ? Point{2024, 984} : Point{824, 184};
  std::optional<Settings> saved;
  EXPECT_TRUE(test::wait_until(kGuiWait, [&] {
    saved = read_settings_json(file_text(settings.path() / "settings.json"));
    return saved && !saved->voice_positions.empty();
  }));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->voice_positions, (std::map<std::string, Point>{{"screen", expected_place}}));

  // A compositing manager arrives (it takes the screen's compositing selection): during a call
  // the overlay stays, above, and is marked stale.
  const Window manager = XCreateSimpleWindow(desktop.x.get(), desktop.root(), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(desktop.x.get(), desktop.atom("_NET_WM_CM_S0"), manager, CurrentTime);
  XSync(desktop.x.get(), False);
  EXPECT_TRUE(test::wait_until(kGuiWait, [&] {
    return file_text(logs.path() / "probe.log").find("display-changed stale=1") !=
           std::string::npos;
  })) << file_text(logs.path() / "probe.log");
  EXPECT_EQ(desktop.client("Norvessa voice"), overlay);
  EXPECT_TRUE(desktop.viewable(*overlay));
  const auto states_after = desktop.cardinals(*overlay, "_NET_WM_STATE");
  EXPECT_NE(
      std::find(states_after.begin(), states_after.end(), desktop.atom("_NET_WM_STATE_ABOVE")),
      states_after.end());
  XDestroyWindow(desktop.x.get(), manager);
  XSync(desktop.x.get(), False);
}

// Scale 2 as GDK_SCALE sets it: Xvfb has no settings daemon to change a running scale.
INSTANTIATE_TEST_SUITE_P(Scales, VoiceOverlayOnADesktop, ::testing::Values(1, 2));

}  // namespace
}  // namespace nrv::app
