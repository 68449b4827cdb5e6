// The updater against a local https feed: its certificate made in the test and trusted through
// the updater's configuration, packages signed by a key made in the test, installed into an
// install prefix of the test's own.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "nrv/framework/plugins/updater.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/update_feed.hpp"

namespace nrv::framework {
namespace {

using nrv::test::Answer;
using nrv::test::PackageEntry;
using nrv::test::UpdateFeed;
namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kProgramLimit{10'000};

struct Feed {
  UpdateFeed feed;
  nrv::test::InstallPrefix prefix;

  UpdaterConfig config(bool trusted = true) const {
    UpdaterConfig out;
    out.settings.endpoints = {feed.endpoint()};
    out.settings.pubkey = feed.key.config_text();
    out.settings.require_signed_version = true;
    out.current_version = SemVer::parse("0.2.0").value();
    out.program = prefix.program;
    if (trusted) {
      out.trusted_certificates = feed.certificate.certificate_pem;
    }
    return out;
  }

  Updater updater(bool trusted = true) const { return Updater::build(config(trusted)).value(); }

  std::string signed_package(const std::string& label, const std::string& version,
                             std::string* package_out = nullptr) {
    const auto package = nrv::test::make_package(nrv::test::program_package(label));
    if (package_out != nullptr) {
      *package_out = package;
    }
    return nrv::test::minisign_sign(feed.key, package, UpdateFeed::trusted_comment(version));
  }

  // Runs the program the link names, as the restart does, and reads what it recorded.
  std::string run_installed() {
    const auto mark = prefix.dir / "ran.txt";
    nrv::test::Program program({.arguments = {prefix.link.string(), mark.string(), "--flag"}});
    const auto status = program.wait_status(kProgramLimit);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    return fs::exists(mark) ? nrv::test::read_file(mark) : std::string();
  }
};

TEST(UpdaterFeed, TheCheckAsksTheFilledEndpointAndReadsTheAnswer) {
  struct Case {
    std::string name;
    std::optional<Answer> answer;  // none: a well-formed offer of `offered`
    std::string offered;
    std::string expected;  // "none", "offer <version>" or "error"
  };
  const std::vector<Case> cases = {
      {"no content", Answer::empty(204), "", "none"},
      {"newer", std::nullopt, "1.2.3", "offer 1.2.3"},
      {"newer pre-release", std::nullopt, "0.3.0-beta.1", "offer 0.3.0-beta.1"},
      {"same", std::nullopt, "0.2.0", "none"},
      {"older", std::nullopt, "0.1.9", "none"},
      {"pre-release of ours", std::nullopt, "0.2.0-rc.1", "none"},
      {"server error", Answer::text(500, "down"), "", "error"},
      {"not found", Answer::text(404, "no"), "", "error"},
      {"not JSON", Answer::raw_json(200, "{\"version\":"), "", "error"},
      {"not an object", Answer::raw_json(200, "[]"), "", "error"},
      {"no version", Answer::json(200, {{"url", "https://x/p"}, {"signature", "c2ln"}}), "",
       "error"},
      {"version not semantic",
       Answer::json(200, {{"version", "1.2"}, {"url", "https://x/p"}, {"signature", "c2ln"}}), "",
       "error"},
      {"no url", Answer::json(200, {{"version", "1.2.3"}, {"signature", "c2ln"}}), "", "error"},
      {"plain http package",
       Answer::json(200, {{"version", "1.2.3"}, {"url", "http://x/p"}, {"signature", "c2ln"}}), "",
       "error"},
      {"no signature", Answer::json(200, {{"version", "1.2.3"}, {"url", "https://x/p"}}), "",
       "error"},
      {"signature not base64",
       Answer::json(200, {{"version", "1.2.3"}, {"url", "https://x/p"}, {"signature", "%%"}}), "",
       "error"},
  };
  Feed f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) {
      f.feed.server.set_fallback(UpdateFeed::feed_path("0.2.0"), *c.answer);
    } else {
      f.feed.offer("0.2.0", c.offered, "package", f.signed_package("new", c.offered));
    }
    const auto found = f.updater().check();
    std::string got = "error";
    if (found) {
      got = *found ? "offer " + (**found).version : "none";
    }
    EXPECT_EQ(got, c.expected) << (found ? "" : found.error());
  }
  const auto asked = f.feed.server.requests(UpdateFeed::feed_path("0.2.0"));
  ASSERT_EQ(asked.size(), cases.size());
  EXPECT_EQ(asked[0].method, "GET");
}

TEST(UpdaterFeed, AServerWhoseCertificateIsNotTrustedIsAFailedCheck) {
  Feed f;
  f.feed.server.set_fallback(UpdateFeed::feed_path("0.2.0"), Answer::empty(204));
  EXPECT_TRUE(f.updater(true).check().has_value());
  const auto untrusted = f.updater(false).check();
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();
}

TEST(UpdaterInstall, AValidPackageInstallsAndTheProgramStartsIntoTheNewVersion) {
  Feed f;
  std::string package;
  const auto signature = f.signed_package("new-1.2.3", "1.2.3", &package);
  f.feed.offer("0.2.0", "1.2.3", package, signature);
  const auto updater = f.updater();
  const auto found = updater.check();
  ASSERT_TRUE(found.has_value() && found->has_value()) << (found ? "" : found.error());

  const auto installed = updater.download_and_install(**found);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(*installed, f.prefix.program);
  EXPECT_EQ(nrv::test::read_file(f.prefix.folder / "resources/current.txt"), "new-1.2.3");
  EXPECT_EQ(f.run_installed(), "new-1.2.3 --flag\n");
  // Nothing is left beside the folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(f.prefix.dir / "lib")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"norvessa"});
}

TEST(UpdaterInstall, TamperedPackagesAndSignaturesAreRefusedAndChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(Feed&, std::string& package, std::string& signature)> make;
    std::string error;
  };
  const auto sign = [](Feed& f, const std::string& package, const std::string& comment) {
    return nrv::test::minisign_sign(f.feed.key, package, comment);
  };
  const std::vector<Case> cases = {
      {"one flipped byte",
       [](Feed&, std::string& package, std::string&) {
         package[package.size() / 2] = static_cast<char>(package[package.size() / 2] ^ 0x01);
       },
       "the update package does not match its signature"},
      {"signed by another key",
       [](Feed&, std::string& package, std::string& signature) {
         signature = nrv::test::minisign_sign(nrv::test::MinisignTestKey::generate(), package,
                                              UpdateFeed::trusted_comment("1.2.3"));
       },
       "the update was signed with another key"},
      {"signed for another version",
       [&](Feed& f, std::string& package, std::string& signature) {
         signature = sign(f, package, UpdateFeed::trusted_comment("1.2.4"));
       },
       other_version_refusal("1.2.4", "1.2.3")},
      {"signed for no version",
       [&](Feed& f, std::string& package, std::string& signature) {
         signature = sign(f, package, "timestamp:1700000000\tfile:norvessa.tar.zst");
       },
       unsigned_version_refusal()},
      {"trusted comment edited after signing",
       [&](Feed& f, std::string& package, std::string& signature) {
         signature = sign(f, package, UpdateFeed::trusted_comment("1.2.2"));
         const auto at = signature.find("version:1.2.2");
         signature.replace(at, 13, "version:1.2.3");
       },
       "the trusted comment of the update signature is not signed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed f;
    std::string package;
    std::string signature = f.signed_package("new-1.2.3", "1.2.3", &package);
    c.make(f, package, signature);
    f.feed.offer("0.2.0", "1.2.3", package, signature);
    const auto before = f.prefix.snapshot();
    const auto updater = f.updater();
    const auto found = updater.check();
    ASSERT_TRUE(found.has_value() && found->has_value()) << (found ? "" : found.error());
    const auto installed = updater.download_and_install(**found);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(f.prefix.snapshot(), before);
    EXPECT_EQ(f.run_installed(), "old --flag\n");
  }
}

TEST(UpdaterInstall, APackageOverTheLimitOrMissingIsRefusedAndChangesNothing) {
  Feed f;
  std::string package;
  const auto signature = f.signed_package("new-1.2.3", "1.2.3", &package);
  f.feed.offer("0.2.0", "1.2.3", package, signature);
  auto config = f.config();
  config.limits.package_bytes = package.size() - 1;
  const auto small = Updater::build(config).value();
  const auto before = f.prefix.snapshot();
  const auto found = small.check();
  ASSERT_TRUE(found.has_value() && found->has_value());
  const auto refused = small.download_and_install(**found);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "the update package is larger than " + std::to_string(package.size() - 1) + " bytes");

