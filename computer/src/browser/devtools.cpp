// The rules of the DevTools answers the browser engine reads.

#include <algorithm>

#include "nrv/base/json.hpp"
#include "nrv/computer/browser_system.hpp"

namespace nrv {

namespace {

bool ascii_id_char(char c, bool hyphen) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (hyphen && c == '-');
}

const std::string* text_member(const Json& object, std::string_view key) {
  const Json* value = json_map_get(object, key);
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

bool is_browser_id(std::string_view text) {
  return !text.empty() && text.size() <= 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return ascii_id_char(c, true); });
}

std::vector<std::string> new_tab_pages_to_close(const Json& target_infos) {
  if (!target_infos.is_array()) {
    return {};
  }
  struct Target {
    std::string type, url, id;
  };
  std::vector<Target> targets;
  for (const Json& element : target_infos) {
    if (!element.is_object()) {
      return {};
    }
    const std::string* type = text_member(element, "type");
    const std::string* url = text_member(element, "url");
    const std::string* id = text_member(element, "targetId");
    if (type == nullptr || url == nullptr || id == nullptr) {
      return {};  // one malformed element spoils the whole list
    }
    targets.push_back({*type, *url, *id});
  }
  std::vector<std::string> ids;
  std::size_t pages = 0;
  for (const auto& target : targets) {
    pages += target.type == "page" ? 1 : 0;
    const bool blank = target.url == "about:blank" || target.url == "chrome://newtab/" ||
                       target.url == "chrome://new-tab-page/";
    const bool plain_id =
        !target.id.empty() && std::all_of(target.id.begin(), target.id.end(),
                                          [](char c) { return ascii_id_char(c, false); });
    if (target.type == "page" && blank && plain_id) {
      ids.push_back(target.id);
    }
  }
  // Chromium on Linux quits with its last window: a fresh browser whose only page is its new-tab
  // page would end the moment it was cleaned up. The first page stays when all would go.
  if (!ids.empty() && ids.size() == pages) {
    ids.erase(ids.begin());
  }
  return ids;
}

}  // namespace nrv
