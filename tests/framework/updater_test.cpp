// The updater's pieces that need no network: minisign signatures, version ranking, endpoints,
// and unpacking and swapping in a package on the real file system.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "core/plugins/update_install.hpp"
#include "nrv/framework/plugins/minisign.hpp"
#include "nrv/framework/plugins/updater.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/update_packages.hpp"

namespace nrv::framework {
namespace {

using nrv::test::MinisignTestKey;
using nrv::test::PackageEntry;
namespace fs = std::filesystem;

// A failed parse records a failure and returns a default key, so the test carries on and fails at
// its later checks too.
MinisignKey key_of(const MinisignTestKey& key) {
  auto parsed = parse_minisign_key(key.config_text());
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
  return parsed.value_or(MinisignKey{});
}

// Same pattern as key_of: a failure is recorded and a default signature is returned.
MinisignSignature signature_of(std::string_view text) {
  auto parsed = parse_minisign_signature(text);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
  return parsed.value_or(MinisignSignature{});
}

TEST(Minisign, TheConfiguredKeyHasTheFormOfAPublicKeyFile) {
  const auto key = MinisignTestKey::generate();
  // Every generated key must give configuration text of this exact length, and parsing it must
  // give back the key's own id and public key.
  EXPECT_EQ(key.config_text().size(), 152U);
  const auto parsed = key_of(key);
  EXPECT_EQ(parsed.key_id, key.key_id);
  EXPECT_EQ(parsed.public_key, key.public_key);
}

TEST(Minisign, KeysThatAreNotPublicKeysAreRefused) {
  const auto key = MinisignTestKey::generate();
  // A body of the right length with an "Ed" algorithm tag, reused below under a first line that is
  // not an untrusted comment.
  const std::string good_body = nrv::test::base64(std::string("Ed") + std::string(40, 'k'));
  // In order: empty, not base64, no key line, a key line that is too short, a wrong algorithm tag
  // at full length, a bad comment line, and valid text missing its first character.
  for (const std::string& text : {
           std::string(""),
           std::string("not base64!"),
           nrv::test::base64("untrusted comment: x\n"),
           nrv::test::base64("untrusted comment: x\n" + nrv::test::base64("Ed short") + "\n"),
           nrv::test::base64("untrusted comment: x\n" +
                             nrv::test::base64(std::string("XX") + std::string(40, 'k')) + "\n"),
           nrv::test::base64("no comment\n" + good_body + "\n"),
           key.config_text().substr(1),
       }) {
    EXPECT_FALSE(parse_minisign_key(text).has_value()) << text;
  }
}

TEST(Minisign, SignedBytesVerifyAndEveryTamperingIsRefused) {
  const auto key = MinisignTestKey::generate();
  const auto other = MinisignTestKey::generate();
  const std::string package = "the package bytes";
  const std::string comment = "timestamp:1700000000\tfile:package.tar.zst\tversion:1.2.3";
  // Both minisign modes are covered: prehashed signs a hash of the bytes, plain signs the bytes
  // themselves.
  for (const bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "plain");
    const auto text = nrv::test::minisign_sign(key, package, comment, {prehashed});
    const auto signature = signature_of(text);
    EXPECT_EQ(signature.prehashed, prehashed);
    EXPECT_EQ(signature.trusted_comment, comment);
    EXPECT_TRUE(verify_minisign_bytes(key_of(key), signature, package).has_value());

    std::string flipped = package;
    // Flips one bit of one byte, which is enough to fail verification.
    flipped[3] = static_cast<char>(flipped[3] ^ 1);
    EXPECT_EQ(verify_minisign_bytes(key_of(key), signature, flipped).error(),
              "the update package does not match its signature");

    // A key with another id gets the "another key" error rather than a mismatch.
    EXPECT_EQ(verify_minisign_bytes(key_of(other), signature, package).error(),
              "the update was signed with another key");

    // Another key that claims this key's id still fails on the signatures themselves.
    auto impostor = other;
    // The impostor's id matches, so the id check passes and only the signature check itself can
    // refuse.
    impostor.key_id = key.key_id;
    const auto forged =
        signature_of(nrv::test::minisign_sign(impostor, package, comment, {prehashed}));
    EXPECT_FALSE(verify_minisign_bytes(key_of(key), forged, package).has_value());

    auto edited = signature;
    // The trusted comment is covered by the global signature, so editing it fails even though the
    // package signature is still valid.
    edited.trusted_comment = "timestamp:1700000000\tfile:package.tar.zst\tversion:9.9.9";
    EXPECT_EQ(verify_minisign_bytes(key_of(key), edited, package).error(),
              "the trusted comment of the update signature is not signed");
  }
}

TEST(Minisign, AFileVerifiesAsItsBytesDo) {
  nrv::test::TempDir dir;
  const auto key = MinisignTestKey::generate();
  // 200,000 bytes are compared in both modes, so file verification has to agree with byte
  // verification on a sizeable input.
  const std::string package(200'000, 'p');
  nrv::test::write_file(dir / "package", package);
  for (const bool prehashed : {true, false}) {
    const auto signature = signature_of(nrv::test::minisign_sign(key, package, "c", {prehashed}));
    EXPECT_TRUE(verify_minisign_file(key_of(key), signature, dir / "package").has_value());
    // One extra byte appended is enough to fail.
    nrv::test::write_file(dir / "changed", package + "x");
    EXPECT_FALSE(verify_minisign_file(key_of(key), signature, dir / "changed").has_value());
  }
}

TEST(Minisign, MalformedSignaturesAreRefused) {
  const auto key = MinisignTestKey::generate();
  const auto good = nrv::test::minisign_sign(key, "bytes", "version:1.0.0");
  std::vector<std::string> lines;
  // Splits the signature into its four lines: the untrusted comment, the signature, the trusted
  // comment and the global signature.
  for (std::size_t start = 0; start < good.size();) {
    const auto end = good.find('\n', start);
    lines.push_back(good.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 4U);
  const auto join = [](std::vector<std::string> parts) {
    std::string out;
    for (const auto& part : parts) {
      out += part + "\n";
    }
    return out;
  };
  // Each text breaks exactly one part: it is empty, the global signature line is dropped, the
  // first line is not an untrusted comment, the signature is not base64, the algorithm tag is
  // wrong at full length, the trusted-comment prefix is wrong, or the global signature is too
  // short.
  for (const auto& text : {
           std::string(""),
           join({lines[0], lines[1], lines[2]}),
           join({"comment", lines[1], lines[2], lines[3]}),
           join({lines[0], "!!", lines[2], lines[3]}),
           join({lines[0], nrv::test::base64("XY" + std::string(72, 's')), lines[2], lines[3]}),
           join({lines[0], lines[1], "comment: x", lines[3]}),
           join({lines[0], lines[1], lines[2], nrv::test::base64("short")}),
       }) {
    EXPECT_FALSE(parse_minisign_signature(text).has_value()) << text;
  }
}

TEST(Minisign, TheSignedVersionIsTheTrustedCommentsVersionField) {
  // The version field must be tab-separated, non-empty and given only once; a space-separated
  // field or a second version field gives none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"timestamp:1\tfile:p.tar.zst\tversion:1.2.3", "1.2.3"},
      {"version:1.2.3", "1.2.3"},
      {"version:1.2.3-beta.1\ttimestamp:1", "1.2.3-beta.1"},
      {"timestamp:1\tfile:p.tar.zst", std::nullopt},
      {"timestamp:1 version:1.2.3", std::nullopt},
      {"version:", std::nullopt},
      {"version:1.2.3\tversion:1.2.4", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [comment, version] : cases) {
    EXPECT_EQ(signed_version(comment), version) << comment;
  }
}

TEST(SemVer, PrecedenceFollowsSemanticVersioning) {
  // Each is ranked below the next.
  const std::vector<std::string> ascending = {"0.2.0",       "0.2.1",         "0.10.0",
                                              "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                              "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                              "1.0.0-rc.1",  "1.0.0",         "1.2.3",
                                              "2.0.0"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    const auto a = SemVer::parse(ascending[i]).value();
    const auto b = SemVer::parse(ascending[i + 1]).value();
    EXPECT_LT(semver_precedence(a, b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(semver_precedence(b, a), 0) << ascending[i + 1] << " > " << ascending[i];
    EXPECT_EQ(semver_precedence(a, a), 0) << ascending[i];
  }
  // Build metadata does not affect precedence.
  EXPECT_EQ(
      semver_precedence(SemVer::parse("1.0.0+build.1").value(), SemVer::parse("1.0.0").value()), 0);
}

TEST(UpdaterEndpoints, PlaceholdersAreFilledAndOnlyHttpsIsAccepted) {
  const auto version = SemVer::parse("0.2.0").value();
  // {{target}} becomes "linux", {{arch}} becomes UpdaterPlugin::arch() and {{current_version}}
  // becomes "0.2.0".
  const auto urls = fill_endpoints(
      {"https://app.example.com/desktop/updates/{{target}}/{{arch}}/{{current_version}}"}, version);
  ASSERT_TRUE(urls.has_value());
  EXPECT_EQ(urls->front(), "https://app.example.com/desktop/updates/linux/" +
                               std::string(UpdaterPlugin::arch()) + "/0.2.0");
  EXPECT_FALSE(fill_endpoints({"http://app.example.com/u"}, version).has_value());

  const auto key = MinisignTestKey::generate();
  UpdaterConfig config;
  config.current_version = version;
  config.settings.endpoints = {"http://app.example.com/u"};
  config.settings.pubkey = key.config_text();
  // The endpoint is refused while the key is still valid, so the error comes from the endpoint
  // alone; the key is then tested with a valid endpoint.
  EXPECT_EQ(Updater::build(config).error(),
            "The update endpoint http://app.example.com/u does not use https");
  config.settings.endpoints = {"https://app.example.com/u"};
  config.settings.pubkey = "   ";
  EXPECT_EQ(Updater::build(config).error(), "the update key is not a minisign public key");
  config.settings.pubkey = key.config_text();
  EXPECT_TRUE(Updater::build(config).has_value());
}

// ---- unpacking and installing ----

const detail::UnpackLimits kLimits{.bytes = kUpdateUnpackedBytesLimit,
                                   .entries = kUpdateUnpackedEntriesLimit,
                                   .name_bytes = kUpdateNameBytesLimit,
                                   .depth = kUpdateDepthLimit};

// A prefix holding lib/norvessa with an old program and an old resource, plus a link beside the
// folder that every install must leave alone.
struct InstallTree {
  nrv::test::TempDir dir;
  fs::path folder = dir / "lib/norvessa";
  fs::path program = folder / "norvessa";

  InstallTree() {
    fs::create_directories(folder / "resources");
    nrv::test::write_file(program, "#!/bin/sh\necho old\n");
    fs::permissions(program, fs::perms(0755));
    nrv::test::write_file(folder / "resources/old.txt", "old resource");
    fs::create_directory_symlink("../norvessa", dir / "lib/link-keep");
  }

  fs::path package(const std::string& bytes) {
    // The package is written outside lib, so it never appears in the snapshot.
    const auto path = dir / "package.tar.zst";
    nrv::test::write_file(path, bytes);
    return path;
  }

  // Every path under lib/ with its content, for "nothing changed".
  std::string snapshot() const {
    std::string out;
    std::vector<std::string> rows;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "lib")) {
      std::string row = fs::relative(entry.path(), dir.path()).string();
      if (entry.is_symlink()) {
        row += " -> " + fs::read_symlink(entry.path()).string();
      } else if (entry.is_regular_file()) {
        row += " = " + nrv::test::read_file(entry.path());
      }
      rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    for (const auto& row : rows) {
      out += row + "\n";
    }
    return out;
  }
};

// A valid package that also carries a link climbing to the program but staying inside the folder,
// and a hard link to a file in it.
std::vector<PackageEntry> good_entries() {
  PackageEntry hardlink;
  hardlink.kind = PackageEntry::Kind::Hardlink;
  hardlink.name = "resources/same.txt";
  hardlink.target = "resources/new.txt";
  return {PackageEntry::folder("resources"),
          PackageEntry::file("norvessa", "#!/bin/sh\necho new\n", 0755),
          PackageEntry::file("resources/new.txt", "new resource"),
          PackageEntry::symlink("resources/again.txt", "new.txt"),
          PackageEntry::symlink("resources/up.txt", "../norvessa"),
          hardlink};
}

TEST(UpdateInstall, AValidPackageTakesThePlaceOfTheFolder) {
  InstallTree tree;
  const auto package = tree.package(nrv::test::make_package(good_entries()));
  // Takes the package's path, the program's path and the limits; the folder holding the program is
  // what gets replaced.
  const auto installed = detail::install_package(package, tree.program, kLimits);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(nrv::test::read_file(tree.program), "#!/bin/sh\necho new\n");
  EXPECT_EQ(fs::status(tree.program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(nrv::test::read_file(tree.folder / "resources/again.txt"), "new resource");
  EXPECT_EQ(nrv::test::read_file(tree.folder / "resources/same.txt"), "new resource");
  // The old resource is gone, so the folder is replaced as a whole rather than merged with the new
  // content.
  EXPECT_FALSE(fs::exists(tree.folder / "resources/old.txt"));
  // Only the folder itself remains: the replaced one is gone.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tree.dir / "lib")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"link-keep", "norvessa"}));
}

TEST(UpdateInstall, UnsafeOrWrongPackagesAreRefusedAndChangeNothing) {
  const auto with = [](PackageEntry extra) {
    auto entries = good_entries();
    entries.push_back(std::move(extra));
    return nrv::test::make_package(entries);
  };
  PackageEntry fifo;
  fifo.kind = PackageEntry::Kind::Fifo;
  fifo.name = "resources/pipe";
  PackageEntry device;
  device.kind = PackageEntry::Kind::CharDevice;
  device.name = "resources/null";
  PackageEntry hardlink;
  hardlink.kind = PackageEntry::Kind::Hardlink;
  hardlink.name = "resources/passwd";
  // A hard link whose target climbs out of the folder.
  hardlink.target = "../../etc/passwd";
  PackageEntry hardlink_to_link;
  hardlink_to_link.kind = PackageEntry::Kind::Hardlink;
  hardlink_to_link.name = "up";
  // The hard link targets a link that climbs two folders up.
  hardlink_to_link.target = "resources/deep/top";
  PackageEntry hardlink_to_folder;
  hardlink_to_folder.kind = PackageEntry::Kind::Hardlink;
  hardlink_to_folder.name = "resources/folder";
  hardlink_to_folder.target = "resources";
  const auto with_all = [](std::vector<PackageEntry> extra) {
    auto entries = good_entries();
    entries.insert(entries.end(), extra.begin(), extra.end());
    return nrv::test::make_package(entries);
  };
  const std::string outside = "a name outside its folder";
  const std::string leaves = "a link that leaves its folder";
  const std::string no_program = "holds no program norvessa";
  const std::string unreadable = "cannot read the update package";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"absolute name", with(PackageEntry::file("/tmp/nrv-escape", "x")), outside},
      {"climbing name", with(PackageEntry::file("resources/../../escape", "x")), outside},
      {"absolute link", with(PackageEntry::symlink("resources/etc", "/etc")), leaves},
      {"link that climbs out", with(PackageEntry::symlink("resources/out", "../../lib")), leaves},
      {"hard link that climbs out", with(hardlink), leaves},
      {"link chain that climbs out",
       with_all({PackageEntry::symlink("resources/link", ".."),
                 PackageEntry::symlink("s", "resources/link/..")}),
       "holds s (a link that leaves its folder)"},
      {"link that climbs out through a link unpacked after it",
       with_all({PackageEntry::symlink("a", "b/.."), PackageEntry::symlink("b", "resources/..")}),
       "holds a (a link that leaves its folder)"},
      {"link that climbs out through a link to a link",
       with_all({PackageEntry::symlink("one", "resources"), PackageEntry::symlink("two", "one/.."),
                 PackageEntry::symlink("resources/three", "../two/..")}),
       "holds resources/three (a link that leaves its folder)"},
      {"loop of links",
       with_all({PackageEntry::symlink("a", "b"), PackageEntry::symlink("b", "resources/../a")}),
       "a loop of links"},
      {"hard link to a link of another folder",
       with_all({PackageEntry::folder("resources/deep"),
                 PackageEntry::symlink("resources/deep/top", "../.."), hardlink_to_link}),
       "holds up (a hard link to something other than a file)"},
      {"hard link to a folder", with(hardlink_to_folder),
       "holds resources/folder (a hard link to something other than a file)"},
      {"file through a link",
       with_all({PackageEntry::symlink("resources/here", "."),
                 PackageEntry::file("resources/here/x", "x")}),
       "holds resources/here/x (a name inside a link or a file)"},
      {"file inside a file", with(PackageEntry::file("resources/new.txt/x", "x")),
       "holds resources/new.txt/x (a name inside a link or a file)"},
      {"name given twice", with(PackageEntry::symlink("resources/new.txt", "again.txt")),
       "holds resources/new.txt (a name given twice)"},
      {"fifo", with(fifo), "a special file"},
      {"device", with(device), "a special file"},
      {"no program", nrv::test::make_package({PackageEntry::file("other", "x", 0755)}), no_program},
      {"program not executable", nrv::test::make_package({PackageEntry::file("norvessa", "x")}),
       no_program},
      {"program is a folder", nrv::test::make_package({PackageEntry::folder("norvessa")}),
       no_program},
      {"gzip instead of zstd",
       nrv::test::make_package(good_entries(), nrv::test::PackageCompression::Gzip), unreadable},
      {"not an archive", std::string(1000, 'z'), unreadable},
      {"empty", nrv::test::make_package({}), "the update package is empty"},
  };
  for (const auto& [name, bytes, why] : cases) {
    SCOPED_TRACE(name);
    InstallTree tree;
    const auto before = tree.snapshot();
    const auto installed = detail::install_package(tree.package(bytes), tree.program, kLimits);
    if (installed.has_value()) {
      ADD_FAILURE() << "installed";
      continue;
    }
    // Matched as a substring, since the full message also names the offending entry.
    EXPECT_NE(installed.error().find(why), std::string::npos) << installed.error();
    EXPECT_EQ(tree.snapshot(), before);
    // An absolute entry name must never have been written out where it points.
    EXPECT_FALSE(fs::exists("/tmp/nrv-escape"));
  }
}

}  // namespace
}  // namespace nrv::framework
