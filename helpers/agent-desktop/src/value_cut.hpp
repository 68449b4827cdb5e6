#pragma once

// An element's text longer than a read reports, cut so that the cut is said: the part kept and a
// mark with the length of the whole, together within the limit. A text box's start is kept (where
// a document begins), a terminal's end (the prompt and the latest output).

#include <cstddef>
#include <string>
#include <string_view>

namespace nrv::desktop {

// "[cut short: 44,800 characters in all]"
std::string cut_mark(std::size_t whole_chars);

// The text as it is when the whole is at most `limit` characters. Otherwise its first characters,
// "… " and the mark, `limit` characters at most. `text` may already be a part of the whole.
std::string keep_start(std::string_view text, std::size_t whole_chars, std::size_t limit);

// The same keeping the text's last characters: the mark, " …" and then the end of the text.
std::string keep_end(std::string_view text, std::size_t whole_chars, std::size_t limit);

}  // namespace nrv::desktop
