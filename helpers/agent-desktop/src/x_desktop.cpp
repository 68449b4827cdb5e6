#include "x_desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "nrv/base/text.hpp"
#include "screen_rows.hpp"

namespace nrv::desktop {

namespace {

// The error of the last failed request; requests that may meet a window that just closed look
// at it after a round trip.
int g_last_error = 0;
int g_envelope_fd = 1;

// A popup narrower or lower than this is a toolkit's helper window, nothing a person sees.
constexpr int kLeastPopupSide = 4;

int record_error(Display*, XErrorEvent* event) {
  g_last_error = event->error_code;
  return 0;
}

[[noreturn]] int connection_lost(Display*) {
  static constexpr std::string_view kEnvelope =
      R"({"data":null,"error":{"code":"DISPLAY_LOST","message":"The connection to the X display )"
      R"(was lost in the middle of the command.","suggestion":"Try again."},"ok":false})"
      "\n";
  [[maybe_unused]] const auto written = ::write(g_envelope_fd, kEnvelope.data(), kEnvelope.size());
  ::_exit(1);
}

struct XFreeRelease {
  void operator()(void* data) const {
    if (data != nullptr) {
      XFree(data);
    }
  }
};
template <typename T>
using XPtr = std::unique_ptr<T, XFreeRelease>;

struct DisplayClose {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

struct ImageRelease {
  void operator()(XImage* image) const { XDestroyImage(image); }
};

// Maps in a whole buffer's pages with one call: touching them one by one costs a page fault
// each, which for a full screen of pixels took longer than all the rest of a picture. Kernels
// without the call fall back to faulting.
void populate(void* start, std::size_t length, int advice) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(start) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(start) + length) & ~(page - 1);
  if (end > begin) {
    ::madvise(reinterpret_cast<void*>(begin), end - begin, advice);
  }
}

// A picture in memory shared with the X server: the server writes the pixels straight into it,
// with no copy through the connection. Only a server on this machine can share it.
class SharedImage {
 public:
  SharedImage(Display* display, int screen, unsigned width, unsigned height)
      : display_(display), rows_(height) {
    int major = 0;
    int minor = 0;
    Bool pixmaps = False;
    if (!XShmQueryExtension(display) || !XShmQueryVersion(display, &major, &minor, &pixmaps)) {
      return;
    }
    image_ = XShmCreateImage(display, DefaultVisual(display, screen),
                             static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap, nullptr,
                             &info_, width, height);
    if (image_ == nullptr) {
      return;
    }
    info_.shmid =
        ::shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height,
                 IPC_CREAT | 0600);
    if (info_.shmid < 0) {
      return;
    }
    void* memory = ::shmat(info_.shmid, nullptr, 0);
    // The segment goes when both sides have let go of it, even if this process is killed.
    ::shmctl(info_.shmid, IPC_RMID, nullptr);
    if (memory == reinterpret_cast<void*>(-1)) {
      return;
    }
    info_.shmaddr = image_->data = static_cast<char*>(memory);
    info_.readOnly = False;
    g_last_error = 0;
    attached_ = XShmAttach(display, &info_) && (XSync(display, False), g_last_error == 0);
  }
  ~SharedImage() {
    if (attached_) {
      XShmDetach(display_, &info_);
      XSync(display_, False);
    }
    if (info_.shmaddr != nullptr) {
      ::shmdt(info_.shmaddr);
    }
    if (image_ != nullptr) {
      image_->data = nullptr;  // the segment is not Xlib's to free
      XDestroyImage(image_);
    }
  }
  SharedImage(const SharedImage&) = delete;
  SharedImage& operator=(const SharedImage&) = delete;

  // The first `rows` rows of pixels of the root window from (x, y), or null when shared memory
  // is not to be had.
  XImage* fetch(Window root, long x, long y, long rows) {
    if (!attached_ || rows > rows_) {
      return nullptr;
    }
    image_->height = static_cast<int>(rows);
    g_last_error = 0;
    if (!XShmGetImage(display_, root, image_, static_cast<int>(x), static_cast<int>(y),
                      AllPlanes) ||
        g_last_error != 0) {
      return nullptr;
    }
    if (!populated_) {
      populate(image_->data, static_cast<std::size_t>(image_->bytes_per_line) * rows_,
               MADV_POPULATE_READ);
      populated_ = true;
    }
    return image_;
  }

 private:
  Display* display_;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
  long rows_;
  bool attached_ = false;
  bool populated_ = false;
};

