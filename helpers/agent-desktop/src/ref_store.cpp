#include "ref_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

namespace nrv::desktop {

namespace {

HelperError store_error(std::string message) {
  return helper_error("STATE_UNAVAILABLE", std::move(message),
                      "Check that the runtime folder belongs to this user.");
}

bool valid_session(std::string_view session) {
  if (session.empty() || session.size() > 64) {
    return false;
  }
  for (const char c : session) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// The clock makes a store made again differ from every earlier one; the random part tells apart
// two made in the same second.
std::string new_epoch() {
  std::random_device device;
  return fmt::format("{:x}{:04x}", static_cast<std::uint64_t>(std::time(nullptr)),
                     device() & 0xffffU);
}

// Makes the folder when missing and checks that it is the user's own, not reachable by others.
std::expected<void, HelperError> private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(
        store_error(fmt::format("Couldn't make the state folder {}.", folder.string())));
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return std::unexpected(store_error(
        fmt::format("The state folder {} is not a folder of this user's own.", folder.string())));
  }
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(
        store_error(fmt::format("Couldn't make the state folder {} private.", folder.string())));
  }
  return {};
}

std::optional<std::uint64_t> ref_number(std::string_view ref, std::string_view epoch) {
  if (!ref.starts_with(epoch) || ref.size() <= epoch.size() + 1 || ref[epoch.size()] != '.') {
    return std::nullopt;
  }
  const std::string_view digits = ref.substr(epoch.size() + 1);
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc{} || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return number;
}

}  // namespace

std::filesystem::path default_state_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    return std::filesystem::path(runtime) / "norvessa-agent-desktop";
  }
  return std::filesystem::temp_directory_path() /
         fmt::format("norvessa-agent-desktop-{}", ::geteuid());
}

std::expected<RefStore, HelperError> RefStore::open(const std::filesystem::path& folder,
                                                    std::string_view session) {
  if (!valid_session(session)) {
    return std::unexpected(
        helper_error("INVALID_ARGS", "A session name is 1 to 64 letters, digits, \"-\" or \"_\".",
                     "Pass --session norvessa."));
  }
  if (auto made = private_folder(folder); !made) {
    return std::unexpected(made.error());
  }
  RefStore store;
  store.file_ = folder / fmt::format("refs-{}.json", session);
  const auto lock_path = folder / fmt::format("refs-{}.lock", session);
  store.lock_ =
      UniqueFd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!store.lock_) {
    return std::unexpected(store_error("Couldn't open the lock of the element refs."));
  }
  while (::flock(store.lock_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return std::unexpected(store_error("Couldn't lock the element refs."));
    }
  }

  store.epoch_ = new_epoch();
  std::ifstream in(store.file_);
  if (!in) {
    return store;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = read_json(text.str());
  const bool usable = parsed && parsed->is_object() && (*parsed)["epoch"].is_string() &&
                      (*parsed)["next"].is_number_unsigned() && (*parsed)["refs"].is_object();
  if (!usable) {
    // A damaged store starts over under a new epoch, so none of its refs can come back.
    std::fprintf(stderr, "agent-desktop: the element refs were unreadable; starting afresh\n");
    return store;
  }
  store.epoch_ = (*parsed)["epoch"].get<std::string>();
  store.next_ = (*parsed)["next"].get<std::uint64_t>();
  for (const auto& [ref, entry] : (*parsed)["refs"].items()) {
    const auto number = ref_number(ref, store.epoch_);
    if (!number || !entry.is_object()) {
      continue;
    }
    RefTarget target;
    target.window = entry.value("window", "");
    target.pid = entry.value("pid", std::int64_t{0});
    target.role = entry.value("role", "");
    target.name = entry.value("name", "");
    if (entry.contains("path") && entry["path"].is_array()) {
      for (const auto& step : entry["path"]) {
        if (step.is_number_integer()) {
          target.path.push_back(step.get<int>());
        }
      }
    }
    store.refs_[*number] = std::move(target);
  }
  for (const auto& [number, target] : store.refs_) {
    store.numbers_.emplace(target, number);
  }
  return store;
}

std::string RefStore::assign(const RefTarget& target) {
  if (const auto known = numbers_.find(target); known != numbers_.end()) {
    return fmt::format("{}.{}", epoch_, known->second);
  }
  const std::uint64_t number = next_++;
  refs_[number] = target;
  numbers_.emplace(target, number);
  while (refs_.size() > kMaxStoredRefs) {
    const auto oldest = refs_.begin();
    if (const auto indexed = numbers_.find(oldest->second);
        indexed != numbers_.end() && indexed->second == oldest->first) {
      numbers_.erase(indexed);
    }
    refs_.erase(oldest);
  }
  return fmt::format("{}.{}", epoch_, number);
}

std::optional<RefTarget> RefStore::find(std::string_view ref) const {
  const auto number = ref_number(ref, epoch_);
  if (!number) {
    return std::nullopt;
  }
  const auto found = refs_.find(*number);
  return found == refs_.end() ? std::nullopt : std::optional(found->second);
}

std::expected<void, HelperError> RefStore::save() {
  Json refs = Json::object();
  for (const auto& [number, target] : refs_) {
    refs[fmt::format("{}.{}", epoch_, number)] = Json{{"window", target.window},
                                                      {"pid", target.pid},
                                                      {"path", target.path},
                                                      {"role", target.role},
                                                      {"name", target.name}};
  }
  const Json whole{{"epoch", epoch_}, {"next", next_}, {"refs", std::move(refs)}};
  const std::string text = write_json(whole);

  std::string temp = file_.string() + ".XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) {
    return std::unexpected(store_error("Couldn't write the element refs."));
  }
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      ::unlink(temp.c_str());
      return std::unexpected(store_error("Couldn't write the element refs."));
    }
    written += static_cast<std::size_t>(n);
  }
  // No fsync: the rename alone keeps readers from a half-written store, and the store is state
  // of the running session (in the runtime folder, gone at logout). A store that a power cut did
  // damage starts over under a new epoch, so none of its refs can come back wrong.
  if (!fd.close() || ::rename(temp.c_str(), file_.c_str()) != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(store_error("Couldn't write the element refs."));
  }
  return {};
}

}  // namespace nrv::desktop
