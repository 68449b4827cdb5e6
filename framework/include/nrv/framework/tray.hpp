/*
 * Describes a tray icon in two stages: TrayIconBuilder fills a TraySpec and an event handler
 * through chained setters, and detail::Runtime, a friend of both classes, reads them to create the
 * icon. TrayIcon is the handle handed back afterwards, sharing one detail::TrayRecord with every
 * copy. TrayIconEvent carries each mouse event on the icon to the handler along with the App.
 */
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "nrv/framework/geometry.hpp"
#include "nrv/framework/menu.hpp"

namespace nrv::framework {

class App;
namespace detail {
class Runtime;
struct TrayRecord;
}  // namespace detail

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
  // In physical pixels, as its type says; meaningful for every Kind, not only Move.
  PhysicalPosition position;
};

using TrayIconEventHandler = std::function<void(const App& app, const TrayIconEvent& event)>;

struct TraySpec {
  std::string id;
  std::optional<RgbaImage> icon;
  std::optional<std::string> tooltip;
  std::optional<Menu> menu;
  // Defaults to true, so an icon with a menu opens it on a left click unless this is turned off.
  bool menu_on_left_click = true;
};

class TrayIconBuilder {
 public:
  explicit TrayIconBuilder(std::string id);
  TrayIconBuilder& icon(RgbaImage image);
  TrayIconBuilder& tooltip(std::string text);
  TrayIconBuilder& menu(Menu menu);
  TrayIconBuilder& menu_on_left_click(bool on);
  TrayIconBuilder& on_event(TrayIconEventHandler handler);

  const TraySpec& spec() const noexcept { return spec_; }

 private:
  // The handler has no public accessor, so only the Runtime can read handler_; spec() exposes the
  // rest.
  friend class detail::Runtime;
  TraySpec spec_;
  TrayIconEventHandler handler_;
};

// A handle on a tray icon. Operations may be called from any thread; away from the main thread
// the caller waits until the main thread has carried them out.
class TrayIcon {
 public:
  const std::string& id() const noexcept;
  std::expected<void, std::string> set_menu(std::optional<Menu> menu) const;
  std::expected<void, std::string> set_tooltip(std::optional<std::string> text) const;
  std::expected<void, std::string> set_icon(std::optional<RgbaImage> image) const;

 private:
  friend class detail::Runtime;
  // The constructor is private, so only the Runtime creates handles and each one comes with its
  // record.
  explicit TrayIcon(std::shared_ptr<detail::TrayRecord> record);
  // Copies of a TrayIcon share this record through the shared_ptr, so they all act on the same
  // icon.
  std::shared_ptr<detail::TrayRecord> record_;
};

}  // namespace nrv::framework
