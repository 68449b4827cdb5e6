#include "nrv/base/state_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "nrv/base/file_text.hpp"
#include "nrv/base/unique_fd.hpp"

namespace nrv {

namespace {

// Fresh names tried before a write gives up: another name taken this often means someone is
// taking them on purpose.
constexpr int kTemporaryNameAttempts = 16;

StateFileRead refused(std::string reason) {
  return StateFileRead{StateFileState::refused, {}, std::move(reason)};
}

std::string os_reason(int error) {
  return error == ELOOP ? std::string("a symbolic link") : std::string(std::strerror(error));
}

// "." + name + ".tmp-" and six letters or digits: hidden beside the file, and a name no one
// expects to find there.
std::string temporary_name(const std::string& name) {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<unsigned char, 6> random{};
  std::size_t got = 0;
  while (got < random.size()) {
    const ssize_t n = ::getrandom(random.data() + got, random.size() - got, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;  // the exclusive create below still never reuses a name
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out = "." + name + ".tmp-";
  for (const unsigned char byte : random) {
    out.push_back(kLetters[byte % kLetters.size()]);
  }
  return out;
}

}  // namespace

StateFileRead read_state_file(const std::filesystem::path& path, std::size_t limit) {
  // O_NONBLOCK: opening a pipe does not wait for a writer; O_NOCTTY: a terminal is never taken.
  const UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return {};
    }
    return refused(os_reason(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return refused(os_reason(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return refused("not a regular file");
  }
  if (info.st_uid != ::geteuid()) {
    return refused("a file of another user");
  }
  if (static_cast<std::uint64_t>(info.st_size) > limit) {
    return refused(fmt::format("larger than {} bytes", limit));
  }
  StateFileRead out{StateFileState::read, {}, {}};
  // Room for the file as it is and a byte more, grown while it grows up to one byte more than
  // the limit, which tells a file that grew past it. Room for the whole limit at once would be
  // written over in memory at every read: 64 MiB for a ref store of a few kilobytes, half a
  // second of every command of the desktop helper.
  out.text.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t got = 0;
  while (true) {
    if (got == out.text.size()) {
      if (got > limit) {
        break;
      }
      out.text.resize(std::min(out.text.size() * 2, limit + 1));
    }
    const ssize_t n = ::read(fd.get(), out.text.data() + got, out.text.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return refused(os_reason(errno));
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) {
    return refused(fmt::format("larger than {} bytes", limit));
  }
  out.text.resize(got);
  return out;
}

std::optional<std::string> read_state_text(const std::filesystem::path& path, std::size_t limit) {
  StateFileRead got = read_state_file(path, limit);
  if (got.state != StateFileState::read) {
    return std::nullopt;
  }
  return std::move(got.text);
}

std::expected<void, std::string> write_state_file(const std::filesystem::path& path,
                                                  std::string_view text) {
  const std::filesystem::path folder_path =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(fmt::format("{} names no file", path.string()));
  }
  // Both names are taken in the one folder opened here, so the rename cannot land elsewhere.
  const UniqueFd folder(::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    return std::unexpected(
        fmt::format("cannot open the folder {}: {}", folder_path.string(), os_reason(errno)));
  }
  std::string temporary;
  UniqueFd fd;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && !fd; ++attempt) {
    temporary = temporary_name(name);
    fd.reset(::openat(folder.get(), temporary.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) {
      break;
    }
  }
  if (!fd) {
    return std::unexpected(
        fmt::format("cannot create a file beside {}: {}", path.string(), os_reason(errno)));
  }
  auto give_up = [&](std::string why) -> std::expected<void, std::string> {
    fd.reset();
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return std::unexpected(std::move(why));
  };
  // The mode asked for at creation is narrowed by the umask only; this one is exact.
  if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) {
    return give_up(fmt::format("cannot set the mode of a file beside {}: {}", path.string(),
                               os_reason(errno)));
  }
  if (!write_all(fd.get(), text)) {
    return give_up(fmt::format("cannot write beside {}: {}", path.string(), os_reason(errno)));
  }
  if (!fd.close()) {
    const int error = errno;
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return std::unexpected(
        fmt::format("cannot write beside {}: {}", path.string(), os_reason(error)));
  }
  // A rename replaces a link or a file at the place and never writes through it.
  if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return std::unexpected(fmt::format("cannot replace {}: {}", path.string(), os_reason(error)));
  }
  return {};
}

bool remove_state_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
    return true;
  }
  return false;
}

}  // namespace nrv
