// The updater against a local https feed: its certificate made in the test and trusted through
// the updater's configuration, packages signed by a key made in the test, installed into an
// install prefix of the test's own.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "nrv/framework/plugins/updater.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/update_feed.hpp"

namespace nrv::framework {
namespace {

using nrv::test::Answer;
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

}  // namespace
}  // namespace nrv::framework
