// Frames inside frames, read and entered one at a time. The helper reads the page's own frames
// with the page but no frame inside them; a frame it enters is read on its own, and its refs
// then replace the page's, so every walk into frames ends back on the page with its refs.

#include <algorithm>
#include <utility>

#include "browser/page_step.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/page_frames.hpp"

namespace nrv {

namespace asio = boost::asio;

namespace {

// A frame left to read: the frames entered to reach it, the last its own, and their places.
struct FrameToRead {
  std::vector<std::string> entered;
  std::vector<FramePlace> places;
};

}  // namespace

asio::awaitable<NestedFrames> read_nested_frames(
    const BrowserConfig& config, const BrowserSession& session, std::string_view page_read,
    const std::function<bool(const NestedFrameRead&)>& found, const CancellationToken& cancel) {
  NestedFrames frames;
  // Read depth first, in the read's order, so that a frame's first frame is entered from it.
  std::vector<FrameToRead> pending;
  {
    const std::vector<std::string> unread = unread_nested_frames(page_read);
    for (auto ref = unread.rbegin(); ref != unread.rend(); ++ref) {
      FrameToRead frame;
      frame.entered.push_back(*ref);
      if (std::optional<std::vector<FramePlace>> places = frame_places_to(page_read, *ref)) {
        frame.places = std::move(*places);
      }
      pending.push_back(std::move(frame));
    }
  }
  if (pending.empty()) {
    co_return frames;
  }
  // The frames the helper is in now, when known: its refs are those of the innermost.
  std::optional<std::vector<std::string>> inside;
  while (!pending.empty()) {
    FrameToRead next = std::move(pending.back());
    pending.pop_back();
    const std::string& ref = next.entered.back();
    if (cancel.is_cancelled()) {
      frames.unread.emplace_back(ref, kFrameNotGivenNote);
      continue;
    }
    if (next.places.size() > kMostFrameLevels) {
      frames.unread.emplace_back(ref, kFramesNotReadNote);
      continue;
    }
    if (frames.read.size() >= kMostNestedFramesRead) {
      frames.unread.emplace_back(ref, kTooManyFramesNote);
      continue;
    }
    Json commands;
    const bool from_parent = inside && inside->size() + 1 == next.entered.size() &&
                             std::equal(inside->begin(), inside->end(), next.entered.begin());
    if (from_parent) {
      commands = Json::array({Json::array({"frame", "@" + ref}), Json::array({"snapshot", "-c"})});
    } else {
      commands = frame_entry_commands(next.entered);
    }
    auto entries = co_await call_browser_batch(config, session, commands, cancel);
    const bool entered = entries && entries->size() == commands.size() &&
                         std::all_of(entries->begin(), entries->end(), [](const Json& entry) {
                           return batch_result(entry) != nullptr;
                         });
    const Json* read = entered ? batch_result(entries->back()) : nullptr;
    const Json* text = read != nullptr ? json_map_get(*read, "snapshot") : nullptr;
    if (text == nullptr || !text->is_string()) {
      inside.reset();
      frames.unread.emplace_back(ref, kFrameNotGivenNote);
      continue;
    }
    inside = next.entered;
    const std::string& inner = text->get_ref<const std::string&>();
    const std::vector<std::string> within = frames_showing_nothing(inner);
    NestedFrameRead done;
    done.entered = next.entered;
    done.places = next.places;
    done.read = *read;
    frames.read.push_back(std::move(done));
    if (found && found(frames.read.back())) {
      break;
    }
    for (auto child = within.rbegin(); child != within.rend(); ++child) {
      FrameToRead deeper{.entered = next.entered, .places = next.places};
      deeper.entered.push_back(*child);
      if (std::optional<std::vector<FramePlace>> places = frame_places_to(inner, *child)) {
        deeper.places.insert(deeper.places.end(), places->begin(), places->end());
      }
      pending.push_back(std::move(deeper));
    }
  }
  co_await leave_frames(config, session);
  co_return frames;
}

asio::awaitable<bool> enter_frames(const BrowserConfig& config, const BrowserSession& session,
                                   const std::vector<std::string>& frames,
                                   const CancellationToken& cancel) {
  const Json commands = frame_entry_commands(frames);
  auto entries = co_await run_batch(config, session, commands, cancel);
  co_return entries.has_value() && entries->size() == commands.size();
}

asio::awaitable<void> leave_frames(const BrowserConfig& config, const BrowserSession& session) {
  // Back on the page even when the step was stopped: a later step finds the page's refs.
  const std::vector<std::string> none;
  const Json commands = frame_entry_commands(none);
  const CancellationToken unstopped;
  (void)co_await call_browser_batch(config, session, commands, unstopped);
}

}  // namespace nrv
