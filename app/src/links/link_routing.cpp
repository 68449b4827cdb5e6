/*
 * Routes link-scheme launches and events to the main window. link_from_arguments picks a link out
 * of a launch's arguments. on_second_instance hands a later launch's arguments to the plugin rule,
 * or brings the main window forward when there is no link. on_deep_link turns the link event's
 * payload into an in-app path for the caller's show function, which show_main_at_path resolves on
 * the app URL.
 */
#include "links/link_routing.hpp"

#include <algorithm>
#include <vector>

#include "config/app_url.hpp"
#include "links/open_link.hpp"
#include "nrv/base/json.hpp"
#include "nrv/base/log.hpp"
#include "nrv/base/product.hpp"

namespace nrv::app {

std::optional<Url> link_from_arguments(std::span<const std::string> args,
                                       std::span<const std::string_view> schemes) {
  // Any other count, for example a program path followed by two links, yields nothing even when
  // each is a link.
  if (args.size() != 2) {
    return std::nullopt;
  }
  auto link = Url::parse(args[1]);
  if (!link || std::find(schemes.begin(), schemes.end(), link->scheme()) == schemes.end()) {
    return std::nullopt;
  }
  return *std::move(link);
}

bool any_link_argument(std::span<const std::string> args) {
  const std::string prefix = std::string(kLinkScheme) + "://";
  return std::any_of(args.begin(), args.end(), [&](const std::string& arg) {
    if (arg.size() < prefix.size()) {
      return false;
    }
    // Only ASCII letters fold, so the check needs no locale, and an upper-case scheme before "://"
    // still matches.
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = arg[i];
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
      if (c != prefix[i]) {
        return false;
      }
    }
    return true;
  });
}

void on_second_instance(std::span<const std::string> args,
                        const std::filesystem::path& /*working_folder*/,
                        const SecondLaunchActions& actions) {
  actions.apply_argument_rule(args);
  // A launch that carries a link leaves showing the window to the link event's listener.
  if (!any_link_argument(args)) {
    actions.show_main_window();
  }
}

void show_main_at_path(const Url& app_url, std::string_view path, const ShowMainAt& show_main_at) {
  show_main_at(app_url_for(app_url, path));
}

void on_deep_link(std::string_view payload, const ShowMainAtPath& show_path) {
  const auto value = read_json(payload);
  if (!value || !value->is_array()) {
    return;
  }
  std::vector<Url> links;
  for (const auto& item : *value) {
    if (!item.is_string()) {
      // A single non-string or unparsable item drops the whole payload, not only that item.
      return;
    }
    auto link = Url::parse(item.get<std::string>());
    if (!link) {
      return;
    }
    links.push_back(*std::move(link));
  }
  if (links.empty()) {
    return;
  }
  // Only the first link is examined; any later links are ignored.
  if (auto path = parse_open_link(links.front().href())) {
    show_path(*path);
  } else {
    log_warn(kShellLogTarget, "{}", kIgnoredLinkWarning);
  }
}

}  // namespace nrv::app
