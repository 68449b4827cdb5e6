// The updater against a local https feed: its certificate made in the test and trusted through
// the updater's configuration, packages signed by a key made in the test, installed into an
// install prefix of the test's own.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "nrv/base/unique_fd.hpp"
#include "nrv/framework/plugins/updater.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/update_feed.hpp"

namespace nrv::framework {
namespace {

using nrv::test::Answer;
using nrv::test::PackageEntry;
using nrv::test::UpdateFeed;
namespace fs = std::filesystem;

// Upper bound on how long run_installed waits for the installed program to exit; 10,000 ms, so a
// program that hangs fails the test instead of stalling it.
constexpr std::chrono::milliseconds kProgramLimit{10'000};

// Pairs a fresh test feed with a fresh install prefix. Tests that loop over cases build one per
// case when each case must start from an untouched prefix; the check-only table shares one so that
// its requests add up.
struct Feed {
  UpdateFeed feed;
  nrv::test::InstallPrefix prefix;

  // Builds the configuration from the feed's single endpoint and key. Passing false leaves the
  // feed's certificate out of the trusted set, so the TLS handshake with the feed has nothing to
  // trust.
  UpdaterConfig config(bool trusted = true) const {
    UpdaterConfig out;
    out.settings.endpoints = {feed.endpoint()};
    out.settings.pubkey = feed.key.config_text();
    out.settings.require_signed_version = true;
    // The tests offer and answer under UpdateFeed::feed_path("0.2.0"), so this version has to stay
    // in step with them. Offers at or below 0.2.0 in precedence come back as no update.
    out.current_version = SemVer::parse("0.2.0").value();
    out.program = prefix.program;
    if (trusted) {
      out.trusted_certificates = feed.certificate.certificate_pem;
    }
    return out;
  }

  // Each call builds a new updater. A configuration that build refuses ends the test at value()
  // rather than yielding an updater.
  Updater updater(bool trusted = true) const { return Updater::build(config(trusted)).value(); }

  // Makes a package whose program records `label`, signs it with the feed's key under a trusted
  // comment naming `version`, and returns the signature text. The package bytes are handed back
  // through `package_out` for the caller to offer.
  std::string signed_package(const std::string& label, const std::string& version,
                             std::string* package_out = nullptr) {
    const auto package = nrv::test::make_package(nrv::test::program_package(label));
    if (package_out != nullptr) {
      *package_out = package;
    }
    // The version in the trusted comment must equal the offered one; the tampering cases show that
    // a mismatch is refused at install.
    return nrv::test::minisign_sign(feed.key, package, UpdateFeed::trusted_comment(version));
  }

  // Runs the program the link names, as the restart does, and reads what it recorded.
  std::string run_installed() {
    // The mark file lives in the prefix, and its path is the program's first argument. The program
    // writes its label followed by the remaining arguments, for example "new-1.2.3 --flag\n" after
    // an update or "old --flag\n" before one.
    const auto mark = prefix.dir / "ran.txt";
    nrv::test::Program program({.arguments = {prefix.link.string(), mark.string(), "--flag"}});
    // A timeout or a non-zero exit only records a failure; the mark is still read afterwards.
    const auto status = program.wait_status(kProgramLimit);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    // A program that never ran leaves no mark, which yields an empty string and so a plain
    // mismatch in the caller's comparison.
    return fs::exists(mark) ? nrv::test::read_file(mark) : std::string();
  }
};

// Each case sets what the feed answers for version 0.2.0, then one check runs and its result is
// reduced to a short text that is compared with `expected`.
TEST(UpdaterFeed, TheCheckAsksTheFilledEndpointAndReadsTheAnswer) {
  struct Case {
    std::string name;
    std::optional<Answer> answer;  // none: a well-formed offer of `offered`
    std::string offered;
    std::string expected;  // "none", "offer <version>" or "error"
  };
  // Only versions above 0.2.0 in precedence count as offers, so "0.2.0-rc.1", which ranks below
  // 0.2.0, gives none. A 204 gives none. Each malformed body, missing field, plain http url or bad
  // signature text is an error.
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
  // One feed serves every case, so the requests at the feed path accumulate across the loop, and
  // the count check after it depends on that.
  Feed f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case with a canned answer serves it as is; a case without one gets a real signed offer of
    // `offered`.
    if (c.answer) {
      f.feed.server.set_fallback(UpdateFeed::feed_path("0.2.0"), *c.answer);
    } else {
      f.feed.offer("0.2.0", c.offered, "package", f.signed_package("new", c.offered));
    }
    // The result carries three outcomes: a failed check, a check that found nothing, and a check
    // that found an offer.
    const auto found = f.updater().check();
    std::string got = "error";
    if (found) {
      // For example, the "newer" case yields an offer whose version is "1.2.3", so `got` becomes
      // "offer 1.2.3".
      got = *found ? "offer " + (**found).version : "none";
    }
    EXPECT_EQ(got, c.expected) << (found ? "" : found.error());
  }
  // One GET per check: 16 cases must produce exactly 16 requests. A retry, a second endpoint hit
  // or a skipped request changes the count.
  const auto asked = f.feed.server.requests(UpdateFeed::feed_path("0.2.0"));
  ASSERT_EQ(asked.size(), cases.size());
  EXPECT_EQ(asked[0].method, "GET");
}

// The same server gives the same answer to both updaters; the only difference between them is
// whether the feed's certificate is in the trusted set.
TEST(UpdaterFeed, AServerWhoseCertificateIsNotTrustedIsAFailedCheck) {
  Feed f;
  f.feed.server.set_fallback(UpdateFeed::feed_path("0.2.0"), Answer::empty(204));
  EXPECT_TRUE(f.updater(true).check().has_value());
  const auto untrusted = f.updater(false).check();
  ASSERT_FALSE(untrusted.has_value());
  // The error text must name the certificate, which ties this failure to TLS rather than to the
  // answer.
  EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();
}

TEST(UpdaterInstall, AValidPackageInstallsAndTheProgramStartsIntoTheNewVersion) {
  Feed f;
  std::string package;
  // The label "new-1.2.3" is what the new program records and what the package puts in
  // resources/current.txt.
  const auto signature = f.signed_package("new-1.2.3", "1.2.3", &package);
  f.feed.offer("0.2.0", "1.2.3", package, signature);
  const auto updater = f.updater();
  const auto found = updater.check();
  ASSERT_TRUE(found.has_value() && found->has_value()) << (found ? "" : found.error());

  // On success the install returns the path of the program, which must be the configured
  // prefix.program.
  const auto installed = updater.download_and_install(**found);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(*installed, f.prefix.program);
  EXPECT_EQ(nrv::test::read_file(f.prefix.folder / "resources/current.txt"), "new-1.2.3");
  EXPECT_EQ(f.run_installed(), "new-1.2.3 --flag\n");
  // Nothing is left beside the folder.
  std::vector<std::string> names;
  // Any staging folder or replaced folder left behind in lib would show up here as a second name.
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
  // Signs with the feed's own key, so only the bytes or the comment differ from a valid signature.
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
         // A freshly generated key has its own id, so the updater reports another key rather than
         // a bad signature.
         signature = nrv::test::minisign_sign(nrv::test::MinisignTestKey::generate(), package,
                                              UpdateFeed::trusted_comment("1.2.3"));
       },
       "the update was signed with another key"},
      {"signed for another version",
       [&](Feed& f, std::string& package, std::string& signature) {
         // Right key and right bytes, but the signed version 1.2.4 differs from the offered 1.2.3.
         signature = sign(f, package, UpdateFeed::trusted_comment("1.2.4"));
       },
       other_version_refusal("1.2.4", "1.2.3")},
      {"signed for no version",
       [&](Feed& f, std::string& package, std::string& signature) {
         // No version field at all; with require_signed_version set, this is refused.
         signature = sign(f, package, "timestamp:1700000000\tfile:norvessa.tar.zst");
       },
       unsigned_version_refusal()},
      {"trusted comment edited after signing",
       [&](Feed& f, std::string& package, std::string& signature) {
         // Signs for 1.2.2, then rewrites the comment text to 1.2.3. Both strings are 13
         // characters, so only the global signature over the comment can catch the change.
         signature = sign(f, package, UpdateFeed::trusted_comment("1.2.2"));
         const auto at = signature.find("version:1.2.2");
         signature.replace(at, 13, "version:1.2.3");
       },
       "the trusted comment of the update signature is not signed"},
  };
  // A fresh Feed per case, so every case starts from the same untouched prefix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed f;
    std::string package;
    std::string signature = f.signed_package("new-1.2.3", "1.2.3", &package);
    // The edit runs after signing and before offering, so it can alter the package bytes, the
    // signature or both.
    c.make(f, package, signature);
    f.feed.offer("0.2.0", "1.2.3", package, signature);
    // Taken before the updater is built; after the refusal the prefix must match it exactly, and
    // the old program must still be the one that runs.
    const auto before = f.prefix.snapshot();
    const auto updater = f.updater();
    // The offer itself is well formed, so the check succeeds and the refusal comes only from
    // download_and_install.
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
  // One byte below the real package size, so the download is refused for its size alone.
  config.limits.package_bytes = package.size() - 1;
  const auto small = Updater::build(config).value();
  const auto before = f.prefix.snapshot();
  const auto found = small.check();
  ASSERT_TRUE(found.has_value() && found->has_value());
  const auto refused = small.download_and_install(**found);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "the update package is larger than " + std::to_string(package.size() - 1) + " bytes");

  // The second half reuses the offer already found, but with default limits and a feed that now
  // answers 404 for the package.
  f.feed.server.set_fallback(UpdateFeed::kPackagePath, Answer::text(404, "gone"));
  const auto missing = f.updater().download_and_install(**found);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "the update package download answered 404");
  // Neither refusal may have touched the prefix.
  EXPECT_EQ(f.prefix.snapshot(), before);
}

