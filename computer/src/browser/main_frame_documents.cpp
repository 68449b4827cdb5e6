#include "browser/main_frame_documents.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

namespace nrv {

namespace {

// Each navigation is settled within a few of the next, however fast a page moves.
constexpr std::size_t kKept = 32;

template <typename T>
void keep_last(std::deque<T>& items) {
  while (items.size() > kKept) {
    items.pop_front();
  }
}

}  // namespace

void MainFrameDocuments::began(const std::string& page, const std::string& loader) {
  Frame& frame = frames_[page];
  // Every session on the page hears the same event: the first one tells.
  if (std::ranges::none_of(frame.began, [&](const auto& entry) { return entry.first == loader; })) {
    frame.began.emplace_back(loader, frame.shown);
    keep_last(frame.began);
  }
}

void MainFrameDocuments::shown(const std::string& page, const std::string& loader) {
  Frame& frame = frames_[page];
  if (!frame.documents.empty() && frame.documents.back().loader == loader) {
    return;
  }
  const auto began =
      std::ranges::find_if(frame.began, [&](const auto& entry) { return entry.first == loader; });
  // A navigation whose beginning went unheard is taken for none that replaced another.
  const Shown document{
      loader, ++frame.shown,
      began != frame.began.end() ? began->second : std::numeric_limits<std::uint64_t>::max()};
  frame.documents.push_back(document);
  keep_last(frame.documents);
  if (asked_.target != page) {
    return;
  }
  if (loader == asked_loader_) {
    asked_.shown = true;
    asked_shown_at_ = document.number;
  } else if (asked_.shown) {
    frame.documents.back().left = continues_left(frame.documents, frame.documents.back());
    asked_.replaced = frame.documents.back().left;
  }
}

bool MainFrameDocuments::continues_left(const std::deque<Shown>& documents,
                                        const Shown& document) const {
  if (document.began < asked_shown_at_) {
    return true;
  }
  const auto asker = std::ranges::find_if(
      documents, [&](const Shown& earlier) { return earlier.number == document.began; });
  return asker != documents.end() && asker->left;
}

void MainFrameDocuments::asked(const std::string& page, const std::string& loader) {
  NavigationAsked asked{.number = asked_.number + 1, .target = page};
  asked_shown_at_ = 0;
  // The browser may tell of the document before it answers the navigation.
  if (const auto frame = frames_.find(page); frame != frames_.end()) {
    auto& documents = frame->second.documents;
    const auto own = std::ranges::find_if(
        documents, [&](const Shown& document) { return document.loader == loader; });
    if (own != frame->second.documents.end()) {
      asked.shown = true;
      asked_shown_at_ = own->number;
      own->left = false;
      for (auto later = std::next(own); later != documents.end(); ++later) {
        later->left = continues_left(documents, *later);
        asked.replaced = later->left;
      }
    }
  }
  asked_ = std::move(asked);
  asked_loader_ = loader;
}

void MainFrameDocuments::forget(const std::string& page) { frames_.erase(page); }

}  // namespace nrv
