/*
 * Copies the generated web files and script digests into the framework's asset record, and
 * registers each of the three built-in pages with an empty digest list.
 */
#include "config/builtin_files.hpp"

#include "config/builtin_embedded.hpp"

namespace nrv::app {

framework::EmbeddedAssets embedded_assets() {
  framework::EmbeddedAssets assets;
  for (const auto& blob : embedded::web_files()) {
    assets.files.push_back(framework::EmbeddedFile{blob.path, blob.bytes});
  }
  for (const auto digest : embedded::web_files_digests()) {
    assets.script_digests.emplace_back(digest);
  }
  for (const auto page : {"/voice.html", "/offline.html", "/index.html"}) {
    assets.page_digests[page] = {};
  }
  return assets;
}

}  // namespace nrv::app