// Holds the server for other clients while it lives; the server lets go by itself when the
// connection closes, so a helper that is killed mid-way leaves no grab behind.
class ServerGrab {
 public:
  explicit ServerGrab(Display* display) : display_(display) { XGrabServer(display); }
  ~ServerGrab() {
    XUngrabServer(display_);
    XFlush(display_);
  }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

 private:
  Display* display_;
};

struct Property {
  XPtr<unsigned char> data;
  unsigned long items = 0;
  int format = 0;
  Atom type = None;
};

}  // namespace

void install_x_error_handlers(int envelope_fd) {
  g_envelope_fd = envelope_fd;
  XSetErrorHandler(record_error);
  XSetIOErrorHandler(connection_lost);
}

int take_x_error() {
  const int error = g_last_error;
  g_last_error = 0;
  return error;
}

struct XDesktop::Impl {
  std::unique_ptr<Display, DisplayClose> display;
  Window root = 0;

  Atom atom(const char* name) { return XInternAtom(display.get(), name, False); }

  std::optional<Property> property(Window window, const char* name, Atom type,
                                   long units = 1L << 20) {
    Property out;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display.get(), window, atom(name), 0, units, False, type,
                                          &out.type, &out.format, &out.items, &after, &data);
    out.data.reset(data);
    if (status != Success || out.type == None || out.data == nullptr) {
      return std::nullopt;
    }
    return out;
  }

  std::vector<unsigned long> cardinals(Window window, const char* name, Atom type) {
    auto found = property(window, name, type);
    if (!found || found->format != 32) {
      return {};
    }
    // Format-32 properties come as longs whatever their size on the wire.
    const auto* values = reinterpret_cast<const unsigned long*>(found->data.get());
    return std::vector<unsigned long>(values, values + found->items);
  }

  // A window's title, cut at kMaxTitleChars: a title of megabytes is never read whole.
  std::string text_property(Window window) {
    // Enough 32-bit units for the cap in any UTF-8.
    constexpr long kUnits = static_cast<long>(kMaxTitleChars);
    for (const auto& [name, type] : {std::pair{"_NET_WM_NAME", atom("UTF8_STRING")},
                                     std::pair{"WM_NAME", Atom{AnyPropertyType}}}) {
      if (auto found = property(window, name, type, kUnits); found && found->format == 8) {
        const std::string_view text(reinterpret_cast<const char*>(found->data.get()), found->items);
        return nrv::take_chars(text, kMaxTitleChars);
      }
    }
    return {};
  }

  // The entry names a window carries: GTK's application id and the one KDE's frameworks set
  // (a file name, at times with its folder and ".desktop").
  std::vector<std::string> app_ids_of(Window window) {
    constexpr long kUnits = 64;  // 256 bytes: longer than any entry's name
    std::vector<std::string> ids;
    for (const char* name : {"_GTK_APPLICATION_ID", "_KDE_NET_WM_DESKTOP_FILE"}) {
      auto found = property(window, name, atom("UTF8_STRING"), kUnits);
      if (!found || found->format != 8) {
        continue;
      }
      std::string id(reinterpret_cast<const char*>(found->data.get()), found->items);
      if (const auto slash = id.rfind('/'); slash != std::string::npos) {
        id.erase(0, slash + 1);
      }
      if (id.ends_with(".desktop")) {
        id.resize(id.size() - 8);
      }
      if (!id.empty() && id.find('\0') == std::string::npos) {
        ids.push_back(std::move(id));
      }
    }
    return ids;
  }

  // The process that shows the window: the X server's own knowledge of its client (XRes) where
  // the server has it, since _NET_WM_PID is whatever the window says, another app's pid included.
  std::optional<std::int64_t> pid_of(Window window) {
    if (const auto known = client_pid(window)) {
      return known;
    }
    const auto pid = cardinals(window, "_NET_WM_PID", XA_CARDINAL);
    if (!pid.empty() && pid.front() > 0) {
      return static_cast<std::int64_t>(pid.front());
    }
    return std::nullopt;
  }

  std::optional<std::int64_t> client_pid(Window window) {
    int event_base = 0;
    int error_base = 0;
    if (!XResQueryExtension(display.get(), &event_base, &error_base)) {
      return std::nullopt;
    }
    XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(display.get(), 1, &spec, &count, &values) != Success) {
      return std::nullopt;
    }
    std::optional<std::int64_t> out;
    for (long i = 0; i < count; ++i) {
      if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) {
        const pid_t pid_value = XResGetClientPid(&values[i]);
        if (pid_value > 0) {
          out = pid_value;
        }
      }
    }
    XResClientIdsDestroy(count, values);
    return out;
  }

  bool window_manager() {
    const auto check = cardinals(root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    if (check.empty() || check.front() == 0) {
      return false;
    }
    g_last_error = 0;
    const auto self = cardinals(check.front(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    XSync(display.get(), False);
    return g_last_error == 0 && !self.empty() && self.front() == check.front();
  }

  // The windows from the focus window up to the root.
  std::set<Window> focus_chain() {
    std::set<Window> chain;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display.get(), &focus, &revert);
    while (focus != None && focus != PointerRoot && focus != root) {
      chain.insert(focus);
      Window root_out = 0;
      Window parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(display.get(), focus, &root_out, &parent, &children, &count)) {
        break;
      }
      XPtr<Window> owned(children);
      focus = parent;
    }
    return chain;
  }

  std::optional<WindowInfo> describe(Window window, bool managed, Window active,
                                     const std::set<Window>& focus) {
    g_last_error = 0;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display.get(), window, &attributes) || g_last_error != 0) {
      return std::nullopt;
    }
    WindowInfo info;
    info.id = window;
    info.title = text_property(window);
    info.pid = pid_of(window);
    bool hidden = false;
    for (const auto state : cardinals(window, "_NET_WM_STATE", XA_ATOM)) {
      hidden = hidden || state == atom("_NET_WM_STATE_HIDDEN");
    }
    info.visible = attributes.map_state == IsViewable && !hidden;
    for (const auto type : cardinals(window, "_NET_WM_WINDOW_TYPE", XA_ATOM)) {
      info.splash = info.splash || type == atom("_NET_WM_WINDOW_TYPE_SPLASH");
    }
    info.focused = managed && active != 0 ? window == active : focus.contains(window);
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(display.get(), window, root, 0, 0, &x, &y, &child);
    long left = 0;
    long right = 0;
    long top = 0;
    long bottom = 0;
    if (const auto frame = cardinals(window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
        frame.size() == 4) {
      left = static_cast<long>(frame[0]);
      right = static_cast<long>(frame[1]);
      top = static_cast<long>(frame[2]);
      bottom = static_cast<long>(frame[3]);
    }
    info.client = Rect{x, y, attributes.width, attributes.height};
    info.bounds =
        Rect{x - left, y - top, attributes.width + left + right, attributes.height + top + bottom};
    XClassHint hint{};
    if (XGetClassHint(display.get(), window, &hint)) {
      XPtr<char> instance(hint.res_name);
      XPtr<char> klass(hint.res_class);
      info.wm_instance = instance ? instance.get() : "";
      info.wm_class = klass ? klass.get() : "";
    }
    info.app_ids = app_ids_of(window);
    XSync(display.get(), False);
    if (g_last_error != 0) {
      return std::nullopt;  // it closed while it was read
    }
    return info;
  }

  std::vector<Window> bottom_to_top(bool managed) {
    if (managed) {
      auto stacking = cardinals(root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
      if (stacking.empty()) {
        stacking = cardinals(root, "_NET_CLIENT_LIST", XA_WINDOW);
      }
      return std::vector<Window>(stacking.begin(), stacking.end());
    }
    Window root_out = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display.get(), root, &root_out, &parent, &children, &count)) {
      return {};
    }
    XPtr<Window> owned(children);
    std::vector<Window> out;
    for (unsigned int i = 0; i < count; ++i) {
      g_last_error = 0;
      XWindowAttributes attributes{};
      if (!XGetWindowAttributes(display.get(), children[i], &attributes) || g_last_error != 0) {
        continue;
      }
      if (attributes.map_state == IsViewable && !attributes.override_redirect &&
          attributes.c_class == InputOutput && !text_property(children[i]).empty()) {
        out.push_back(children[i]);
      }
    }
    return out;
  }

  // An override-redirect window that is an app's open popup: shown on the screen, typed as a
  // menu or a list, or standing over a window of its app (Java types its popups as dialogs).
  // Tooltips, notifications and the toolkits' hidden helper windows are none.
  std::optional<WindowInfo> popup(Window window, int screen_width, int screen_height) {
    g_last_error = 0;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display.get(), window, &attributes) || g_last_error != 0 ||
        attributes.map_state != IsViewable || !attributes.override_redirect ||
        attributes.c_class != InputOutput || attributes.width < kLeastPopupSide ||
        attributes.height < kLeastPopupSide || attributes.x + attributes.width <= 0 ||
        attributes.y + attributes.height <= 0 || attributes.x >= screen_width ||
        attributes.y >= screen_height) {
      return std::nullopt;
    }
    std::string kind;
    for (const auto type : cardinals(window, "_NET_WM_WINDOW_TYPE", XA_ATOM)) {
      if (type == atom("_NET_WM_WINDOW_TYPE_POPUP_MENU") ||
          type == atom("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU") ||
          type == atom("_NET_WM_WINDOW_TYPE_MENU")) {
        kind = kind.empty() ? "menu" : kind;
      } else if (type == atom("_NET_WM_WINDOW_TYPE_COMBO")) {
        kind = kind.empty() ? "list" : kind;
      } else if (type == atom("_NET_WM_WINDOW_TYPE_TOOLTIP") ||
                 type == atom("_NET_WM_WINDOW_TYPE_NOTIFICATION") ||
                 type == atom("_NET_WM_WINDOW_TYPE_DND")) {
        return std::nullopt;
      }
    }
    Window owner = None;
    XGetTransientForHint(display.get(), window, &owner);
    if (kind.empty() && owner == None) {
      return std::nullopt;
    }
    WindowInfo info;
    info.id = window;
    info.pid = pid_of(window);
    if (!info.pid) {
      return std::nullopt;
    }
    info.title = text_property(window);
    info.visible = true;
    info.bounds = Rect{attributes.x, attributes.y, attributes.width, attributes.height};
    info.client = info.bounds;
    info.popup = kind.empty() ? "popup" : kind;
    info.owner = owner;
    XClassHint hint{};
    if (XGetClassHint(display.get(), window, &hint)) {
      XPtr<char> instance(hint.res_name);
      XPtr<char> klass(hint.res_class);
      info.wm_instance = instance ? instance.get() : "";
      info.wm_class = klass ? klass.get() : "";
    }
    info.app_ids = app_ids_of(window);
    XSync(display.get(), False);
    if (g_last_error != 0) {
      return std::nullopt;
    }
    return info;
  }

  std::vector<WindowInfo> popups() {
    Window root_out = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display.get(), root, &root_out, &parent, &children, &count)) {
      return {};
    }
    XPtr<Window> owned(children);
    const int screen = DefaultScreen(display.get());
    const int width = DisplayWidth(display.get(), screen);
    const int height = DisplayHeight(display.get(), screen);
    std::vector<WindowInfo> out;
    for (unsigned int i = count; i > 0; --i) {
      if (auto info = popup(children[i - 1], width, height)) {
        out.push_back(std::move(*info));
      }
    }
    return out;
  }

  std::vector<WindowInfo> windows() {
    const bool managed = window_manager();
    const auto order = bottom_to_top(managed);
    const auto active_list = cardinals(root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    const Window active = active_list.empty() ? 0 : active_list.front();
    const auto focus = focus_chain();
    std::vector<WindowInfo> out;
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      if (auto info = describe(*it, managed, active, focus)) {
        out.push_back(std::move(*info));
      }
    }
    return out;
  }
};

