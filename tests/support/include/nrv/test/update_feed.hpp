#pragma once

// A local https update feed with packages signed by a key made in the test, and an install
// prefix in the installed layout (<prefix>/lib/norvessa/<program>, <prefix>/bin/norvessa a
// relative link to it) holding a stand-in program that records that it ran.

#include <filesystem>
#include <string>
#include <vector>

#include "nrv/test/fake_api_server.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/update_packages.hpp"

namespace nrv::test {

// A shell program that appends "<label> <arguments>" to the file named by its first argument.
std::string stand_in_program(const std::string& label);

struct InstallPrefix {
  TempDir dir;
  std::filesystem::path folder;   // <prefix>/lib/norvessa
  std::filesystem::path program;  // <prefix>/lib/norvessa/norvessa
  std::filesystem::path link;     // <prefix>/bin/norvessa

  InstallPrefix();
  // Every path under the prefix with its content or link target, one a line, sorted.
  std::string snapshot() const;
};

// Makes a folder one this process cannot write for the life of the guard: read-only for an
// ordinary user, immutable for root (whom modes do not stop). `applied` is false when neither
// could be done here.
class UnwritableFolder {
 public:
  explicit UnwritableFolder(std::filesystem::path folder);
  ~UnwritableFolder();
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;
  bool applied() const { return applied_; }

 private:
  std::filesystem::path folder_;
  bool applied_ = false;
  bool immutable_ = false;
};

// The files of a package in the installed layout: the stand-in program labelled `label`, a
// resource file and a link inside the folder.
std::vector<PackageEntry> program_package(const std::string& label);

struct UpdateFeed {
  static constexpr const char* kPackagePath = "/packages/norvessa.tar.zst";

  TestCertificate certificate = TestCertificate::make();
  FakeApiServer server{TlsIdentity{certificate.certificate_pem, certificate.key_pem}};
  MinisignTestKey key = MinisignTestKey::generate();

  // The endpoint template on this server.
  std::string endpoint() const;
  // The path a check for this version asks.
  static std::string feed_path(const std::string& current_version);
  // The trusted comment that names the version, in the updater's form.
  static std::string trusted_comment(const std::string& version);

  // The feed (for `current_version`) offers `version` with this package and signature text.
  void offer(const std::string& current_version, const std::string& version,
             const std::string& package, const std::string& signature);
};

}  // namespace nrv::test
