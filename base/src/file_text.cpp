#include "nrv/base/file_text.hpp"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

namespace nrv {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  // A /proc file whose process ends while it is read fails the read with ESRCH, which the
  // stream's buffer throws rather than reports.
  try {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      return std::nullopt;
    }
    return text;
  } catch (const std::ios_base::failure&) {
    return std::nullopt;
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace nrv
