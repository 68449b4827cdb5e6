/*
 * Finds the label a list shows for a chosen value by scanning the option elements in a page's
 * markup text. options_of gathers each option's value and label, with entities decoded, and falls
 * back to the option's trimmed text when an attribute is absent. chosen_option_label tries a match
 * by value first and then by label.
 */
#include "nrv/computer/list_options.hpp"

#include <array>
#include <utility>
#include <vector>

#include "nrv/computer/unicode_text.hpp"

namespace nrv {

namespace {

// The entities a page's markup is written with.
std::string decoded(std::string_view text) {
  // Only these six are replaced, and the first entry that matches at a position wins; any other
  // sequence starting with '&' is copied byte by byte, so "&copy;" stays as written while
  // "a&amp;b" becomes "a&b".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kEntities{
      {{"&amp;", "&"},
       {"&lt;", "<"},
       {"&gt;", ">"},
       {"&quot;", "\""},
       {"&#39;", "'"},
       {"&nbsp;", "\u00a0"}}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, character] : kEntities) {
        if (text.substr(i).starts_with(entity)) {
          out += character;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) {
      // No entity starts here: one byte is copied unchanged.
      out += text[i++];
    }
  }
  return out;
}

struct Option {
  std::string value;
  std::string label;
};

std::vector<Option> options_of(std::string_view markup) {
  std::vector<Option> options;
  std::size_t at = 0;
  // Each search resumes from the previous option's closing tag, so options are taken in markup
  // order.
  while ((at = markup.find("<option", at)) != std::string_view::npos) {
    const std::size_t tag_end = markup.find('>', at);
    const std::size_t close =
        tag_end == std::string_view::npos ? tag_end : markup.find("</option>", tag_end);
    // An option without a '>' or a following "</option>" ends the scan, dropping it and any
    // options after it.
    if (close == std::string_view::npos) {
      break;
    }
    const std::string_view tag = markup.substr(at, tag_end - at);
    auto attribute = [&](std::string_view name) -> std::optional<std::string> {
      // Only double-quoted attributes preceded by a space are found, as in ` value="x"`; a
      // single-quoted or unquoted one counts as absent.
      const std::string key = " " + std::string(name) + "=\"";
      const std::size_t start = tag.find(key);
      if (start == std::string_view::npos) {
        return std::nullopt;
      }
      const std::size_t end = tag.find('"', start + key.size());
      return decoded(tag.substr(start + key.size(), end - start - key.size()));
    };
    // The option's text lies between its tag's '>' and "</option>", decoded and then trimmed.
    const std::string text(trim_unicode(decoded(markup.substr(tag_end + 1, close - tag_end - 1))));
    Option option;
    option.label = std::string(trim_unicode(attribute("label").value_or(text)));
    // A value from the attribute keeps its spaces; only the fallback text is trimmed.
    option.value = attribute("value").value_or(text);
    options.push_back(std::move(option));
    at = close;
  }
  return options;
}

}  // namespace

// An exact value match is tried first and the first option in markup order wins; only then is the
// trimmed chosen text compared with the labels. Returns nullopt when neither matches.
std::optional<std::string> chosen_option_label(std::string_view markup, std::string_view chosen) {
  const std::vector<Option> options = options_of(markup);
  for (const Option& option : options) {
    if (option.value == chosen) {
      return option.label;
    }
  }
  const std::string wanted(trim_unicode(chosen));
  for (const Option& option : options) {
    if (option.label == wanted) {
      return option.label;
    }
  }
  return std::nullopt;
}

}  // namespace nrv
