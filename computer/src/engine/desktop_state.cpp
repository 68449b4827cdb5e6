// The two reading tools: one window's controls with element tokens and a picture, and a picture
// of the whole screen with the windows that show.

#include <algorithm>
#include <cmath>
#include <utility>

// At -O2 GCC 12 sees a "potential null pointer dereference" inside Asio's io_context executor
// (the executor's context pointer, never null there); it is Asio's code, not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/control_states.hpp"
#include "engine/desktop_screenshots.hpp"
#include "engine/desktop_tools.hpp"
#include "engine/element_tree.hpp"
#include "engine/window_list.hpp"
#include "nrv/base/js.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/helper_calls.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv::desktop_detail {

namespace asio = boost::asio;

namespace {

// Guards the lookups on the helper's reply data: a non-object value answers null instead of being
// searched.
const Json* present_value(const Json& object, std::string_view key) {
  return object.is_object() ? json_map_get(object, key) : nullptr;
}

// A value written as text, null and absent being the empty text.
std::string text_or_empty(const Json* value) {
  return value == nullptr || value->is_null() ? std::string() : js_text(*value);
}

// The caller lowercases the query once and the haystack is lowercased here, so matching ignores
// case. Name and value are joined by a space, so name "Save" with value "draft" gives "save
// draft", which the query "save d" also matches. An empty query keeps every node.
bool node_matches(const Json& node, std::string_view query) {
  if (query.empty()) {
    return true;
  }
  const std::string haystack =
      unicode_lower(fmt::format("{} {}", text_or_empty(json_map_get(node, "name")),
                                text_or_empty(json_map_get(node, "value"))));
  return haystack.find(query) != std::string::npos;
}

// The nodes `max_elements` keeps: 0 or NaN means the most; a negative count drops from the end.
void limit_nodes(std::vector<const Json*>& nodes, double requested) {
  // Worked cases: 0 or NaN keeps up to 600; 25.7 keeps 25; 1000 is capped at 600; -3 on ten nodes
  // keeps the first seven; -20 on ten nodes keeps none, and so does negative infinity.
  const double most = static_cast<double>(kMaxListedElements);
  const double n = requested == 0 || std::isnan(requested) ? most : std::min(requested, most);
  if (n >= 0) {
    const auto keep = static_cast<std::size_t>(std::trunc(n));
    if (nodes.size() > keep) {
      nodes.resize(keep);
    }
    return;
  }
  const double drop = std::trunc(-n);
  if (drop >= static_cast<double>(nodes.size())) {
    nodes.clear();
  } else {
    nodes.resize(nodes.size() - static_cast<std::size_t>(drop));
  }
}

// `index` is the node's position after filtering and limiting, so element_index counts the listed
// controls, not the nodes of the whole tree.
Json element_entry(const Json& node, std::size_t index, std::string token) {
  Json entry = Json::object();
  entry["element_index"] = index;
  entry["element_token"] = std::move(token);
  if (const Json* role = json_map_get(node, "role")) {
    entry["role"] = *role;
  }
  const Json* name = json_map_get(node, "name");
  const Json* description = json_map_get(node, "description");
  // The label falls back from a non-null name to a non-null description, then to the empty text,
  // so every entry has a label.
  if (name != nullptr && !name->is_null()) {
    entry["label"] = js_text(*name);
  } else if (description != nullptr && !description->is_null()) {
    entry["label"] = js_text(*description);
  } else {
    entry["label"] = "";
  }
  // A description besides the name (a tooltip) may be what says a field is secret.
  if (description != nullptr && description->is_string() &&
      !description->get_ref<const std::string&>().empty() && entry["label"] != *description) {
    entry["description"] = *description;
  }
  if (const Json* value = json_map_get(node, "value")) {
    entry["value"] = *value;
  }
  // The whole length of a value the helper cut, so that a part is not taken for the whole.
  if (const Json* length = json_map_get(node, "value_length");
      length != nullptr && length->is_number()) {
    entry["value_length"] = *length;
  }
  if (std::vector<std::string> states = seen_states(node); !states.empty()) {
    entry["states"] = std::move(states);
  }
  const Json* actions = json_map_get(node, "available_actions");
  // Missing actions become an empty array, so every entry carries an "actions" list.
  entry["actions"] = actions != nullptr ? *actions : Json::array();
  // "enabled" appears only as false, when a "disabled" state is present; an enabled control has no
  // such key.
  if (const Json* states = json_map_get(node, "states"); states != nullptr && states->is_array()) {
    for (const Json& state : *states) {
      if (state.is_string() && state.get_ref<const std::string&>() == "disabled") {
        entry["enabled"] = false;
        break;
      }
    }
  }
  // The question of the dialog a button lies in: a plain "Yes" says only what it answers.
  if (const Json* dialog = json_map_get(node, "dialog"); dialog != nullptr && dialog->is_string()) {
    entry["dialog"] = *dialog;
  }
  return entry;
}

// What one read gives back: the snapshot number its tokens belong to, the listed entries and the
// rendered tree text.
struct ReadWindow {
  std::uint32_t snapshot = 0;
  Json elements = Json::array();
  std::string text;
  bool text_cut = false;  // the text ends with the cut note
};

// Mints the tokens of one read and renders it, all under the tables' mutex.
ReadWindow read_controls(DesktopHelper& helper, const Json* tree, std::string_view query,
                         double max_elements) {
  // Filtering comes before limiting, so `max_elements` counts matching controls only.
  std::vector<const Json*> nodes;
  if (tree != nullptr) {
    collect_ref_nodes(*tree, nodes);
  }
  std::erase_if(nodes, [&](const Json* node) { return !node_matches(*node, query); });
  limit_nodes(nodes, max_elements);

  ReadWindow read;
  // The snapshot counter, the minting and the rendering all touch the shared tables, so the guard
  // is held from here to the end of the read.
  std::lock_guard lock(helper.tables_mutex);
  SnapshotMap snapshot;
  // Pre-increment makes the first snapshot 1; get_window_state reports it as "s1".
  snapshot.snapshot = ++helper.tables.snapshot_counter;
  read.snapshot = snapshot.snapshot;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // The ref_id is read without a check, so each collected node must carry a string ref_id.
    const std::string& reference = json_map_get(*nodes[i], "ref_id")->get_ref<const std::string&>();
    read.elements.push_back(
        element_entry(*nodes[i], i, mint_element_token(snapshot, helper.tables, reference)));
  }
  snapshot.listed_only = true;
  std::vector<std::string> lines;
  if (tree != nullptr) {
    render_element_tree(*tree, snapshot, helper.tables, 0, lines);
  }
  // tree_text_within sets `text_cut` when the lines overrun 40,000 characters; append_tree_note
  // reads that flag so it does not repeat the cut note.
  read.text = tree_text_within(lines, kMaxWindowTextChars, read.text_cut);
  return read;
}

