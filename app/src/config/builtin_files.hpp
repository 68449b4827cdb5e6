#pragma once

#include "nrv/framework/builtin_files.hpp"

namespace nrv::app {

// The seven built-in web files (EMBEDDED_ASSETS, in their stored order: mark.png, offline.js,
// voice.css, index.html, voice.js, voice.html, offline.html), with SCRIPT_DIGESTS (offline.js
// then voice.js) and PAGE_DIGESTS (no page holds an inline script).
framework::EmbeddedAssets embedded_assets();

}  // namespace nrv::app
