// The page bridge extension is loaded from beside the program's real path once installed, and
// from the build tree otherwise.

#include <gtest/gtest.h>

#include <filesystem>

#include "gtk/web_extension_folder.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv::framework::gtk {
namespace {

namespace fs = std::filesystem;

TEST(WebExtensionFolder, BesideTheInstalledProgramElseTheBuildTree) {
  nrv::test::TempDir prefix;
  const fs::path program_dir = prefix / "lib" / "norvessa";
  fs::create_directories(program_dir);
  const fs::path build_tree = web_extension_folder(prefix / "nowhere" / "norvessa");
  EXPECT_EQ(build_tree.filename(), "web-extensions");
  EXPECT_NE(build_tree.parent_path(), prefix / "nowhere");

  // Installed: <prefix>/lib/norvessa/norvessa, its extension beside it.
  EXPECT_EQ(web_extension_folder(program_dir / "norvessa"), build_tree) << "no folder there yet";
  fs::create_directories(program_dir / "web-extensions");
  EXPECT_EQ(web_extension_folder(program_dir / "norvessa"), program_dir / "web-extensions");

  // The link in bin/ is never the path looked from: the program's real path is.
  EXPECT_EQ(web_extension_folder(prefix / "bin" / "norvessa"), build_tree);
}

}  // namespace
}  // namespace nrv::framework::gtk