// Only 0 and NaN become 1280 here; any other value goes to the screenshot code, which clamps it.
// For example, 2000 becomes 1280 and 640.9 becomes 640.
double requested_side(const Json& arguments) {
  const double side = number_argument(arguments, "max_image_dimension", 0);
  return side == 0 || std::isnan(side) ? static_cast<double>(kMaxShotSide) : side;
}

std::string missing_window_reason(Platform platform) {
  return platform == Platform::Darwin ? "this window wasn't in the Mac's window list"
                                      : "this window wasn't in this computer's window list";
}

std::string list_failed_reason(Platform platform, const std::string& why) {
  return platform == Platform::Darwin
             ? fmt::format("the Mac's window list didn't answer ({})", why)
             : fmt::format("this computer's window list didn't answer ({})", why);
}

// The permission hint is left out on Linux and shown on every other platform.
std::string_view screen_capture_failed(Platform platform) {
  return platform == Platform::Linux
             ? "The screen couldn't be captured."
             : "The screen couldn't be captured. Screen Recording permission may be off.";
}

EngineOutcome error_text_outcome(std::string_view text) {
  EngineOutcome outcome;
  outcome.text = std::string(text);
  outcome.is_error = true;
  return outcome;
}

// After the tree text, what the helper says of the tree itself: why the window shows none, or
// that it was cut short, so that an empty or partial list is not read as the whole window.
void append_tree_note(std::string& text, bool already_cut, const Json& data) {
  std::string note;
  const Json* why = present_value(data, "tree_unavailable");
  const Json* cut = present_value(data, "truncated");
  // A reason why the tree is unavailable wins over the truncated flag, so at most one note is
  // added.
  if (why != nullptr && why->is_string() && !why->get_ref<const std::string&>().empty()) {
    note = fmt::format("({})", why->get_ref<const std::string&>());
  } else if (cut != nullptr && cut->is_boolean() && cut->get<bool>() && !already_cut) {
    note = std::string(kTreeCutNote);
  }
  if (!note.empty()) {
    // The blank line separates the note from the tree text only when there is text before it.
    text += text.empty() ? note : "\n\n" + note;
  }
}

