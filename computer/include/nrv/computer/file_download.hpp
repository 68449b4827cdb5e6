#pragma once

// download_file: saves a file the web app offers through a ticketed link into the person's
// Downloads folder under the name the assistant chose, never overwriting a file that is there.
// A download that fails or is abandoned leaves nothing under its name.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nrv/base/file_names.hpp"
#include "nrv/base/unique_fd.hpp"
#include "nrv/computer/cancellation.hpp"
#include "nrv/computer/command.hpp"
#include "nrv/computer/tool_outcome.hpp"

namespace nrv {

class ControlState;
class Transport;

// The most one download may write.
inline constexpr std::uint64_t kDownloadByteLimit = 1ULL << 30;

inline constexpr std::string_view kDownloadNotSaved = "The file couldn't be saved in Downloads.";
inline constexpr std::string_view kDownloadFailed =
    "The file couldn't be downloaded (the link may have expired).";
inline constexpr std::string_view kNoFreeFileName = "no free file name";

// A file newly created in the Downloads folder for one download. Unless kept, the guard removes
// it when it ends, however the download ended; it removes only the file it created, never one
// that took the name since.
class NewDownloadFile {
 public:
  NewDownloadFile(NewDownloadFile&& other) noexcept;
  NewDownloadFile& operator=(NewDownloadFile&&) = delete;
  NewDownloadFile(const NewDownloadFile&) = delete;
  NewDownloadFile& operator=(const NewDownloadFile&) = delete;
  ~NewDownloadFile();

  // The chosen name, in the Downloads folder.
  const std::string& name() const noexcept { return name_; }

  // Hands the open file over (the taker closes it); -1 once handed over.
  int release_fd() noexcept;

  // The file stays: the download is complete.
  void keep() noexcept;

  // Removes the file now (a failure is ignored); afterwards the guard does nothing.
  void remove() noexcept;

 private:
  friend std::expected<NewDownloadFile, std::string> create_download_file(
      const std::filesystem::path& folder, std::string_view file_name, std::size_t attempts);
  NewDownloadFile(UniqueFd folder_fd, UniqueFd fd, std::string name, std::uint64_t device,
                  std::uint64_t inode) noexcept;

  UniqueFd folder_fd_;
  UniqueFd fd_;
  std::string name_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  bool settled_ = false;
};

// Makes sure the folder exists (parents included), then creates the first of `attempts` candidate
// names that does not exist, atomically (never opening a file that is there), open for writing.
// The error is the system's text, or "no free file name" when every candidate is taken.
std::expected<NewDownloadFile, std::string> create_download_file(
    const std::filesystem::path& folder, std::string_view file_name,
    std::size_t attempts = kDownloadNameAttempts);

// What one download needs.
struct DownloadStep {
  std::shared_ptr<Transport> transport;
  std::filesystem::path downloads_dir;
  CancellationToken deadline;
  CancellationToken stop;
  std::uint64_t byte_limit = kDownloadByteLimit;
  std::size_t name_attempts = kDownloadNameAttempts;
};

// The whole step: create the file, download into it under the deadline token, keep it on
// success ("Saved {} to Downloads." with {"bytes", "fileName"}) or remove it on failure; then a
// stop, else a spent deadline, replaces the result, a successful one included (the file stays).
boost::asio::awaitable<ToolOutcome> run_download_file(DownloadFileArgs args, DownloadStep step);

// The same with the relay state's transport and Downloads folder.
boost::asio::awaitable<ToolOutcome> run_download_file(ControlState& state, DownloadFileArgs args,
                                                      CancellationToken deadline,
                                                      CancellationToken stop);

}  // namespace nrv