  f.feed.server.set_fallback(UpdateFeed::kPackagePath, Answer::text(404, "gone"));
  const auto missing = f.updater().download_and_install(**found);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "the update package download answered 404");
  EXPECT_EQ(f.prefix.snapshot(), before);
}

// Every path of the prefix outside the program's folder, with its content or link target, and
// its mode.
std::string outside_folder(const nrv::test::InstallPrefix& prefix) {
  std::vector<std::string> rows;
  for (auto it = fs::recursive_directory_iterator(prefix.dir.path());
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == prefix.folder) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat info {};
    ::lstat(it->path().c_str(), &info);
    std::string row = it->path().lexically_relative(prefix.dir.path()).string() +
                      fmt::format(" {:o}", info.st_mode);
    if (it->is_symlink()) {
      row += " -> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      row += " = " + nrv::test::read_file(it->path());
    }
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto& row : rows) {
    out += row + "\n";
  }
  return out;
}

// What must hold of the installed folder whatever the package held: every link in it resolves
// inside it, and nothing in it can be written by other users.
void expect_folder_safe(const fs::path& folder) {
  const auto top = fs::canonical(folder);
  struct stat own {};
  ASSERT_EQ(::lstat(folder.c_str(), &own), 0);
  EXPECT_EQ(own.st_mode & 022, 0U) << "the folder itself";
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const auto name = fs::relative(entry.path(), folder).string();
    struct stat info {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0) << name;
    if (S_ISLNK(info.st_mode)) {
      const auto resolved = fs::weakly_canonical(entry.path());
      const auto inside = fs::relative(resolved, top);
      EXPECT_FALSE(inside.empty() || inside.begin()->string() == "..")
          << name << " resolves to " << resolved;
    } else {
      EXPECT_EQ(info.st_mode & 022, 0U) << name << " has mode " << std::oct << info.st_mode;
    }
  }
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Packaging mistakes that the publisher's signature does not catch: each package is refused
// before anything is put in place, or installed made safe. Either way nothing outside the
// program's folder changes and the program that the link names still runs.
TEST(UpdaterInstall, PackagingMistakesAreRefusedOrInstalledMadeSafe) {
  using Edit = std::function<void(std::vector<PackageEntry>&, UpdaterLimits&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string error;  // empty: installed
    bool drip = false;  // the package comes a byte at a time
    bool open_umask = false;
    bool open_folder = false;  // the installed folder is writable by all before
    std::vector<std::pair<std::string, mode_t>> modes;  // of the installed files
  };
  const auto add = [](std::vector<PackageEntry> extra) -> Edit {
    return [extra](std::vector<PackageEntry>& entries, UpdaterLimits&) {
      entries.insert(entries.end(), extra.begin(), extra.end());
    };
  };
  const auto folder_of_mode = [](std::string name, unsigned mode) {
    auto folder = PackageEntry::folder(std::move(name));
    folder.mode = mode;
    return folder;
  };
  constexpr std::uint64_t kSmallBytes = 1u << 20;
  const std::vector<Case> cases = {
      {"a link chain that climbs out",
       add({PackageEntry::folder("deep"), PackageEntry::symlink("deep/link", ".."),
            PackageEntry::symlink("s", "deep/link/..")}),
       "the update package holds s (a link that leaves its folder)"},
      {"a link that climbs out through a link unpacked after it",
       add({PackageEntry::symlink("a", "b/.."), PackageEntry::symlink("b", ".")}),
       "the update package holds a (a link that leaves its folder)"},
      {"one file past the unpacked bytes",
       [](std::vector<PackageEntry>& entries, UpdaterLimits& limits) {
         limits.unpacked_bytes = kSmallBytes;
         entries.push_back(
             PackageEntry::file("resources/big.bin", std::string(2 * kSmallBytes, 0)));
       },
       "the update package unpacks to more than 1048576 bytes"},
      {"files together past the unpacked bytes",
       [](std::vector<PackageEntry>& entries, UpdaterLimits& limits) {
         limits.unpacked_bytes = kSmallBytes;
         for (const auto* name : {"resources/a.bin", "resources/b.bin", "resources/c.bin"}) {
           entries.push_back(PackageEntry::file(name, std::string(kSmallBytes / 2 - 1, 0)));
         }
       },
       "the update package unpacks to more than 1048576 bytes"},
      {"entries past the limit",
       [](std::vector<PackageEntry>& entries, UpdaterLimits& limits) {
         limits.unpacked_entries = 8;
         for (int i = 0; i < 5; ++i) {
           entries.push_back(PackageEntry::file("resources/" + std::to_string(i), ""));
         }
       },
       "the update package holds more than 8 entries"},
      {"a folder and files that any user may write",
       [](std::vector<PackageEntry>& entries, UpdaterLimits&) {
         for (auto& entry : entries) {
           if (entry.name == "norvessa") {
             entry.mode = 0777;
           }
         }
         auto shared = PackageEntry::folder("shared");
         shared.mode = 0777;
         entries.push_back(shared);
         entries.push_back(PackageEntry::file("shared/data.txt", "data", 0666));
         entries.push_back(PackageEntry::file("shared/tool", "#!/bin/sh\n", 0775));
       },
       "",
       false,
       false,
       true,
       {{".", 0755},
        {"norvessa", 0755},
        {"shared", 0755},
        {"shared/data.txt", 0644},
        {"shared/tool", 0755}}},
      {"folders the package implies, unpacked by a process of umask 0",
       add({PackageEntry::file("plugins/extra/lib.txt", "lib")}),
       "",
       false,
       true,
       false,
       {{"plugins", 0755}, {"plugins/extra", 0755}, {"plugins/extra/lib.txt", 0644}}},
      {"a group-writable folder listed after its files",
       add({PackageEntry::file("late/a.txt", "a"), folder_of_mode("late", 0775)}),
       "",
       false,
       false,
       false,
       {{"late", 0755}, {"late/a.txt", 0644}}},
      {"a download that drips past its deadline",
       [](std::vector<PackageEntry>&, UpdaterLimits& limits) {
         limits.download_deadline = std::chrono::milliseconds(300);
       },
       "the update package download took longer than 300 ms", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed f;
    auto entries = nrv::test::program_package("new-1.2.3");
    auto config = f.config();
    c.edit(entries, config.limits);
    const auto package = nrv::test::make_package(entries);
    f.feed.offer(
        "0.2.0", "1.2.3", package,
        nrv::test::minisign_sign(f.feed.key, package, UpdateFeed::trusted_comment("1.2.3")));
    if (c.drip) {
      // Fast enough for any floor on the rate, and seconds in all.
      f.feed.server.set_fallback(
          UpdateFeed::kPackagePath,
          Answer::text(200, package, "application/zstd").drip(1, std::chrono::milliseconds(20)));
    }
    const auto updater = Updater::build(config).value();
    const auto found = updater.check();
    ASSERT_TRUE(found.has_value() && found->has_value()) << (found ? "" : found.error());
    if (c.open_folder) {
      fs::permissions(f.prefix.folder, fs::perms::all);
    }
    const auto before = f.prefix.snapshot();
    const auto outside_before = outside_folder(f.prefix);
    const mode_t old_umask = c.open_umask ? ::umask(0) : 0;
    const auto installed = updater.download_and_install(**found);
    if (c.open_umask) {
      ::umask(old_umask);
    }
    if (c.error.empty()) {
      if (!installed.has_value()) {
        ADD_FAILURE() << installed.error();
        continue;
      }
      EXPECT_EQ(nrv::test::read_file(f.prefix.folder / "resources/current.txt"), "new-1.2.3");
      for (const auto& [name, mode] : c.modes) {
        EXPECT_EQ(mode_of(f.prefix.folder / name), mode) << name;
      }
    } else if (installed.has_value()) {
      ADD_FAILURE() << "installed";
    } else {
      EXPECT_EQ(installed.error(), c.error);
      EXPECT_EQ(f.prefix.snapshot(), before);
    }
    EXPECT_EQ(outside_folder(f.prefix), outside_before);
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(f.prefix.dir / "lib")) {
      beside.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(beside, std::vector<std::string>{"norvessa"});
    expect_folder_safe(f.prefix.folder);
    if (c.drip) {
      // The connection was let go, not left running.
      EXPECT_TRUE(f.feed.server.wait_for_abandoned(UpdateFeed::kPackagePath, 1));
    }
    EXPECT_EQ(f.run_installed(), c.error.empty() ? "new-1.2.3 --flag\n" : "old --flag\n");
  }
}

}  // namespace
}  // namespace nrv::framework