// The window's picture when its bounds are known; nothing otherwise.
asio::awaitable<std::optional<EnginePicture>> window_picture(std::string window_key, double side,
                                                             std::optional<ScreenRect> bounds,
                                                             SharedDesktopHelper helper,
                                                             CancellationToken cancel) {
  // Without bounds no helper call is made, which is how a minimized or unlisted window ends up
  // with no picture.
  if (!bounds) {
    co_return std::nullopt;
  }
  std::vector<std::string> shot_arguments{"--window-id", window_key};
  // The window key is also the frame key, so each window keeps its own coordinate frame.
  co_return co_await take_desktop_screenshot(std::move(shot_arguments), std::move(window_key), side,
                                             bounds, std::move(helper), std::move(cancel));
}

}  // namespace

// An empty list gives the empty text, and no line break trails the last line.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      text += '\n';
    }
    text += lines[i];
  }
  return text;
}

asio::awaitable<EngineResult> get_window_state(SharedDesktopHelper helper, std::string,
                                               Json arguments, CancellationToken cancel) {
  // An absent window_id gives the key "w-undefined", which is still sent to the helper.
  const std::string window_key =
      "w-" + text_or_default(json_map_get(arguments, "window_id"), "undefined");
  std::vector<std::string> snapshot_command{"snapshot", "--window-id", window_key, "--session",
                                            "norvessa"};
  Envelope reply = co_await run_helper_plain(helper->runner, std::move(snapshot_command), cancel);
  if (!is_truthy(reply.ok)) {
    co_return helper_error_outcome(reply.error);
  }
  Json& data = reply.data;
  Json* tree = nullptr;
  // A null "tree" counts as no tree, so the read lists nothing and only the helper's notes remain.
  if (data.is_object()) {
    if (auto found = data.find("tree"); found != data.end() && !found->is_null()) {
      tree = &*found;
    }
  }
  if (tree != nullptr) {
    // Before anything is filtered, listed or rendered: a query must not find a secret either.
    hide_secret_values(*tree);
    // This guard ends with the block, before read_controls takes the same mutex.
    std::lock_guard lock(helper->tables_mutex);
    hide_filled_values(*tree, helper->tables.filled);
  }
  const Json* query_value = json_map_get(arguments, "query");
  const std::string query = query_value != nullptr && query_value->is_string()
                                ? unicode_lower(query_value->get_ref<const std::string&>())
                                : std::string();
  ReadWindow read =
      read_controls(*helper, tree, query, number_argument(arguments, "max_elements", 0));
  append_tree_note(read.text, read.text_cut, data);
  // The note quotes the query as the caller wrote it, not its lowercased form.
  if (!query.empty() && read.elements.empty()) {
    const std::string note = fmt::format(
        "(No control of this window matches \"{}\", so this read lists none to act on.)",
        query_value->get_ref<const std::string&>());
    read.text += read.text.empty() ? note : "\n\n" + note;
  }

  Json structured = Json::object();
  const Json* app = present_value(data, "app");
  if (app != nullptr) {
    structured["app_name"] = *app;
  }
  structured["elements"] = std::move(read.elements);
  if (const Json* pid = json_map_get(arguments, "pid")) {
    structured["pid"] = *pid;
  }
  // Formatted, for example, as "s7" for the seventh snapshot.
  structured["snapshot_id"] = fmt::format("s{}", read.snapshot);
  if (const Json* window_id = json_map_get(arguments, "window_id")) {
    structured["window_id"] = *window_id;
  }
  if (const Json* window = present_value(data, "window")) {
    if (const Json* title = present_value(*window, "title")) {
      structured["window_title"] = *title;
    }
  }

  // Only an explicit false skips the picture; an absent or non-boolean value still takes one.
  const Json* include = json_map_get(arguments, "include_screenshot");
  if (include != nullptr && include->is_boolean() && !include->get<bool>()) {
    EngineOutcome outcome;
    outcome.text = std::move(read.text);
    outcome.structured = std::move(structured);
    co_return outcome;
  }

  // The app name from the snapshot narrows the window list; a non-string or absent app leaves the
  // hint empty.
  AppName hint;
  if (app != nullptr && app->is_string()) {
    hint.name = app->get<std::string>();
  }
  const WindowListHint app_hint = hint;
  auto windows = co_await list_app_windows(app_hint, helper->runner, cancel);
  std::string reason;
  std::optional<ScreenRect> bounds;
  bool minimized = false;
  // A failed list, a missing window and a window without bounds each leave `bounds` empty and set
  // `reason`; a window that is listed but not visible sets `minimized` instead.
  if (!windows) {
    reason = list_failed_reason(helper->platform,
                                failure_reason(windows.error().error, helper->platform));
  } else {
    auto found = std::find_if(windows->begin(), windows->end(),
                              [&](const WindowRecord& window) { return window.id == window_key; });
    if (found == windows->end() || !found->bounds) {
      reason = missing_window_reason(helper->platform);
    } else if (!found->visible) {
      // Listed but not shown: nothing of it is on the screen to take.
      minimized = true;
    } else {
      bounds = found->bounds;
    }
  }
  // Awaited outside any branch (GCC 12 mishandles temporaries across a co_await in one).
  const double side = requested_side(arguments);
  // Even when `bounds` is empty this call is awaited; it then returns nothing at once.
  std::optional<EnginePicture> picture =
      co_await window_picture(window_key, side, bounds, helper, cancel);
  if (picture) {
    co_return outcome_with_picture(std::move(read.text), std::move(*picture),
                                   std::move(structured));
  }
  // Bounds were known, so the list was fine and the capture itself failed; this replaces any
  // earlier reason.
  if (bounds) {
    reason = "the screenshot couldn't be taken";
  }
  // The answer is not marked as an error: the controls are still current and their tokens usable.
  structured["screenshot_unavailable"] = true;
  EngineOutcome outcome;
  outcome.text = minimized ? fmt::format("{}\n\n{}", read.text, kMinimizedWindowNote)
                           : fmt::format(
                                 "{}\n\n(No picture this time: {}. The controls above are "
                                 "current; read the window again for a picture.)",
                                 read.text, reason);
  outcome.structured = std::move(structured);
  co_return outcome;
}

