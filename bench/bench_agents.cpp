// The agent profile list against the agents' own programs (pinned in e2e/agent-clis), in a
// throw-away HOME whose bash login puts them on the PATH, measured against a shell script doing the
// least the list must: the same login shell asked for its PATH, then both listings in parallel.
// Alternating runs in the same process; prints the medians, their ratio and the time added.
// Target: list <= 1.1 x baseline + 50 ms.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agents/profile_list.h"

using namespace tarnwick;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const fs::path bin = fs::path(TW_TESTDATA).parent_path() / "e2e/agent-clis/node_modules/.bin";
  if (!fs::exists(bin / "codex") || !fs::exists(bin / "claude")) {
    std::fprintf(stderr, "the agents' programs are not installed in %s (run scripts/setup.sh)\n", bin.c_str());
    return 2;
  }
  std::string tmpl = (fs::temp_directory_path() / "tw-bench-agents-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path home = tmpl;
  std::ofstream(home / ".bash_profile") << "export PATH=\"" << bin.string() << ":$PATH\"\n";
  const std::string script =
      "p=$(/bin/bash -l -i -c 'printf \"__TWICK_LOGIN_PATH__%s\" \"$PATH\"' </dev/null 2>/dev/null); "
      "p=${p##*__TWICK_LOGIN_PATH__}; "
      "PATH=\"$p\" claude plugin list --json >/dev/null 2>&1 & "
      "PATH=\"$p\" codex mcp list --json >/dev/null 2>&1 & wait";
  terminal::EnvList env{{"HOME", home.string()},
                        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                        {"XDG_CONFIG_HOME", (home / ".config").string()},
                        {"LANG", "C.UTF-8"}};
  agent_profiles::ListEnv list_env;
  list_env.shell = "/bin/bash";
  list_env.env = env;
  list_env.login_timeout = std::chrono::seconds(30);
  list_env.check_timeout = std::chrono::seconds(30);

  std::vector<double> base, list;
  for (int i = 0; i <= runs; ++i) {
    auto t0 = Clock::now();
    auto out = agent_profiles::collect({"/bin/sh", {"-c", script}, env}, std::chrono::seconds(60));
    double b = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    t0 = Clock::now();
    auto entries = agent_profiles::list_profiles(list_env);
    double l = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!out || !entries[0].setup || !entries[1].setup || entries[1].setup->state != "missing") {
      std::fprintf(stderr, "run %d: a listing did not answer\n", i);
      return 1;
    }
    if (i == 0) continue;  // warm-up
    base.push_back(b);
    list.push_back(l);
  }
  const double mb = median(base), ml = median(list);
  std::printf("agent_profiles  baseline median %.1f ms   list median %.1f ms   ratio %.2f   added %.1f ms   target %s\n",
              mb, ml, ml / mb, ml - mb, ml <= 1.1 * mb + 50 ? "met" : "MISSED");
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
