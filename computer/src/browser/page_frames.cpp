/*
 * Reads an indented accessibility read, where each line begins with "- " and its role, to learn
 * which Iframe lines enclose each line. Each frame is given a place: its index among the frames of
 * the document it is in, and that document's frame count. walk_frames is the shared pass: the
 * public functions run it with a visitor, and use it to map refs to frame paths, to list frames
 * with nothing under them, and to splice a frame's own read beneath its line. frame_origin then
 * follows such a path through the live page over DevTools, one accessibility tree per level, down
 * to a frame id and its origin. When the live frames no longer match the read's counts, it gives
 * kUnknownFrame.
 */
#include "nrv/computer/page_frames.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "browser/page_read.hpp"
#include "nrv/computer/browser_config.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_runner.hpp"
#include "nrv/computer/browser_system.hpp"
#include "nrv/computer/cancellation.hpp"
#include "nrv/computer/url.hpp"

namespace nrv {

namespace asio = boost::asio;

namespace {

// The same role text marks a frame line in a read and a frame node's role value in an
// accessibility tree, as frame_owner_nodes checks it.
constexpr std::string_view kFrameRole = "Iframe";

// A read's line: its depth by indentation, its role and the ref it gives out.
struct ReadLine {
  std::size_t indent = 0;
  // The role is a view into the read's text, so a ReadLine must not outlive the snapshot it was
  // taken from.
  std::string_view role;
  std::optional<std::string> ref;
};

// For example, the line "    - button \"Go\"" gives indent 4 and role "button". A line of only
// spaces, or one not starting with "- " after them, is not a read line.
std::optional<ReadLine> read_line(std::string_view line) {
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos || line.substr(start, 2) != "- ") {
    return std::nullopt;
  }
  ReadLine read;
  read.indent = start;
  const std::string_view item = line.substr(start + 2);
  // When the item has no space or colon, find_first_of gives npos, and min turns that into the
  // item's whole length.
  read.role = item.substr(0, std::min(item.find_first_of(" :"), item.size()));
  if (auto own = own_line_ref(line)) {
    read.ref = std::move(own->ref);
  }
  return read;
}

// A frame's line of a read: its indentation, the document it is in, its place among that
// document's frames, the document its content makes, and its ref.
struct FrameLine {
  std::size_t indent = 0;
  // Documents are numbered in read order: 0 is the page's own, and each frame line opens the next
  // number.
  std::size_t in_document = 0;
  std::size_t index = 0;
  std::size_t document = 0;
  std::string ref;
};

// Calls `visit` with each line of a read and the frame lines it lies in, the outermost first;
// gives how many frames each document shows, the page's own first.
std::vector<std::size_t> walk_frames(
    std::string_view snapshot,
    const std::function<void(const ReadLine&, const std::vector<FrameLine>&)>& visit) {
  // A stack of the frame lines enclosing the current line, outermost first.
  std::vector<FrameLine> open;
  // frames_in[d] counts the frames met so far in document d. After the whole walk it holds each
  // document's total.
  std::vector<std::size_t> frames_in{0};
  std::size_t start = 0;
  while (start < snapshot.size()) {
    std::size_t end = snapshot.find('\n', start);
    if (end == std::string_view::npos) {
      end = snapshot.size();
    }
    const std::optional<ReadLine> line = read_line(snapshot.substr(start, end - start));
    start = end + 1;
    if (!line) {
      continue;
    }
    // A line at the same or a smaller indentation than a frame line lies outside that frame. For
    // example, a frame at indent 2 is closed by the next line at indent 2.
    while (!open.empty() && open.back().indent >= line->indent) {
      open.pop_back();
    }
    // The visitor runs before a frame line is pushed, so the open list it sees for a frame holds
    // only the frames around it, never the frame itself.
    visit(*line, open);
    if (line->role == kFrameRole) {
      const std::size_t document = open.empty() ? 0 : open.back().document;
      // The document field is frames_in.size() taken before the push_back below, so it indexes the
      // zero count added for this frame. For example, the first top-level frame gets in_document
      // 0, index 0 and document 1, and frames_in becomes {1, 0}.
      open.push_back(FrameLine{.indent = line->indent,
                               .in_document = document,
                               .index = frames_in[document]++,
                               .document = frames_in.size(),
                               .ref = line->ref.value_or(std::string())});
      frames_in.push_back(0);
    }
  }
  return frames_in;
}

// The frame with that id in a Page.getFrameTree tree, searched without recursion.
const Json* find_frame(const Json& tree, std::string_view id) {
  // The search is depth first over an explicit stack and gives the first frame object whose id
  // string matches.
  std::vector<const Json*> pending{&tree};
  while (!pending.empty()) {
    const Json* node = pending.back();
    pending.pop_back();
    if (!node->is_object()) {
      continue;
    }
    if (const Json* frame = json_map_get(*node, "frame"); frame != nullptr && frame->is_object()) {
      if (json_map_get_str(*frame, "id") == std::optional<std::string>(std::string(id))) {
        return frame;
      }
    }
    if (const Json* children = json_map_get(*node, "childFrames");
        children != nullptr && children->is_array()) {
      for (const Json& child : *children) {
        pending.push_back(&child);
      }
    }
  }
  return nullptr;
}

// The places of the frames open around a line, each among the frames of its document.
std::vector<FramePlace> places_of(const std::vector<FrameLine>& open,
                                  const std::vector<std::size_t>& frames_in) {
  // Each count is the full total for its document, so the walk must finish before places are
  // built, even when the match came early.
  std::vector<FramePlace> path;
  for (const FrameLine& frame : open) {
    path.push_back(
        FramePlace{.index = frame.index, .count = frames_in[frame.in_document], .ref = frame.ref});
  }
  return path;
}

// The frames with no line below them: of every frame, or only of those inside another frame.
std::vector<std::string> frames_with_nothing_below(std::string_view snapshot, bool nested_only) {
  std::vector<std::string> found;
  // The last line read, when it is a frame's: nothing is below it if the next line is no deeper.
  std::optional<std::pair<std::size_t, std::string>> frame;
  walk_frames(snapshot, [&](const ReadLine& line, const std::vector<FrameLine>& open) {
    // When the line after a frame line is no deeper, the frame encloses nothing. A deeper line
    // only clears it through the reset below.
    if (frame && line.indent <= frame->first) {
      found.push_back(std::move(frame->second));
    }
    frame.reset();
    // Frame lines without a ref are never reported.
    if (line.role == kFrameRole && (!nested_only || !open.empty()) && line.ref) {
      frame.emplace(line.indent, *line.ref);
    }
  });
  // A frame on the read's last line has nothing below it.
  if (frame) {
    found.push_back(std::move(frame->second));
  }
  return found;
}

}  // namespace

