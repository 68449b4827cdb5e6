#include "nrv/computer/file_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "nrv/base/log.hpp"
#include "nrv/computer/relay.hpp"
#include "nrv/computer/step_outcome.hpp"
#include "nrv/computer/transport.hpp"
#include "nrv/computer/transport_asio.hpp"

namespace nrv {

namespace asio = boost::asio;

namespace {

std::string system_error_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The decoder admits only plain names; this keeps the file inside the folder whoever calls.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Steps 1 to 7: the file, the transfer and what becomes of the file.
asio::awaitable<ToolOutcome> download(const DownloadFileArgs& args, DownloadStep& step) {
  auto created = create_download_file(step.downloads_dir, args.file_name, step.name_attempts);
  if (!created) {
    log_warn(kRelayLogTarget, "computer-download-create error={}", created.error());
    co_return ToolFailed{std::string(kDownloadNotSaved)};
  }
  // From here on the guard removes the file on every way out but a finished download,
  // abandonment of this coroutine included.
  NewDownloadFile file = std::move(*created);
  DownloadResult written = co_await http_download(*step.transport, args.url, file.release_fd(),
                                                  step.byte_limit, step.deadline);
  if (!written) {
    log_warn(kRelayLogTarget, "computer-download-failed error={}", written.error());
    file.remove();
    co_return ToolFailed{std::string(kDownloadFailed)};
  }
  file.keep();
  log_info(kRelayLogTarget, "computer-download-saved bytes={}", *written);
  co_return EngineOutcome{
      .text = fmt::format("Saved {} to Downloads.", file.name()),
      .structured = Json{{"fileName", file.name()}, {"bytes", *written}},
  };
}

}  // namespace

NewDownloadFile::NewDownloadFile(UniqueFd folder_fd, UniqueFd fd, std::string name,
                                 std::uint64_t device, std::uint64_t inode) noexcept
    : folder_fd_(std::move(folder_fd)),
      fd_(std::move(fd)),
      name_(std::move(name)),
      device_(device),
      inode_(inode) {}

NewDownloadFile::NewDownloadFile(NewDownloadFile&& other) noexcept
    : folder_fd_(std::move(other.folder_fd_)),
      fd_(std::move(other.fd_)),
      name_(std::move(other.name_)),
      device_(other.device_),
      inode_(other.inode_),
      settled_(std::exchange(other.settled_, true)) {}

NewDownloadFile::~NewDownloadFile() {
  if (!settled_) {
    remove();
  }
}

int NewDownloadFile::release_fd() noexcept { return fd_.release(); }

void NewDownloadFile::keep() noexcept { settled_ = true; }

void NewDownloadFile::remove() noexcept {
  if (settled_) {
    return;
  }
  settled_ = true;
  fd_.reset();
  // Only the file this guard made: another program may have removed it and taken the name.
  struct stat found {};
  if (::fstatat(folder_fd_.get(), name_.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
      static_cast<std::uint64_t>(found.st_dev) == device_ &&
      static_cast<std::uint64_t>(found.st_ino) == inode_) {
    ::unlinkat(folder_fd_.get(), name_.c_str(), 0);
  }
}

std::expected<NewDownloadFile, std::string> create_download_file(
    const std::filesystem::path& folder, std::string_view file_name, std::size_t attempts) {
  if (!is_plain_name(file_name)) {
    return std::unexpected(std::string("not a plain file name"));
  }
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    return std::unexpected(error.message());
  }
  UniqueFd folder_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd) {
    return std::unexpected(system_error_text(errno));
  }
  for (std::size_t attempt = 0; attempt < attempts;) {
    std::string name = download_name_candidate(file_name, attempt);
    // O_EXCL: created here or not at all; an existing file (or link) is never opened.
    UniqueFd fd(::openat(folder_fd.get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd) {
      int failure = errno;
      if (failure == EINTR) {
        continue;
      }
      if (failure == EEXIST) {
        ++attempt;
        continue;
      }
      return std::unexpected(system_error_text(failure));
    }
    struct stat made {};
    if (::fstat(fd.get(), &made) != 0) {
      int failure = errno;
      fd.reset();
      ::unlinkat(folder_fd.get(), name.c_str(), 0);
      return std::unexpected(system_error_text(failure));
    }
    return NewDownloadFile(std::move(folder_fd), std::move(fd), std::move(name),
                           static_cast<std::uint64_t>(made.st_dev),
                           static_cast<std::uint64_t>(made.st_ino));
  }
  return std::unexpected(std::string(kNoFreeFileName));
}

asio::awaitable<ToolOutcome> run_download_file(DownloadFileArgs args, DownloadStep step) {
  ToolOutcome result = co_await download(args, step);
  if (step.stop.is_cancelled()) {
    co_return stopped_by_person();
  }
  if (step.deadline.is_cancelled()) {
    co_return took_too_long();
  }
  co_return result;
}

asio::awaitable<ToolOutcome> run_download_file(ControlState& state, DownloadFileArgs args,
                                               CancellationToken deadline, CancellationToken stop) {
  // A named step: GCC 12 destroys a braced temporary inside a co_await expression twice.
  DownloadStep step{.transport = state.transport,
                    .downloads_dir = state.downloads_dir,
                    .deadline = std::move(deadline),
                    .stop = std::move(stop)};
  co_return co_await run_download_file(std::move(args), std::move(step));
}

}  // namespace nrv
