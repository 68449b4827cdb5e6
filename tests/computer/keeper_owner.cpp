// The owner of a child under a keeper, for the keeper's tests: starts the program given after the
// first argument under a keeper, writes the keeper's process id to the file the first argument
// names, then waits to be killed without ever letting go of the child.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "nrv/computer/process.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: keeper_owner <pid file> <program> [arguments...]\n");
    return 2;
  }
  nrv::SpawnOptions options;
  options.program = argv[2];
  options.args.assign(argv + 3, argv + argc);
  options.keeper = true;
  auto child = nrv::spawn_process(options);
  if (!child) {
    std::fprintf(stderr, "keeper_owner: %s\n", child.error().message.c_str());
    return 1;
  }
  // Written whole, then renamed: the test never reads half an id.
  const std::filesystem::path file = argv[1];
  const std::filesystem::path partial = file.string() + ".partial";
  std::ofstream(partial) << child->pid() << "\n";
  std::filesystem::rename(partial, file);
  for (;;) {
    pause();
  }
}
