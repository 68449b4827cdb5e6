// get_desktop_state's picture as the engine makes it: the helper writes the screen as a PNG,
// then the engine loads it and fits it to 1280 pixels as PNG. The application is long-running, so
// the picture library has started long before a step; one untimed step first starts it here too
// (its first use costs several times a step). Each step writes a file of its own, so nothing of
// the first is reused.
//
//     nrv_desktop_state_step <helper> <folder>   prints: shot <ms> fit <ms> total <ms>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "nrv/computer/picture.hpp"

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <helper> <folder>\n", argv[0]);
    return 2;
  }
  struct Step {
    double shot_ms = 0;
    double fit_ms = 0;
  };
  using Ms = std::chrono::duration<double, std::milli>;
  const auto step = [&](const std::string& name) -> std::optional<Step> {
    const std::filesystem::path shot = std::filesystem::path(argv[2]) / name;
    std::vector<std::string> texts{argv[1], "screenshot", "--screen", "0", shot.string()};
    std::vector<char*> args;
    for (auto& text : texts) {
      args.push_back(text.data());
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[1], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      return std::nullopt;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const auto shot_done = std::chrono::steady_clock::now();
    const auto picture = nrv::load_picture_fit_png(shot, 1280);
    const auto end = std::chrono::steady_clock::now();
    if (!picture) {
      std::fprintf(stderr, "%s\n", picture.error().c_str());
      return std::nullopt;
    }
    return Step{Ms(shot_done - start).count(), Ms(end - shot_done).count()};
  };
  if (!step("warm-up.png")) {
    return 1;
  }
  const auto timed = step("shot.png");
  if (!timed) {
    return 1;
  }
  std::printf("shot %.1f fit %.1f total %.1f\n", timed->shot_ms, timed->fit_ms,
              timed->shot_ms + timed->fit_ms);
  return 0;
}
