#pragma once

// A page that navigates itself (a script that loads its next state every few milliseconds, a
// reload on a timer) can have asked for its navigation just before one a client asked for, which
// the browser then begins just after the client's: the browser lets it finish too, after the
// client's document showed, and the tab shows the page it was to leave. A client waiting for its
// page's load hears of the last document and takes it for the one it asked for. So the documents
// of each page's main frame are followed: one whose navigation began before the asked-for
// document showed, shown after it, is the page it left moving on by itself over it; one begun
// after it showed is the asked-for page's own (a redirect by its script), and replaces nothing.

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "nrv/computer/browser_system.hpp"

namespace nrv {

class MainFrameDocuments {
 public:
  // The page's main frame began a navigation (its loader's id).
  void began(const std::string& page, const std::string& loader);
  // The page's main frame showed the document of that navigation.
  void shown(const std::string& page, const std::string& loader);
  // A client's navigation of that page began with that loader.
  void asked(const std::string& page, const std::string& loader);
  void forget(const std::string& page);
  const NavigationAsked& last_asked() const { return asked_; }

 private:
  struct Shown {
    std::string loader;
    std::uint64_t number = 0;  // its place among the documents shown
    std::uint64_t began = 0;   // how many had shown when its navigation began
    bool left = false;         // the page left moving on: it or the document that asked for it
  };
  struct Frame {
    std::uint64_t shown = 0;
    std::deque<std::pair<std::string, std::uint64_t>> began;  // loader, documents shown by then
    std::deque<Shown> documents;
  };
  // Whether a document shown after the asked-for one continues the page left: its navigation
  // began before the asked-for document showed, or while one that continues it was in front.
  bool continues_left(const std::deque<Shown>& documents, const Shown& document) const;

  std::map<std::string, Frame> frames_;  // by page (target id)
  NavigationAsked asked_;
  std::string asked_loader_;
  std::uint64_t asked_shown_at_ = 0;  // that document's place among those shown (0: not yet)
};

}  // namespace nrv
