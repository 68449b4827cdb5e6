// The helper never asks an app for its whole object cache: a monitor on the accessibility bus of a
// desktop of the test's own sees every call made there while the helper reads a GTK 4 app (GNOME
// Calculator), finds its focus, clicks a button and types into its field, each a helper process of
// its own, and no call of org.a11y.atspi.Cache.GetItems goes to any app (the registry's own list
// of apps may be asked for). A GTK 4 app is spoken to over the bus; GTK 3's bridge gives each
// client a connection of its own, which no monitor of the bus sees.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nrv/test/program.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"
#include "private_desktop.hpp"

namespace nrv::test {
namespace {

constexpr const char* kMarkerInterface = "nrv.test.Marker";

void each_node(const Json& node, const std::function<void(const Json&)>& visit) {
  visit(node);
  if (const Json* children = json_map_get(node, "children"); children && children->is_array()) {
    for (const auto& child : *children) {
      each_node(child, visit);
    }
  }
}

// What a short program prints, run on the desktop to its end.
std::string output_on(const PrivateDesktop& desktop, const std::vector<std::string>& arguments,
                      const std::filesystem::path& output) {
  Program program(
      Launch{.arguments = arguments, .environment = desktop.environment(), .output = output});
  const std::optional<int> status = program.wait_status(kComeUpLimit);
  EXPECT_TRUE(status.has_value()) << arguments.at(0) << " did not end";
  return read_file(output);
}

// The monitor's record, one line a message.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

class BulkCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(desktop_.ready()) << desktop_.failure(); }

  // Sends a signal named `member` on the accessibility bus, and waits until the monitor has
  // recorded it: whatever reached the bus before it is in the record then.
  bool marked(const std::string& address, const std::string& member) {
    return wait_until(kComeUpLimit, [&] {
      output_on(desktop_,
                {"dbus-send", "--address=" + address, "--type=signal", "/nrv/test",
                 std::string(kMarkerInterface) + "." + member},
                records_.path() / "marker.out");
      return read_file(monitor_record()).find("member=" + member) != std::string::npos;
    });
  }

  std::filesystem::path monitor_record() const { return records_.path() / "monitor.out"; }

  PrivateDesktop desktop_{PrivateDesktop::Options{.window_manager = false}};
  TempDir records_;
};

TEST_F(BulkCacheTest, TheHelperNeverAsksAGtk4AppForItsWholeCache) {
  const std::string reply =
      output_on(desktop_,
                {"dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus",
                 "/org/a11y/bus", "org.a11y.Bus.GetAddress"},
                records_.path() / "address.out");
  const std::size_t start = reply.find_first_not_of(" \n");
  ASSERT_NE(start, std::string::npos) << "the accessibility bus gave no address";
  const std::string bus = reply.substr(start, reply.find_last_not_of(" \n") + 1 - start);

  Program monitor(
      Launch{.arguments = {"dbus-monitor", "--address", bus, "type='method_call',member='GetItems'",
                           std::string("type='signal',interface='") + kMarkerInterface + "'"},
             .environment = desktop_.environment(),
             .output = monitor_record(),
             .own_group = true});
  ASSERT_TRUE(marked(bus, "Ready")) << "the monitor never saw the bus";

  const auto app = desktop_.start_app({"gnome-calculator"}, {{"GSETTINGS_BACKEND", "memory"}});
  const std::string id = window_titled(desktop_, "Calculator");
  ASSERT_FALSE(id.empty()) << "the calculator never showed";

  // Each command is a helper process of its own, as the engine runs them: each meets the app
  // anew. The app shows its tree a moment after its window.
  std::string button;
  std::string field;
  HelperRun read;
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
    read = desktop_.helper({"snapshot", "--window-id", id, "--session", "norvessa"});
    each_node(read.envelope.value("/data/tree"_json_pointer, Json()), [&](const Json& node) {
      const std::string name = node.value("name", "");
      // GTK 4 names a button by its label twice over: "7 7".
      if (node.value("role", "") == "button" && (name == "7" || name == "7 7")) {
        button = node.value("ref_id", "");
      }
      if (node.value("role", "") == "textbox") {
        field = node.value("ref_id", field);
      }
    });
    return !button.empty() && !field.empty();
  })) << read.stdout_text;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"find", "--window-id", id, "--state", "focused=true",
                                              "--limit", "2", "--session", "norvessa"},
                                             {"click", button, "--session", "norvessa"},
                                             {"type", field, "--stdin", "--session", "norvessa"}}) {
    const HelperRun run = desktop_.helper(args, {}, {}, std::string("12"));
    EXPECT_EQ(run.envelope.value("ok", false), true) << run.stdout_text;
  }

  // The monitor sees such a call where one is made: the registry is asked here.
  output_on(desktop_,
            {"dbus-send", "--address=" + bus, "--print-reply", "--dest=org.a11y.atspi.Registry",
             "/org/a11y/atspi/cache", "org.a11y.atspi.Cache.GetItems"},
            records_.path() / "registry.out");
  ASSERT_TRUE(marked(bus, "Done"));
  int seen = 0;
  for (const std::string& line : lines_of(read_file(monitor_record()))) {
    if (line.find("member=GetItems") == std::string::npos) {
      continue;
    }
    ++seen;
    EXPECT_NE(line.find("destination=org.a11y.atspi.Registry"), std::string::npos) << line;
  }
  EXPECT_GE(seen, 1) << read_file(monitor_record());
}

}  // namespace
}  // namespace nrv::test
