/*
 * Times nrv::floor_check on one run_command call, for a script built to just under 20,000
 * characters from ten repeating shell lines and for an 80-character command. Both arms share
 * run_floor, which builds the call once outside the timed loop, checks it each iteration and
 * reports throughput in command bytes. A refusal ends the run with its text as the error, so a
 * refused input shows as an error instead of a time.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "nrv/computer/element_registry.hpp"
#include "nrv/computer/floor.hpp"

namespace {

// A long but ordinary build-and-deploy script, as the agent writes them: just under the
// 20,000-unit limit of run_command.
std::string realistic_script() {
  const char* lines[] = {
      "set -euo pipefail\n",
      "cd \"$HOME/projects/web-app\" && git fetch origin && git checkout -B main origin/main\n",
      "npm ci --no-audit --prefer-offline && npm run lint -- --max-warnings=0\n",
      "for f in src/components/*.tsx; do npx prettier --check \"$f\" || echo \"fix $f\"; done\n",
      "python3 -m venv .venv && . .venv/bin/activate && pip install -r requirements.txt\n",
      "docker build -t web-app:$(git rev-parse --short HEAD) --build-arg NODE_ENV=production .\n",
      "grep -rn \"TODO\" src/ | sort | uniq -c | sort -rn | head -20 > todo-report.txt\n",
      "find . -name '*.log' -mtime +7 -print0 | xargs -0 rm -f\n",
      "tar -czf dist-$(date +%Y%m%d).tar.gz dist/ && ls -lh dist-*.tar.gz\n",
      "curl -sS -o /dev/null -w '%{http_code}\\n' https://staging.example.com/health\n",
  };
  std::string script;
  // The loop has no condition, so the only exit is the return below. It is reached once the next
  // line in the cycle of ten would take the script past 20,000 characters.
  for (std::size_t i = 0;; ++i) {
    const std::string line = lines[i % std::size(lines)];
    if (script.size() + line.size() > 20'000) {
      return script;
    }
    script += line;
  }
}

void run_floor(benchmark::State& state, const std::string& command) {
  const nrv::ElementRegistry elements;
  const nrv::ToolCall call = nrv::RunCommandArgs{.command = command};
  for (auto _ : state) {
    auto refusal = nrv::floor_check(elements, call);
    if (refusal) {
      state.SkipWithError(refusal->c_str());
      break;
    }
    benchmark::DoNotOptimize(refusal);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * command.size()));
}

void BM_floor_check_long_script(benchmark::State& state) {
  // Static, so the script is built once and never inside the timed loop.
  static const std::string script = realistic_script();
  run_floor(state, script);
}
BENCHMARK(BM_floor_check_long_script)->Unit(benchmark::kMicrosecond);

// A typical command of 80 characters.
void BM_floor_check_typical_command(benchmark::State& state) {
  static const std::string command =
      "cd ~/projects/webapp && git pull --rebase && npm test -- --watch=false | tee log";
  run_floor(state, command);
}
BENCHMARK(BM_floor_check_typical_command)->Unit(benchmark::kMicrosecond);

}  // namespace