// Every path of the prefix outside the program's folder, with its content or link target, and
// its mode.
std::string outside_folder(const nrv::test::InstallPrefix& prefix) {
  std::vector<std::string> rows;
  for (auto it = fs::recursive_directory_iterator(prefix.dir.path());
       it != fs::recursive_directory_iterator(); ++it) {
    // The program's folder is skipped and not descended into; everything else in the prefix must
    // stay byte for byte and mode for mode.
    if (it->path() == prefix.folder) {
      it.disable_recursion_pending();
      continue;
    }
    // lstat describes a link itself rather than its target.
    struct stat info {};
    ::lstat(it->path().c_str(), &info);
    // The mode is printed in octal with its file-type bits, for example "100644" for a plain file.
    std::string row = it->path().lexically_relative(prefix.dir.path()).string() +
                      fmt::format(" {:o}", info.st_mode);
    if (it->is_symlink()) {
      row += " -> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      row += " = " + nrv::test::read_file(it->path());
    }
    rows.push_back(row);
  }
  // Sorted because directory iteration order is unspecified.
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
  // Resolved once so that resolved links can be compared with it, even when the prefix itself lies
  // under a link.
  const auto top = fs::canonical(folder);
  struct stat own {};
  ASSERT_EQ(::lstat(folder.c_str(), &own), 0);
  // 022 are the group and other write bits.
  EXPECT_EQ(own.st_mode & 022, 0U) << "the folder itself";
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const auto name = fs::relative(entry.path(), folder).string();
    struct stat info {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0) << name;
    if (S_ISLNK(info.st_mode)) {
      // weakly_canonical follows every link in the path and tolerates a missing tail. A relative
      // path that is empty or starts with ".." lies outside the folder; for example, a link to
      // "deep/link/..", where deep/link points to "..", resolves to the folder's parent.
      const auto resolved = fs::weakly_canonical(entry.path());
      const auto inside = fs::relative(resolved, top);
      EXPECT_FALSE(inside.empty() || inside.begin()->string() == "..")
          << name << " resolves to " << resolved;
    } else {
      // Only non-links are checked for write bits, since a link's own mode does not restrict
      // anything on Linux.
      EXPECT_EQ(info.st_mode & 022, 0U) << name << " has mode " << std::oct << info.st_mode;
    }
  }
}

