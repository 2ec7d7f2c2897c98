// The agent setup commands through the dispatcher, in a temporary HOME.
#include <gtest/gtest.h>

#include "agents/cli_install.h"
#include "core/core_fixture.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;
using shell::Answer;
using shell::Json;

// Redirects TW_INSTALL_ROOT for one scope and puts the former state back on exit, where "was not
// set" is kept apart from "was set to something" by the empty optional.
struct InstallRoot {
  std::optional<std::string> old;
  explicit InstallRoot(const fs::path& root) {
    // The old value is copied into a string because the pointer from getenv may no longer hold it
    // once setenv replaces the variable.
    if (const char* r = ::getenv("TW_INSTALL_ROOT")) old = r;
    ::setenv("TW_INSTALL_ROOT", root.c_str(), 1);
  }
  ~InstallRoot() {
    if (old)
      ::setenv("TW_INSTALL_ROOT", old->c_str(), 1);
    else
      ::unsetenv("TW_INSTALL_ROOT");
  }
};

TEST(AgentsCommands, AllThirteenAreBound) {
  Core core;
  const std::vector<std::string> names{
      "agent_profiles", "agent_editor_status", "agent_editor_enable", "agent_editor_disable", "visual_status",
      "install_visual", "uninstall_visual",   "cli_status",          "install_cli",          "uninstall_cli",
      "default_app_status", "set_default_app", "revert_default_app"};
  for (auto name : core.dispatcher->unbound())
    for (const auto& n : names) EXPECT_NE(std::string(name), n);
}

// Runs each command group as a round trip on one Core, so the steps depend on their order: every
// status call reads what the call before it left in the temporary home.
TEST(AgentsCommands, AnswersInATemporaryHome) {
  Core core;
  const fs::path home = core.home.root();
  // Declared after core, so the variable is restored before the Core and its home go away.
  InstallRoot root(home / "root");
  // rfind with position 0 is a prefix test. It is an ASSERT so that the test stops before
  // install_cli could link into a folder outside the temporary home.
  ASSERT_EQ(cli_install::system_bin().string().rfind(home.string(), 0), 0u);

  auto profiles = core.call("agent_profiles");
  ASSERT_EQ(profiles.kind, Answer::Kind::Value);
  ASSERT_EQ(profiles.value.size(), 5u);
  EXPECT_EQ(profiles.value[4]["id"], "shell");

  EXPECT_EQ(core.call("visual_status").value.dump(), R"({"state":"not_configured","paths":[],"targets":["~/.zshrc"]})");
  EXPECT_EQ(core.call("install_visual").value.dump(), "null");
  EXPECT_EQ(core.call("visual_status").value.dump(),
            R"({"state":"configured","paths":["~/.zshrc"],"targets":["~/.zshrc"]})");
  EXPECT_EQ(core.call("uninstall_visual").value.dump(), R"(["~/.zshrc"])");

  // Only .codex is created, so the first entry, claude, still answers absent while the entry at
  // index 1 can go to configured and back.
  fs::create_directories(home / ".codex");
  auto states = core.call("agent_editor_status");
  ASSERT_EQ(states.kind, Answer::Kind::Value);
  EXPECT_EQ(states.value[0].dump(), R"({"id":"claude","state":"absent","reason":null,"path":"~/.claude/settings.json"})");
  auto enabled = core.call("agent_editor_enable");
  ASSERT_EQ(enabled.kind, Answer::Kind::Value) << enabled.value.dump();
  EXPECT_EQ(enabled.value[1]["state"], "configured");
  auto disabled = core.call("agent_editor_disable");
  ASSERT_EQ(disabled.kind, Answer::Kind::Value);
  EXPECT_EQ(disabled.value[1]["state"], "not_configured");

  // Kept from before the install so that its target can be compared with the path the install
  // really used.
  auto before = core.call("cli_status").value;
  EXPECT_EQ(before["installed"], false);
  EXPECT_EQ(before["paths"].dump(), "[]");
  auto installed = core.call("install_cli");
  ASSERT_EQ(installed.kind, Answer::Kind::Value) << installed.value.dump();
  EXPECT_EQ(installed.value["path"].get<std::string>().rfind(home.string(), 0), 0u);
  // The status named beforehand where the install would link.
  EXPECT_EQ(before["target"], installed.value["path"]);
  EXPECT_EQ(core.call("cli_status").value["installed"], true);
  auto removed = core.call("uninstall_cli");
  ASSERT_EQ(removed.kind, Answer::Kind::Value);
  EXPECT_EQ(removed.value["removed"].size(), 1u);

  // The headless core has no desktop table: nothing is the default and nothing can be set.
  EXPECT_EQ(core.call("default_app_status").value.dump(), R"({"is_default":false,"has_previous":false})");
  EXPECT_EQ(code_of(core.call("set_default_app")), "SET_DEFAULT_APP_FAILED");
  auto revert = core.call("revert_default_app");
  // A failed command carries its error code and parameters in the same value field, so the failure
  // is compared as JSON like any other answer.
  EXPECT_EQ(revert.value.dump(),
            R"({"code":"REVERT_DEFAULT_APP_FAILED","params":{"detail":"no previous default on record"}})");
}

}  // namespace
}  // namespace tarnwick
