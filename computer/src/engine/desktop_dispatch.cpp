/*
 * Routes a tool name to its body by a linear search of a fixed table, passing the helper, the
 * name, the arguments and the token on unchanged. A name that is not in the table gives the
 * unavailable-tool error outcome and runs no helper command. Also reads a permissions reply to
 * tell whether accessibility access is granted.
 */
#include <string_view>
#include <utility>

// At -O2 GCC 12 sees a "potential null pointer dereference" inside Asio's io_context executor
// (the executor's context pointer, never null there); it is Asio's code, not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio/use_awaitable.hpp>

#include "engine/desktop_clipboard.hpp"
#include "engine/desktop_keys.hpp"
#include "engine/desktop_launch.hpp"
#include "engine/desktop_lists.hpp"
#include "engine/desktop_pointer.hpp"
#include "engine/desktop_tools.hpp"
#include "engine/element_tree.hpp"
#include "engine/focused_element.hpp"
#include "nrv/base/js.hpp"
#include "nrv/computer/helper_calls.hpp"

namespace nrv::desktop_detail {

namespace asio = boost::asio;

namespace {

using ToolBody = asio::awaitable<EngineResult> (*)(SharedDesktopHelper helper, std::string tool,
                                                   Json arguments, CancellationToken cancel);

// Answers without the helper: recording is reported as off, both as text and as {"enabled":
// false}.
asio::awaitable<EngineResult> recording_state(SharedDesktopHelper, std::string, Json,
                                              CancellationToken) {
  EngineOutcome outcome;
  outcome.text = "Recording is off.";
  outcome.structured = Json{{"enabled", false}};
  co_return outcome;
}

struct ToolEntry {
  std::string_view name;
  ToolBody body;
};

// Names are matched exactly, so case matters, and in this order; the search stops at the first
// match.
constexpr ToolEntry kTools[] = {
    // Pointer, keys, apps, launch and lists.
    {"click", click},
    {"scroll", scroll},
    {"press_key", press_key},
    {"hotkey", hotkey},
    {"list_apps", list_apps},
    {"list_windows", list_windows},
    {"get_screen_size", get_screen_size},
    {"launch_app", launch_app},
    // Typing, the focused element and the clipboard.
    {"type_text", type_text},
    {"clipboard_read", clipboard_read},
    {"clipboard_write", clipboard_write},
    {"get_focused_element", get_focused_element},
    {"get_focus_roles", get_focus_roles},
    {"get_element_at_point", get_element_at_point},
    // Reading windows and the desktop.
    {"get_window_state", get_window_state},
    {"get_desktop_state", get_desktop_state},
    {"get_recording_state", recording_state},
};

}  // namespace

asio::awaitable<EngineResult> dispatch_desktop_tool(SharedDesktopHelper helper, std::string tool,
                                                    Json arguments, CancellationToken cancel) {
  ToolBody body = nullptr;
  for (const ToolEntry& entry : kTools) {
    if (entry.name == tool) {
      body = entry.body;
      break;
    }
  }
  if (body == nullptr) {
    co_return unavailable_tool_outcome(tool);
  }
  // All four arguments are moved into the body, so tool and arguments are not usable after this
  // line.
  co_return co_await body(std::move(helper), std::move(tool), std::move(arguments),
                          std::move(cancel));
}

// True only for an ok reply whose data.accessibility.state is exactly the string "granted"; a
// missing level, a value of the wrong type, or any other state reads as not granted.
bool permissions_say_granted(const Envelope& reply) {
  if (!is_truthy(reply.ok) || !reply.data.is_object()) {
    return false;
  }
  const Json* accessibility = json_map_get(reply.data, "accessibility");
  if (accessibility == nullptr || !accessibility->is_object()) {
    return false;
  }
  const Json* state = json_map_get(*accessibility, "state");
  return state != nullptr && state->is_string() &&
         state->get_ref<const std::string&>() == "granted";
}

}  // namespace nrv::desktop_detail
