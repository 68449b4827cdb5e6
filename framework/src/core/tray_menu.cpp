/*
 * Builds tray menu entries and tray icon specifications, and forwards changes to a live tray icon
 * onto the main thread. Each MenuItem factory sets the kind and only the fields that kind uses,
 * while the builder fills a spec plus a separate event handler by chaining. A TrayIcon holds a
 * shared record whose runtime link is weak. Every setter therefore first checks that the
 * application still runs and then that the native icon still exists.
 */
#include <fmt/format.h>

#include "core/runtime.hpp"

namespace nrv::framework {

using detail::TrayRecord;

MenuItem MenuItem::custom(std::string id, std::string text,
                          std::optional<std::string> accelerator) {
  MenuItem item;
  item.kind = Kind::Custom;
  item.id = std::move(id);
  item.text = std::move(text);
  item.accelerator = std::move(accelerator);
  return item;
}

MenuItem MenuItem::check(std::string id, std::string text, bool checked,
                         std::optional<std::string> accelerator) {
  // A check item reuses the custom item's id, text and accelerator, and only changes the kind and
  // adds the checked state.
  MenuItem item = custom(std::move(id), std::move(text), std::move(accelerator));
  item.kind = Kind::Check;
  item.checked = checked;
  return item;
}

MenuItem MenuItem::separator() {
  MenuItem item;
  item.kind = Kind::Separator;
  return item;
}

MenuItem MenuItem::standard_item(StandardItem which, std::string text) {
  MenuItem item;
  item.kind = Kind::Standard;
  item.standard = which;
  item.text = std::move(text);
  return item;
}

MenuItem MenuItem::submenu(std::string text, std::vector<MenuItem> items) {
  MenuItem item;
  item.kind = Kind::Submenu;
  item.text = std::move(text);
  item.items = std::move(items);
  return item;
}

TrayIconBuilder::TrayIconBuilder(std::string id) { spec_.id = std::move(id); }

TrayIconBuilder& TrayIconBuilder::icon(RgbaImage image) {
  spec_.icon = std::move(image);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::tooltip(std::string text) {
  spec_.tooltip = std::move(text);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::menu(Menu menu) {
  spec_.menu = std::move(menu);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::menu_on_left_click(bool on) {
  spec_.menu_on_left_click = on;
  return *this;
}
TrayIconBuilder& TrayIconBuilder::on_event(TrayIconEventHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

namespace {

// Fails with a text when the runtime is gone. Otherwise the operation runs inside on_main: an
// outer failure from on_main is passed on as its text, and otherwise the operation's own result is
// returned.
template <class Op>
std::expected<void, std::string> tray_call(const std::shared_ptr<TrayRecord>& record, Op op) {
  auto runtime = record->runtime.lock();
  if (!runtime) {
    return std::unexpected(std::string("the application has ended"));
  }
  // The record is captured as a shared pointer so it stays alive for the call. Whether the native
  // tray exists is checked inside the task rather than before it is handed to on_main.
  auto done = runtime->on_main([record, op]() -> std::expected<void, std::string> {
    if (!record->native) {
      return std::unexpected(fmt::format("the tray icon \"{}\" is gone", record->id));
    }
    return op(*record->native);
  });
  if (!done) {
    return std::unexpected(done.error());
  }
  return *done;
}

}  // namespace

TrayIcon::TrayIcon(std::shared_ptr<TrayRecord> record) : record_(std::move(record)) {}

const std::string& TrayIcon::id() const noexcept { return record_->id; }

std::expected<void, std::string> TrayIcon::set_menu(std::optional<Menu> menu) const {
  // The lambdas capture their argument by copy, so the value is held by the task itself until the
  // operation runs.
  return tray_call(record_, [menu](NativeTray& t) { return t.set_menu(menu); });
}

std::expected<void, std::string> TrayIcon::set_tooltip(std::optional<std::string> text) const {
  return tray_call(record_, [text](NativeTray& t) { return t.set_tooltip(text); });
}

std::expected<void, std::string> TrayIcon::set_icon(std::optional<RgbaImage> image) const {
  return tray_call(record_, [image](NativeTray& t) { return t.set_icon(image); });
}

}  // namespace nrv::framework
