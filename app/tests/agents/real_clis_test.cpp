// The agents' own programs (pinned in e2e/agent-clis, installed by the setup script), run offline
// with a throw-away HOME, as the profile list runs them: through a bash login whose profile puts
// them on the PATH.
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "agents/profile_list.h"

namespace tarnwick::agent_profiles {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kBin = fs::path(TW_TESTDATA).parent_path() / "e2e/agent-clis/node_modules/.bin";

struct RealHome {
  twtest::TempHome home;
  RealHome() { home.write(".bash_profile", "export PATH=\"" + kBin.string() + ":$PATH\"\n"); }
  ListEnv list_env() const {
    ListEnv e;
    e.shell = "/bin/bash";
    e.env = home.env();
    e.login_timeout = 20s;
    e.check_timeout = 30s;
    return e;
  }
  // Runs one of the agent's own commands in the throw-away HOME.
  bool run(const std::string& program, std::vector<std::string> args) const {
    auto env = home.env();
    for (auto& [k, v] : env)
      if (k == "PATH") v = kBin.string() + ":" + v;
    auto out = collect(Command{(kBin / program).string(), std::move(args), env}, 60s);
    return out && out->success;
  }
};

bool clis_present() { return fs::exists(kBin / "codex") && fs::exists(kBin / "claude"); }

TEST(RealAgentClis, CodexRegistrationStates) {
  if (!clis_present()) GTEST_SKIP() << "the agents' programs are not installed in " << kBin;
  RealHome h;
  auto entries = list_profiles(h.list_env());
  ASSERT_TRUE(entries[1].setup);
  EXPECT_TRUE(entries[1].installed);
  EXPECT_FALSE(entries[2].installed);  // gemini: not installed here
  EXPECT_EQ(entries[1].setup->to_json().dump(),
            R"({"state":"missing","commands":["codex mcp add twick -- twick mcp"],"undo":"codex mcp remove twick","via":"mcpServer"})");

  ASSERT_TRUE(h.run("codex", {"mcp", "add", "twick", "--", "twick", "mcp"}));
  EXPECT_EQ(list_profiles(h.list_env())[1].setup->state, "ready");

  h.home.write(".codex/config.toml", "[mcp_servers.twick]\ncommand = \"twick\"\nargs = [\"mcp\"]\nenabled = false\n");
  auto disabled = list_profiles(h.list_env())[1].setup;
  EXPECT_EQ(disabled->state, "disabled");
  EXPECT_TRUE(disabled->commands.empty());

  h.home.write(".codex/config.toml", "[mcp_servers.twick\ncommand = \n");
  EXPECT_EQ(list_profiles(h.list_env())[1].setup->state, "unknown");
}

TEST(RealAgentClis, ClaudeBuiltInsOnlyIsMissing) {
  if (!clis_present()) GTEST_SKIP() << "the agents' programs are not installed in " << kBin;
  RealHome h;
  auto entries = list_profiles(h.list_env());
  ASSERT_TRUE(entries[0].setup);
  EXPECT_TRUE(entries[0].installed);
  EXPECT_EQ(entries[0].setup->state, "missing");
  EXPECT_EQ(entries[0].setup->commands,
            (std::vector<std::string>{"claude plugin marketplace add fenwold/tarnwick",
                                      "claude plugin install tarnwick@tarnwick"}));
}

}  // namespace
}  // namespace tarnwick::agent_profiles