// Permission bits together with the setuid, setgid and sticky bits. A failed lstat records a
// failure and gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += text;
  }
  return out;
}

// "d/d/…/f", `folders` deep.
std::string deep_name(int folders) { return repeated("d/", folders) + "f"; }

// Packaging mistakes that the publisher's signature does not catch: each package is refused
// before anything is put in place, or installed made safe. Either way nothing outside the
// program's folder changes and the program that the link names still runs.
TEST(UpdaterInstall, PackagingMistakesAreRefusedOrInstalledMadeSafe) {
  using Edit = std::function<void(std::vector<PackageEntry>&, UpdaterLimits&)>;
  // `modes` lists expected permissions inside the installed folder, with "." for the folder
  // itself. They are checked only when the case expects an install.
  struct Case {
    std::string name;
    Edit edit;
    std::string error;  // empty: installed
    bool drip = false;  // the package comes a byte at a time
    bool open_umask = false;
    bool open_folder = false;  // the installed folder is writable by all before
    std::vector<std::pair<std::string, mode_t>> modes;  // of the installed files
  };
  // Appends fixed entries to the program's package, leaving the limits as they are.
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
  // 1 MiB, which is 1048576 bytes, the figure the refusal messages name.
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
         // A single 2 MiB file is over the 1 MiB limit by itself.
         limits.unpacked_bytes = kSmallBytes;
         entries.push_back(
             PackageEntry::file("resources/big.bin", std::string(2 * kSmallBytes, 0)));
       },
       "the update package unpacks to more than 1048576 bytes"},
      {"files together past the unpacked bytes",
       [](std::vector<PackageEntry>& entries, UpdaterLimits& limits) {
         // Three files of 524287 bytes each come to 1572861 bytes: each is under the limit alone,
         // but together they are over it.
         limits.unpacked_bytes = kSmallBytes;
         for (const auto* name : {"resources/a.bin", "resources/b.bin", "resources/c.bin"}) {
           entries.push_back(PackageEntry::file(name, std::string(kSmallBytes / 2 - 1, 0)));
         }
       },
       "the update package unpacks to more than 1048576 bytes"},
      {"entries past the limit",
       [](std::vector<PackageEntry>& entries, UpdaterLimits& limits) {
         // The program's package holds 4 entries, as the case below with a limit of entries.size()
         // + 4 reporting 8 shows, so adding 5 makes 9.
         limits.unpacked_entries = 8;
         for (int i = 0; i < 5; ++i) {
           entries.push_back(PackageEntry::file("resources/" + std::to_string(i), ""));
         }
       },
       "the update package holds more than 8 entries"},
      {"a folder and files that any user may write",
       [](std::vector<PackageEntry>& entries, UpdaterLimits&) {
         // The program entry, a new folder and its files are made writable by group or others.
         // With open_folder set as well, the expected modes show the install clearing every 022
         // bit: 0777 becomes 0755, 0666 becomes 0644 and 0775 becomes 0755.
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
      {"one name 2,000 folders deep", add({PackageEntry::file(deep_name(2'000), "f")}),
       "the update package holds " + repeated("d/", 80) + "… (a name longer than 1024 bytes)"},
      {"one name 20,000 folders deep", add({PackageEntry::file(deep_name(20'000), "f")}),
       "the update package holds " + repeated("d/", 80) + "… (a name longer than 1024 bytes)"},
      {"a short name past the depth",
       [](std::vector<PackageEntry>& entries, UpdaterLimits& limits) {
         // a/b/c/d/e has 5 components, one more than the depth of 4.
         limits.unpacked_depth = 4;
         entries.push_back(PackageEntry::file("a/b/c/d/e", "e"));
       },
       "the update package holds a/b/c/d/e (a name more than 4 deep)"},
      {"folders a name implies, past the entries",
       [](std::vector<PackageEntry>& entries, UpdaterLimits& limits) {
         // w/x/y/z/file is one entry but implies 4 folders, so 5 entries are added against room
         // for 4.
         limits.unpacked_entries = entries.size() + 4;
         entries.push_back(PackageEntry::file("w/x/y/z/file", "z"));
       },
       "the update package holds more than 8 entries"},
      {"a link past the name limit",
       [](std::vector<PackageEntry>& entries, UpdaterLimits& limits) {
         limits.unpacked_name_bytes = 24;
         // "./" repeated 12 times plus "x" is 25 bytes, one past the limit of 24.
         entries.push_back(PackageEntry::symlink("resources/far", repeated("./", 12) + "x"));
       },
       "the update package holds resources/far (a link longer than 24 bytes)"},
      {"a download that drips past its deadline",
       [](std::vector<PackageEntry>&, UpdaterLimits& limits) {
         // With `drip` set, the package arrives a byte every 20 ms, so the 300 ms deadline passes
         // after about 15 bytes.
         limits.download_deadline = std::chrono::milliseconds(300);
       },
       "the update package download took longer than 300 ms", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed f;
    auto entries = nrv::test::program_package("new-1.2.3");
    auto config = f.config();
    // The edit changes both the entries and the limits before the package is made and the updater
    // is built.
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
    // The folder is opened only after the check and before the snapshot, so the install has to
    // narrow a folder that is already writable by all.
    if (c.open_folder) {
      fs::permissions(f.prefix.folder, fs::perms::all);
    }
    const auto before = f.prefix.snapshot();
    const auto outside_before = outside_folder(f.prefix);
    // umask(0) returns the previous mask, which is put back right after the install so that later
    // cases and files see the usual mask.
    const mode_t old_umask = c.open_umask ? ::umask(0) : 0;
    const auto installed = updater.download_and_install(**found);
    if (c.open_umask) {
      ::umask(old_umask);
    }
    if (c.error.empty()) {
      // A failed install skips the remaining checks for this case instead of piling further
      // failures onto it.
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
      // Only refused cases must leave the prefix untouched; installed cases change the folder by
      // design.
      EXPECT_EQ(f.prefix.snapshot(), before);
    }
    // Whether the package is refused or installed, nothing outside the folder may change, nothing
    // may remain beside it, and the folder must pass the safety checks.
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
    // A refused case must leave the old program running; an installed one runs the new program.
    EXPECT_EQ(f.run_installed(), c.error.empty() ? "new-1.2.3 --flag\n" : "old --flag\n");
  }
}

// A folder `depth` folders deep with a file at the bottom, made a level at a time: deeper than
// any path may name.
void make_deep_folder(const fs::path& top, int depth) {
  fs::create_directory(top);
  // Each level is made and entered relative to an open descriptor, so no path naming the whole
  // depth is ever formed; 3,000 levels of "d/" exceed any length a path may have.
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  // The file at the bottom makes the removal work through files as well as folders.
  const int file = ::openat(fd, "part.bin", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_GE(file, 0);
  ::close(file);
  ::close(fd);
}

// Sorted so that the comparison does not depend on directory order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// symlink_status does not follow links, so a link counts as present even when its target is
// missing.
bool is_there(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

// Earlier installs killed on their way (one while it unpacked a package deeper than a path may
// name) left their folders beside the program's folder and in the temporary folder: the next
// install removes them, and only them. A folder of the same name that a link stands for, another
// user's, and one an install still holds are left as they are.
TEST(UpdaterInstall, FoldersThatEarlierInstallsLeftAreRemovedWhenTheNextStarts) {
  Feed f;
  nrv::test::TempDir temporary;
  // The test relies on the updater placing its temporary folders under TMPDIR, which here points
  // into the test's own folder.
  nrv::test::ScopedEnv temporary_env("TMPDIR", temporary.path().c_str());
  const auto lib = f.prefix.dir / "lib";
  // A leftover beside the program's folder, far deeper than a path can name; the next install must
  // still remove it.
  make_deep_folder(lib / ".norvessa-update-Ab12Cd", 3'000);
  make_deep_folder(temporary / "nrv-update-Ef34Gh", 2);
  nrv::test::write_file(temporary / "nrv-update-Ef34Gh" / "package.tar.zst", "partial");

  // Links with leftover-style names that point at a folder of the test's own. They must survive,
  // and so must the content of the folder they point to, so removal must not follow them.
  const auto mine = f.prefix.dir / "mine";
  fs::create_directories(mine / "inner");
  nrv::test::write_file(mine / "inner" / "keep.txt", "kept");
  fs::create_directory_symlink(mine, lib / ".norvessa-update-link");
  fs::create_directory_symlink(mine, temporary / "nrv-update-link");
  // A name without the updater's prefix, which must be left alone.
  fs::create_directories(temporary / "other-update-Ij56Kl");
  std::vector<std::string> lib_after = {".norvessa-update-link", "norvessa"};
  std::vector<std::string> temporary_after = {"nrv-update-held", "nrv-update-link",
                                              "other-update-Ij56Kl"};
  // Only root can hand a folder to another user id, so these cases exist only under root and
  // extend the expected lists.
  if (::geteuid() == 0) {
    for (const auto& folder : {lib / ".norvessa-update-other", temporary / "nrv-update-other"}) {
      fs::create_directories(folder / "inner");
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    lib_after = {".norvessa-update-link", ".norvessa-update-other", "norvessa"};
    // Inserted at index 2, which keeps the list sorted: held, link, other, then
    // other-update-Ij56Kl.
    temporary_after.insert(temporary_after.begin() + 2, "nrv-update-other");
  }
  // An install that runs now holds its folder.
  fs::create_directories(temporary / "nrv-update-held" / "inner");
  nrv::UniqueFd held(::open((temporary / "nrv-update-held").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(held);
  // An exclusive flock on the folder stands in for an install that is still running. `held` keeps
  // the lock until the test ends.
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  std::string package;
  const auto signature = f.signed_package("new-1.2.3", "1.2.3", &package);
  f.feed.offer("0.2.0", "1.2.3", package, signature);
  const auto updater = f.updater();
  const auto found = updater.check();
  ASSERT_TRUE(found.has_value() && found->has_value()) << (found ? "" : found.error());
  const auto installed = updater.download_and_install(**found);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(f.run_installed(), "new-1.2.3 --flag\n");

  // Only the link, the program's folder and, under root, the foreign folder remain, so both killed
  // installs' leftovers are gone, including the deep one.
  EXPECT_EQ(names_in(lib), lib_after);
  EXPECT_EQ(names_in(temporary.path()), temporary_after);
  EXPECT_TRUE(fs::is_symlink(lib / ".norvessa-update-link"));
  EXPECT_EQ(nrv::test::read_file(mine / "inner" / "keep.txt"), "kept");
  EXPECT_TRUE(is_there(temporary / "nrv-update-held" / "inner"));
  if (::geteuid() == 0) {
    EXPECT_TRUE(is_there(lib / ".norvessa-update-other" / "inner"));
    EXPECT_TRUE(is_there(temporary / "nrv-update-other" / "inner"));
  }
}

}  // namespace
}  // namespace nrv::framework