XDesktop::XDesktop(Display* display) : impl_(std::make_unique<Impl>()) {
  impl_->display.reset(display);
  impl_->root = DefaultRootWindow(display);
}
XDesktop::XDesktop(XDesktop&&) noexcept = default;
XDesktop& XDesktop::operator=(XDesktop&&) noexcept = default;
XDesktop::~XDesktop() = default;

std::expected<XDesktop, HelperError> XDesktop::open() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    const char* name = std::getenv("DISPLAY");
    return std::unexpected(
        helper_error("DISPLAY_UNAVAILABLE",
                     name == nullptr || name[0] == '\0'
                         ? std::string("No X display is set (DISPLAY is empty).")
                         : fmt::format("The X display {} could not be opened.", name),
                     "Computer control needs an X11 desktop session."));
  }
  return XDesktop(display);
}

bool XDesktop::has_window_manager() { return impl_->window_manager(); }

Display* XDesktop::native() const { return impl_->display.get(); }

std::vector<WindowInfo> XDesktop::list_windows() { return impl_->windows(); }

std::vector<WindowInfo> XDesktop::popups() { return impl_->popups(); }

std::expected<WindowInfo, HelperError> XDesktop::window(std::uint64_t id) {
  for (auto& info : impl_->windows()) {
    if (info.id == id) {
      return std::move(info);
    }
  }
  for (auto& info : impl_->popups()) {
    if (info.id == id) {
      return std::move(info);
    }
  }
  return std::unexpected(helper_error("WINDOW_NOT_FOUND",
                                      fmt::format("No open window has the window_id {}.", id),
                                      "List the windows again with list_windows and use a "
                                      "window_id from that list."));
}

