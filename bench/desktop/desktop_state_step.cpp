// get_desktop_state's picture as the engine makes it: the helper writes the screen as a PNG,
// then the engine loads it and fits it to 1280 pixels as PNG.
//
//     nrv_desktop_state_step <helper> <folder>   prints: shot <ms> fit <ms> total <ms>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "nrv/computer/picture.hpp"

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <helper> <folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path shot = std::filesystem::path(argv[2]) / "shot.png";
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
  if (posix_spawn(&pid, argv[1], &actions, nullptr, args.data(), environ) != 0) {
    return 1;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  const auto shot_done = std::chrono::steady_clock::now();
  const auto picture = nrv::load_picture_fit_png(shot, 1280);
  const auto end = std::chrono::steady_clock::now();
  if (!picture) {
    std::fprintf(stderr, "%s\n", picture.error().c_str());
    return 1;
  }
  using Ms = std::chrono::duration<double, std::milli>;
  std::printf("shot %.1f fit %.1f total %.1f\n", Ms(shot_done - start).count(),
              Ms(end - shot_done).count(), Ms(end - start).count());
  return 0;
}
