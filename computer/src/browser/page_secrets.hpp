#pragma once

// The secret fields of a tab as the program's own DevTools connection finds them: in every frame
// of the tab, another site's frames among them, and in every shadow root, closed ones too, which
// neither the helper's scripts nor the page's own can reach.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nrv/computer/browser_system.hpp"
#include "nrv/computer/picture.hpp"

namespace nrv {

struct PageSecrets {
  // What the secret fields that hold something hold.
  std::vector<std::string> values;
  // Where every secret field lies in the tab's view, in CSS pixels.
  std::vector<PictureBox> boxes;
  // The width of the tab's view in CSS pixels, which a picture of it spans.
  double view_width = 0;
  // The values of the caller's `also` expressions, in the program's world of the page's own
  // frame, in order; none where one threw.
  std::vector<std::optional<Json>> also;
  // For a picture: every secret field and every copy's element still was transparent from an
  // earlier look when this one came. What the look found of the fields, not where they lie: two
  // looks compare without it.
  bool veiled_already = true;
  bool operator==(const PageSecrets& other) const {
    return values == other.values && boxes == other.boxes && view_width == other.view_width &&
           also == other.also;
  }
};

// What the secret fields are looked for: a picture covers them where they lie; a read leaves
// their values out and needs no boxes (those read with the fields anyway aside).
enum class SecretsFor { picture, read };

// Why a page's secret fields are not known well enough to show it.
enum class SecretsUnknown {
  // The page could not be read so (no connection to it, or it changed while it was read).
  unreadable,
  // For a picture: the page draws a reflection of a secret field (or of a frame that holds one),
  // where no cover can follow it.
  reflected,
};

// `also`: expressions evaluated in the same round as the look's last evaluation, which spares
// a caller that needs them the making of the program's worlds and a round of its own.
boost::asio::awaitable<std::expected<PageSecrets, SecretsUnknown>> page_secrets(
    BrowserSystem& system, std::uint16_t port, std::string target_id,
    SecretsFor use = SecretsFor::picture, std::vector<std::string> also = {});

}  // namespace nrv