std::vector<DisplayInfo> XDesktop::displays() {
  Display* display = impl_->display.get();
  std::vector<DisplayInfo> out;
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (XRRQueryExtension(display, &event_base, &error_base) &&
      XRRQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 5))) {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, impl_->root, True, &count);
    for (int i = 0; i < count; ++i) {
      DisplayInfo info;
      info.primary = monitors[i].primary != 0;
      info.bounds = Rect{monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height};
      XPtr<char> name(XGetAtomName(display, monitors[i].name));
      info.name = name ? name.get() : "";
      out.push_back(std::move(info));
    }
    if (monitors != nullptr) {
      XRRFreeMonitors(monitors);
    }
  }
  if (out.empty()) {
    const int screen = DefaultScreen(display);
    out.push_back(DisplayInfo{
        true, Rect{0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)}, "screen"});
  }
  // Exactly one is primary, and it comes first: the first monitor when RandR names none.
  auto primary = std::find_if(out.begin(), out.end(), [](const auto& d) { return d.primary; });
  if (primary == out.end()) {
    primary = out.begin();
  }
  for (auto& d : out) {
    d.primary = false;
  }
  primary->primary = true;
  std::rotate(out.begin(), primary, primary + 1);
  return out;
}

std::expected<void, HelperError> XDesktop::capture(const Rect& area, const RowSink& sink) {
  if (area.width <= 0 || area.height <= 0 || area.width > 32768 || area.height > 32768) {
    return std::unexpected(
        helper_error("SCREENSHOT_FAILED",
                     fmt::format("The area {}x{} cannot be pictured.", area.width, area.height)));
  }
  Display* display = impl_->display.get();
  const int screen = DefaultScreen(display);
  const long screen_width = DisplayWidth(display, screen);
  const long screen_height = DisplayHeight(display, screen);
  const long visible_width = std::min(area.x + area.width, screen_width) - std::max(area.x, 0L);
  const long rows_per_strip = strip_rows(area.width);
  const long visible_height = std::min(area.y + area.height, screen_height) - std::max(area.y, 0L);
  std::optional<SharedImage> shared;
  if (visible_width > 0 && visible_height > 0) {
    shared.emplace(display, screen, static_cast<unsigned>(visible_width),
                   static_cast<unsigned>(rows_per_strip));
  }
  std::unique_ptr<XImage, ImageRelease> copied;
  const StripFetch fetch = [&](long x, long y, long width, long rows) -> XImage* {
    if (XImage* image = shared ? shared->fetch(impl_->root, x, y, rows) : nullptr) {
      return image;
    }
    // Without shared memory (a server on another machine) the pixels come through the
    // connection.
    g_last_error = 0;
    copied.reset(XGetImage(display, impl_->root, static_cast<int>(x), static_cast<int>(y),
                           static_cast<unsigned>(width), static_cast<unsigned>(rows), AllPlanes,
                           ZPixmap));
    return g_last_error == 0 ? copied.get() : nullptr;
  };
  // The strips show one moment, as a single read would: no other client draws between them.
  const ServerGrab grab(display);
  return read_screen_rows(area, screen_width, screen_height, rows_per_strip, fetch, sink);
}

}  // namespace nrv::desktop
