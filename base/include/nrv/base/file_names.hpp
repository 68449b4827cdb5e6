#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nrv {

// Names tried for a new file in a folder where its name may be taken: the name itself, then
// "name (1)" to "name (9999)".
inline constexpr std::size_t kDownloadNameAttempts = 10'000;

// The name of attempt `attempt`: the name itself for 0; otherwise " (n)" before the last "."
// (report.pdf: report (1).pdf; archive.tar.gz: archive.tar (1).gz), or at the end when there is
// no "." (README: README (1)).
std::string download_name_candidate(std::string_view file_name, std::size_t attempt);

}  // namespace nrv