// Finds the places of the frames around the first line with that ref, outermost first. The result
// is empty for a top-level line and nullopt when no line has that ref.
std::optional<std::vector<FramePlace>> frame_path(std::string_view snapshot, std::string_view ref) {
  std::optional<std::vector<FrameLine>> found;
  const std::vector<std::size_t> frames_in =
      walk_frames(snapshot, [&](const ReadLine& line, const std::vector<FrameLine>& open) {
        // Only the first line with the ref counts, and later duplicates are ignored.
        if (!found && line.ref == ref) {
          found = open;
        }
      });
  if (!found) {
    return std::nullopt;
  }
  return places_of(*found, frames_in);
}

// Lists every ref lying at any depth inside a hidden frame. The hidden frame's own line is not
// listed, since its open list does not include itself.
std::vector<std::string> refs_inside_frames(std::string_view snapshot,
                                            const std::vector<std::string>& hidden_frames) {
  std::vector<std::string> inside;
  if (hidden_frames.empty()) {
    return inside;
  }
  const auto hidden = [&](const FrameLine& frame) {
    return std::find(hidden_frames.begin(), hidden_frames.end(), frame.ref) != hidden_frames.end();
  };
  walk_frames(snapshot, [&](const ReadLine& line, const std::vector<FrameLine>& open) {
    if (line.ref && std::any_of(open.begin(), open.end(), hidden)) {
      inside.push_back(*line.ref);
    }
  });
  return inside;
}

// A frame inside another frame is read with the page only so deep: one with nothing below it was
// not read.
std::vector<std::string> unread_nested_frames(std::string_view snapshot) {
  return frames_with_nothing_below(snapshot, /*nested_only=*/true);
}

// Unlike the nested check, this also counts frames in the page's own document.
std::vector<std::string> frames_showing_nothing(std::string_view snapshot) {
  return frames_with_nothing_below(snapshot, /*nested_only=*/false);
}

