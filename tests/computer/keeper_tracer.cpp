// A program that turns on the keeper of the command that started it: it attaches to the process
// given as a tracer and stops it, appends its own process id to the file given once it has tried,
// then waits to be killed (a tracer that ends lets its tracee go).

#include <signal.h>
#include <sys/ptrace.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: keeper_tracer <pid> <pid file>\n");
    return 2;
  }
  const pid_t target = static_cast<pid_t>(std::atol(argv[1]));
  if (ptrace(PTRACE_SEIZE, target, nullptr, nullptr) == 0) {
    ptrace(PTRACE_INTERRUPT, target, nullptr, nullptr);
  }
  if (std::FILE* file = std::fopen(argv[2], "a")) {
    std::fprintf(file, "%d\n", static_cast<int>(getpid()));
    std::fclose(file);
  }
  for (;;) {
    pause();
  }
}
