#pragma once

namespace nrv {

// The desktop system the computer-control component serves. The component keeps the branches of
// all three; this build serves linux.
enum class Platform { Darwin, Win32, Linux };

}  // namespace nrv