// This gives the same places as frame_path for the frames around the frame line, with the frame's
// own place added last. Only an Iframe line can match.
std::optional<std::vector<FramePlace>> frame_places_to(std::string_view snapshot,
                                                       std::string_view frame_ref) {
  std::optional<std::vector<FrameLine>> found;
  const std::vector<std::size_t> frames_in =
      walk_frames(snapshot, [&](const ReadLine& line, const std::vector<FrameLine>& open) {
        if (!found && line.role == kFrameRole && line.ref == frame_ref) {
          found = open;
        }
      });
  if (!found) {
    return std::nullopt;
  }
  std::vector<FramePlace> path = places_of(*found, frames_in);
  // The frame's own place among the frames of the document it lies in.
  const std::size_t document = found->empty() ? 0 : found->back().document;
  std::size_t index = 0;
  bool seen = false;
  // A second walk counts the frame lines of the same document that come before the match. For
  // example, frames a, b and c in document 0 with the ref c give index 2 and count 3.
  walk_frames(snapshot, [&](const ReadLine& line, const std::vector<FrameLine>& open) {
    const std::size_t in = open.empty() ? 0 : open.back().document;
    if (seen || line.role != kFrameRole || in != document) {
      return;
    }
    if (line.ref == frame_ref) {
      seen = true;
    } else {
      ++index;
    }
  });
  path.push_back(
      FramePlace{.index = index, .count = frames_in[document], .ref = std::string(frame_ref)});
  return path;
}

// For frames {"e1", "e2"} this gives six commands in order: frame main, snapshot -c, frame @e1,
// snapshot -c, frame @e2, snapshot -c.
Json frame_entry_commands(const std::vector<std::string>& frames) {
  Json commands = Json::array({Json::array({"frame", "main"}), Json::array({"snapshot", "-c"})});
  for (const std::string& frame : frames) {
    commands.push_back(Json::array({"frame", "@" + frame}));
    commands.push_back(Json::array({"snapshot", "-c"}));
  }
  return commands;
}

// Puts the inner read's lines right after the first Iframe line with that ref, indented two spaces
// deeper, so walk_frames takes them as inside that frame. Without such a line, the snapshot is
// returned as it was.
std::string with_frame_read(std::string_view snapshot, std::string_view frame_ref,
                            std::string_view inner) {
  std::size_t start = 0;
  while (start < snapshot.size()) {
    std::size_t end = snapshot.find('\n', start);
    if (end == std::string_view::npos) {
      end = snapshot.size();
    }
    const std::optional<ReadLine> line = read_line(snapshot.substr(start, end - start));
    if (line && line->role == kFrameRole && line->ref == frame_ref) {
      const std::string indent(line->indent + 2, ' ');
      // The text up to that line's newline is kept; the substr(end) below adds back the newline
      // and everything after.
      std::string placed(snapshot.substr(0, end));
      std::size_t at = 0;
      while (at < inner.size()) {
        std::size_t stop = inner.find('\n', at);
        if (stop == std::string_view::npos) {
          stop = inner.size();
        }
        if (const std::string_view part = inner.substr(at, stop - at);
            part.find_first_not_of(" \r") != std::string_view::npos) {
          placed += '\n';
          placed += indent;
          placed += part;
        }
        at = stop + 1;
      }
      placed += snapshot.substr(end);
      return placed;
    }
    start = end + 1;
  }
  return std::string(snapshot);
}

// Gives, from the flat node list of a full accessibility tree, the DOM node ids of the non-ignored
// Iframe nodes in depth-first order from the root. frame_origin indexes this list by a read's
// frame index.
std::vector<std::int64_t> frame_owner_nodes(const Json& nodes) {
  std::vector<std::int64_t> owners;
  if (!nodes.is_array() || nodes.empty()) {
    return owners;
  }
  std::unordered_map<std::string, const Json*> by_id;
  const Json* root = nullptr;
  for (const Json& node : nodes) {
    const std::optional<std::string> id =
        node.is_object() ? json_map_get_str(node, "nodeId") : std::nullopt;
    if (!id) {
      continue;
    }
    by_id.emplace(*id, &node);
    // The root is the first node with an id string and no parentId.
    if (root == nullptr && json_map_get(node, "parentId") == nullptr) {
      root = &node;
    }
  }
  if (root == nullptr) {
    return owners;
  }
  std::vector<const Json*> pending{root};
  std::unordered_set<const Json*> seen;
  while (!pending.empty()) {
    const Json* node = pending.back();
    pending.pop_back();
    // A node reached twice through repeated childIds is visited once, so a cycle in the list
    // cannot loop forever.
    if (!seen.insert(node).second) {
      continue;
    }
    const Json* ignored = json_map_get(*node, "ignored");
    const Json* role = json_map_get(*node, "role");
    const Json* dom_node = json_map_get(*node, "backendDOMNodeId");
    // An ignored field that is missing or not a boolean counts as shown.
    const bool shown = ignored == nullptr || !ignored->is_boolean() || !ignored->get<bool>();
    if (shown && role != nullptr && role->is_object() &&
        json_map_get_str(*role, "value") == std::optional<std::string>(kFrameRole) &&
        dom_node != nullptr && dom_node->is_number_integer()) {
      owners.push_back(dom_node->get<std::int64_t>());
    }
    if (const Json* children = json_map_get(*node, "childIds");
        children != nullptr && children->is_array()) {
      // Children are pushed in reverse, so popping from the back visits them first to last.
      for (auto child = children->rbegin(); child != children->rend(); ++child) {
        if (!child->is_string()) {
          continue;
        }
        if (const auto next = by_id.find(child->get<std::string>()); next != by_id.end()) {
          pending.push_back(next->second);
        }
      }
    }
  }
  return owners;
}

