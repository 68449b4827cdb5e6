#pragma once

// What the window backend and the page bridge extension say to each other, as WebKit user
// messages. Shared by both sides, which are built into different processes.

namespace nrv::framework::bridge {

// Web process to view: a page's call, as (text, calling frame's address, main frame?, calling
// document's identity).
inline constexpr const char* kCallMessage = "nrv-page-message";
inline constexpr const char* kCallFormat = "(ssbs)";

// View to web process: a script for one document, as (document's identity, script), run only
// while the main frame still shows that document. No reply.
inline constexpr const char* kScriptMessage = "nrv-page-script";
inline constexpr const char* kScriptFormat = "(ss)";

}  // namespace nrv::framework::bridge
