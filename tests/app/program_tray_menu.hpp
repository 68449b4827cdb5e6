#pragma once

// The tray menu that the real program exports on the session bus (com.canonical.dbusmenu), worked
// as a panel works it when a person clicks an item.

#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "../framework/gui_harness.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/wait.hpp"

namespace nrv::app::test {

inline constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/nrv_tray/Menu";

// The tray menu that the program exports on the session bus.
class TrayMenu {
 public:
  explicit TrayMenu(int pid) : pid_(pid) {}

  // Clicks the item with this label, once the menu offers it.
  ::testing::AssertionResult click(const std::string& label) {
    std::optional<std::string> layout;
    std::smatch found;
    const std::regex item(R"(\((\d+), \{[^}]*'label': <')" + label + "'>");
    const bool offered = nrv::test::wait_until(framework::testing::kGuiWait, [&] {
      layout = this->layout();
      return layout && std::regex_search(*layout, found, item);
    });
    if (!offered) {
      return ::testing::AssertionFailure()
             << "the tray offers no \"" << label << "\": " << layout.value_or("no menu");
    }
    if (!nrv::test::output_of("gdbus call --session --dest " + name_ + " --object-path " +
                              kMenuPath + " --method com.canonical.dbusmenu.Event -- " +
                              found[1].str() + " clicked '<0>' 0 2>&1")) {
      return ::testing::AssertionFailure() << "the click on \"" << label << "\" failed";
    }
    return ::testing::AssertionSuccess();
  }

 private:
  std::optional<std::string> get_layout(const std::string& name) const {
    return nrv::test::output_of("gdbus call --session --timeout 1 --dest " + name +
                                " --object-path " + kMenuPath +
                                " --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' 2>&1");
  }

  // The layout, from the program's connection that serves the menu (found once: the program
  // has other connections too, which need not answer at all).
  std::optional<std::string> layout() {
    if (!name_.empty()) {
      return get_layout(name_);
    }
    const auto names = nrv::test::output_of(
        "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.ListNames 2>&1");
    if (!names) {
      return std::nullopt;
    }
    const std::regex unique(R"(':1\.\d+')");
    for (auto it = std::sregex_iterator(names->begin(), names->end(), unique);
         it != std::sregex_iterator(); ++it) {
      const std::string name = it->str().substr(1, it->str().size() - 2);
      const auto owner = nrv::test::output_of(
          "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
          "--method org.freedesktop.DBus.GetConnectionUnixProcessID " +
          name + " 2>&1");
      if (!owner || owner->find("(uint32 " + std::to_string(pid_) + ",)") == std::string::npos) {
        continue;
      }
      if (auto layout = get_layout(name)) {
        name_ = name;
        return layout;
      }
    }
    return std::nullopt;
  }

  int pid_;
  std::string name_;
};

}  // namespace nrv::app::test