// The security origin comes first and the URL second. A text that does not parse, or whose origin
// is opaque, gives nothing.
std::optional<std::string> frame_origin_text(std::string_view security_origin,
                                             std::string_view url) {
  if (const auto parsed = Url::parse(security_origin); parsed && !parsed->origin().is_opaque()) {
    return parsed->origin().serialize();
  }
  if (const auto parsed = Url::parse(url); parsed && !parsed->origin().is_opaque()) {
    return parsed->origin().serialize();
  }
  return std::nullopt;
}

// Each place leads one frame deeper. The frame's tree is fetched, the owner at the place's index
// is described, and its frameId becomes the frame for the next place.
asio::awaitable<std::string> frame_origin(BrowserSystem& system, std::uint16_t port,
                                          std::string target_id, std::vector<FramePlace> path) {
  const std::string unknown(kUnknownFrame);
  std::optional<std::string> frame;  // the main frame at first
  for (const FramePlace& place : path) {
    Json tree_params = Json::object();
    if (frame) {
      tree_params["frameId"] = *frame;
    }
    auto tree = co_await system.page_command(port, target_id, "Accessibility.getFullAXTree",
                                             std::move(tree_params));
    const Json* nodes = tree ? json_map_get(*tree, "nodes") : nullptr;
    if (nodes == nullptr) {
      co_return unknown;
    }
    const std::vector<std::int64_t> owners = frame_owner_nodes(*nodes);
    // A page whose frames changed since the read cannot be matched to it.
    if (owners.size() != place.count || place.index >= owners.size()) {
      co_return unknown;
    }
    Json node_params{{"backendNodeId", owners[place.index]}};
    auto described =
        co_await system.page_command(port, target_id, "DOM.describeNode", std::move(node_params));
    const Json* node = described ? json_map_get(*described, "node") : nullptr;
    frame =
        node != nullptr && node->is_object() ? json_map_get_str(*node, "frameId") : std::nullopt;
    if (!frame) {
      co_return unknown;
    }
  }
  // A frame of the page's own process is in its frame tree; one of another site's runs apart,
  // as a target of its own whose id is the frame's.
  auto frames = co_await system.page_command(port, target_id, "Page.getFrameTree", Json::object());
  const Json* tree = frames ? json_map_get(*frames, "frameTree") : nullptr;
  if (const Json* found = tree != nullptr ? find_frame(*tree, *frame) : nullptr) {
    // A frame of the page's own text or a blank one holds what its parent put there: it is
    // named by the parent's origin (the browser gives it none of its own).
    constexpr int kMostLevels = 32;
    // Up to 32 about: frames are climbed through their parents, until one has an origin of its
    // own.
    for (int level = 0; found != nullptr && level < kMostLevels; ++level) {
      const std::string url = json_map_get_str(*found, "url").value_or("");
      if (auto origin =
              frame_origin_text(json_map_get_str(*found, "securityOrigin").value_or(""), url)) {
        co_return std::move(*origin);
      }
      const std::optional<std::string> parent = json_map_get_str(*found, "parentId");
      // Only an about: frame takes its parent's origin. Any other frame without an origin stays
      // unknown.
      if (!url.starts_with("about:") || !parent) {
        break;
      }
      found = find_frame(*tree, *parent);
    }
    co_return unknown;
  }
  // A frame that is not in the page's tree is asked of the browser as a target with the frame's
  // id. Its origin is then judged by its URL alone.
  Json target_params{{"targetId", *frame}};
  auto target =
      co_await system.browser_command(port, "Target.getTargetInfo", std::move(target_params));
  const Json* info = target ? json_map_get(*target, "targetInfo") : nullptr;
  if (info == nullptr || !info->is_object()) {
    co_return unknown;
  }
  co_return frame_origin_text("", json_map_get_str(*info, "url").value_or("")).value_or(unknown);
}

// The unread frames are found once, in the original read. Each of them then gets the note placed
// under its line, in the text as noted so far.
std::string with_unread_frames_noted(std::string_view snapshot) {
  std::string noted(snapshot);
  for (const std::string& ref : unread_nested_frames(snapshot)) {
    noted = with_frame_read(noted, ref, kFramesNotReadNote);
  }
  return noted;
}

}  // namespace nrv