asio::awaitable<EngineResult> get_desktop_state(SharedDesktopHelper helper, std::string,
                                                Json arguments, CancellationToken cancel) {
  // The screenshot is taken only after a primary display is found; the display's bounds, when
  // readable, anchor the frame.
  DisplayAnswer display = co_await list_displays(helper->runner, cancel);
  if (!display.found || !is_truthy(display.reply.ok)) {
    co_return helper_error_outcome(display.reply.error);
  }
  // The helper is asked for screen 0, and the frame is stored under the shared screen key.
  std::vector<std::string> shot_arguments{"--screen", "0"};
  std::string frame_key(kScreenFrame);
  const double side = requested_side(arguments);
  std::optional<EnginePicture> picture = co_await take_desktop_screenshot(
      std::move(shot_arguments), std::move(frame_key), side, display.bounds, helper, cancel);
  // A failed capture makes the whole call an error, unlike a failed window list further down.
  if (!picture) {
    co_return error_text_outcome(screen_capture_failed(helper->platform));
  }

  Json structured = Json::object();
  // Width and height are reported only when the picture knows them.
  if (picture->width) {
    structured["width"] = *picture->width;
  }
  if (picture->height) {
    structured["height"] = *picture->height;
  }
  std::string text;
  // No hint asks for the windows of every app.
  const WindowListHint no_hint = NoHint{};
  auto windows = co_await list_app_windows(no_hint, helper->runner, cancel);
  if (windows) {
    std::vector<std::string> lines;
    Json entries = Json::array();
    for (const WindowRecord& window : *windows) {
      // Hidden windows are skipped, so each text line matches the entry pushed at the same step,
      // in the same order.
      if (!window.visible) {
        continue;
      }
      lines.push_back(fmt::format(
          "{}: {}", text_or_default(window.app_name ? &*window.app_name : nullptr, "undefined"),
          window_line_title(window)));
      entries.push_back(window_entry(window));
    }
    text = join_lines(lines);
    structured["windows"] = std::move(entries);
  } else {
    // A failed list still returns the picture, flagged with "windows_unavailable" rather than as
    // an error.
    text = fmt::format(
        "(The picture is current, but the list of open windows couldn't be read: {}. Ask for the "
        "windows again in a moment.)",
        failure_reason(windows.error().error, helper->platform));
    structured["windows_unavailable"] = true;
  }
  co_return outcome_with_picture(std::move(text), std::move(*picture), std::move(structured));
}

}  // namespace nrv::desktop_detail
