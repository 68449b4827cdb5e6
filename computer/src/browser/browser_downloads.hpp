#pragma once

// The downloads the private browser reports on this process's own connection, in the order
// they began: what a step names as its own downloads comes from here, never from whatever files
// appear in the download folder (another program may write there at any time).

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "nrv/base/json.hpp"

namespace nrv {

struct BrowserDownload {
  enum class State { running, completed, canceled };
  std::uint64_t order = 0;
  std::string guid;
  std::string url;
  std::string suggested_name;
  // The file the browser saved, when it says so.
  std::string file_path;
  State state = State::running;
  double received_bytes = 0;
  double total_bytes = 0;
  // Began while no step let the page save files: the browser refused it.
  bool between_steps = false;
};

// Moves a finished download `saved` to the name the page suggested in the same folder, or that
// name with " (1)", " (2)"... before its extension when it is taken (a file already there is
// never replaced); where it now lies. A name longer than a file system takes is shortened, its
// extension kept. Where no name can be given, the file stays as `saved` and that is answered.
std::filesystem::path saved_under_name(const std::filesystem::path& saved,
                                       const std::string& suggested);

class BrowserDownloads {
 public:
  // Takes Browser.downloadWillBegin and Browser.downloadProgress; other events are ignored.
  void on_event(const Json& message);
  // The folder the browser is told to save into: where a finished download lies under its own id
  // when the browser names no file.
  void saving_into(std::filesystem::path folder);
  // What the next download to begin will be counted after.
  std::uint64_t mark() const;
  // The downloads that began after `mark`.
  std::vector<BrowserDownload> since(std::uint64_t mark) const;
  // Whether a step now lets the pages save files; set before the browser is told.
  void allowing(bool allowed);
  // The downloads that began between steps and no answer has named yet; named from now on.
  std::vector<BrowserDownload> untold_between_steps();

 private:
  mutable std::mutex mutex_;
  std::uint64_t last_ = 0;
  bool allowing_ = false;
  std::uint64_t told_between_steps_ = 0;
  std::filesystem::path folder_;
  std::vector<BrowserDownload> downloads_;
};

}  // namespace nrv
