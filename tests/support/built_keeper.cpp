// Linked into every test and bench program that starts processes under a keeper: they run the
// keeper program of this build (NRV_KEEPER_PROGRAM), as the application runs the one in its
// resources folder.

#include "nrv/computer/process.hpp"

namespace {

const bool keeper_program_set = [] {
  nrv::set_keeper_program(NRV_KEEPER_PROGRAM);
  return true;
}();

}  // namespace
