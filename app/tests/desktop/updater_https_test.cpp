// The platform updater against a local HTTPS server: manifests, downloads under the stall
// watchdog (with a scaled policy), minisign checks with keys made for the run, and installs into a
// self-updating prefix; then whole attempts over the two sources, and two attempts at once.
// After every refusal `current` and the installed version are as they were and nothing is staged.

#include <gtest/gtest.h>

#include <future>

#include "core/app.h"
#include "core/settings.h"
#include "desktop/update_fixture.h"
#include "desktop/update_sources.h"
#include "eventually.h"
#include "platform/updater.h"
#include "shell/headless/headless_shell.h"

namespace tarnwick::update_test {
namespace {

using namespace update_sources;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Every limit of the watchdog in seconds instead of tens of seconds.
StallPolicy scaled() {
  StallPolicy p;
  p.min_rate = 20000;
  p.updater_timeout = seconds(2);
  p.connect_timeout = seconds(2);
  p.first_byte_timeout = seconds(1);
  p.idle_timeout = seconds(1);
  p.rate_window = seconds(1);
  p.cap_with_fallback = seconds(60);
  p.cap_last_source = seconds(60);
  p.probe_timeout = seconds(2);
  return p;
}

class UpdaterHttps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(make_temp_dir("tw-upd-"));
    server_ = new Server(*dir_ / "srv");
    keys_ = new std::vector<Key>{make_key(*dir_, "trusted"), make_key(*dir_, "other")};
  }
  static void TearDownTestSuite() {
    delete server_;
    delete keys_;
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }

  static Server& server() { return *server_; }
  static const Key& trusted() { return (*keys_)[0]; }
  static const Key& other() { return (*keys_)[1]; }

  std::unique_ptr<UpdaterOps> updater(const fs::path& prefix) const {
    return platform::make_updater(platform::UpdaterOptions{prefix, trusted().config_value(), server().ca()});
  }

  // A signed payload under the server's root; `name` is its file name there.
  struct Payload {
    std::string name;
    std::uint64_t size;
    std::string minisig;
  };
  Payload payload(const std::string& name, const std::vector<Entry>& entries, const std::string& comment,
                  const Key& key, bool legacy = false) const {
    const fs::path file = server().root() / name;
    write_archive(file, entries);
    return {name, fs::file_size(file), sign(key, file, comment, legacy)};
  }
  static Json manifest(const std::string& version, const Payload& p, int source = 0) {
    return Json{{"version", version},
                {"linux-x86_64",
                 {{"url", server().url(source, "/" + p.name)}, {"size", p.size}, {"minisig", p.minisig}}}};
  }

  static inline fs::path* dir_ = nullptr;
  static inline Server* server_ = nullptr;
  static inline std::vector<Key>* keys_ = nullptr;
  int serial_ = 0;
};

std::string comment_for(const std::string& v) { return "tarnwick " + v + " linux-x86_64"; }

// What a case expects: the result's kind and a part of its text.
struct Want {
  std::size_t kind;  // index in SourceResult
  std::string text;
};
constexpr std::size_t kNoUpdate = 0, kManifestFailed = 1, kDownloadFailed = 2, kInstalled = 3, kInstallFailed = 4;

std::string message_of(const SourceResult& r) {
  if (auto* m = std::get_if<ManifestFailed>(&r)) return m->message;
  if (auto* d = std::get_if<DownloadFailed>(&r)) return d->message;
  if (auto* f = std::get_if<InstallFailed>(&r)) return f->message;
  if (auto* i = std::get_if<Installed>(&r)) return i->version;
  return "no update";
}

// One source's case: the running version, the offered one, the archive and its signature, then an
// edit of the manifest and of the payload's route before the server sees them.
struct Case {
  std::string name;
  std::string current = "1.0.0";
  std::string version = "1.1.0";
  std::vector<Entry> entries = {};  // empty: a good archive of `version`
  std::string comment = "";         // empty: the one naming `version`
  bool other_key = false;
  bool legacy = false;
  std::function<void(Json& manifest, Json& route, StallPolicy& policy)> edit = nullptr;
  bool has_fallback = true;
  Want want = {kInstalled, ""};
};

TEST_F(UpdaterHttps, OneSourceCases) {
  const auto with = [](std::vector<Entry> extra, bool drop_twick = false) {
    auto e = good_entries("1.1.0");
    if (drop_twick) e.erase(e.begin() + 2);
    for (auto& x : extra) e.push_back(std::move(x));
    return e;
  };
  // A second archive signed with the trusted key, for a signature of other bytes.
  const Payload decoy = payload("decoy.tar.gz", good_entries("9.9.9"), comment_for("1.1.0"), trusted());
  const std::string http_url = "http://127.0.0.1:" + std::to_string(server().port(0)) + "/p";
  const std::string redirect_ok = server().url(1, "/moved.tar.gz");

  const std::vector<Case> cases = {
      {.name = "good update", .want = {kInstalled, "1.1.0"}},
      {.name = "numerically newer, string-wise older", .current = "1.9.0", .version = "1.10.0",
       .want = {kInstalled, "1.10.0"}},
      {.name = "equal version", .current = "1.1.0", .want = {kNoUpdate, ""}},
      {.name = "older version", .current = "1.2.0", .want = {kNoUpdate, ""}},
      {.name = "string-wise newer, numerically older", .current = "1.10.0", .version = "1.9.0",
       .want = {kNoUpdate, ""}},
      {.name = "pre-release of the running version", .current = "1.1.0", .version = "1.1.0-rc.1",
       .want = {kNoUpdate, ""}},
      // Manifests.
      {.name = "manifest missing", .edit = [](Json& m, Json&, StallPolicy&) { m = nullptr; },
       .want = {kManifestFailed, "HTTP 404"}},
      {.name = "manifest not JSON", .edit = [](Json& m, Json&, StallPolicy&) { m = "{not json"; },
       .want = {kManifestFailed, "manifest is not JSON"}},
      {.name = "manifest too large",
       .edit = [](Json& m, Json&, StallPolicy&) { m["padding"] = std::string(70000, 'x'); },
       .want = {kManifestFailed, "manifest is larger than 65536 bytes"}},
      {.name = "manifest with an http payload",
       .edit = [&](Json& m, Json&, StallPolicy&) { m["linux-x86_64"]["url"] = http_url; },
       .want = {kManifestFailed, "is not https"}},
      {.name = "manifest with a negative size",
       .edit = [](Json& m, Json&, StallPolicy&) { m["linux-x86_64"]["size"] = -5; },
       .want = {kManifestFailed, "negative"}},
      {.name = "malformed version", .version = "v1.2", .want = {kManifestFailed, "malformed"}},
      // Signatures.
      {.name = "signed by another key", .other_key = true, .want = {kDownloadFailed, "another key"}},
      {.name = "signature of other bytes",
       .edit = [&](Json& m, Json&, StallPolicy&) { m["linux-x86_64"]["minisig"] = decoy.minisig; },
       .want = {kDownloadFailed, "does not match the payload"}},
      {.name = "trusted comment naming another version", .comment = comment_for("1.0.5"),
       .want = {kDownloadFailed, "tarnwick 1.0.5 linux-x86_64"}},
      {.name = "legacy signature, not pre-hashed", .legacy = true, .want = {kDownloadFailed, "pre-hashed"}},
      {.name = "malformed signature",
       .edit = [](Json& m, Json&, StallPolicy&) { m["linux-x86_64"]["minisig"] = "untrusted comment: x\nnope\n"; },
       .want = {kDownloadFailed, "malformed"}},
      // Transfers.
      {.name = "truncated body", .edit = [](Json&, Json& r, StallPolicy&) { r["truncate"] = 200; },
       .want = {kDownloadFailed, "bytes remaining"}},
      {.name = "more than the announced size",
       .edit = [](Json& m, Json&, StallPolicy&) { m["linux-x86_64"]["size"] = m["linux-x86_64"]["size"].get<int>() - 10; },
       .want = {kDownloadFailed, "larger than its announced size"}},
      {.name = "payload answers 500", .edit = [](Json&, Json& r, StallPolicy&) { r["status"] = 500; },
       .want = {kDownloadFailed, "HTTP 500"}},
      {.name = "redirect to http", .edit = [&](Json&, Json& r, StallPolicy&) { r = {{"location", http_url}}; },
       .want = {kDownloadFailed, "Protocol \"http\""}},
      {.name = "redirect to https is followed",
       .edit = [&](Json&, Json& r, StallPolicy&) { r = Json{{"location", redirect_ok}, {"moved_file", r["file"]}}; },
       .want = {kInstalled, "1.1.0"}},
      // The watchdog, with the scaled policy.
      {.name = "no first byte", .edit = [](Json&, Json& r, StallPolicy&) { r["no_body"] = true; },
       .want = {kDownloadFailed, "no first byte within 1 s"}},
      {.name = "bytes then silence", .edit = [](Json&, Json& r, StallPolicy&) { r["first_bytes"] = 100; },
       .has_fallback = false, .want = {kDownloadFailed, "no bytes for 1 s"}},
      {.name = "trickle on the first source", .entries = good_entries("1.1.0", 12000),
       .edit = [](Json&, Json& r, StallPolicy&) { r["rate"] = 4000; },
       .want = {kDownloadFailed, "below 20 KB/s over 1 s"}},
      {.name = "trickle on the last source is kept", .entries = good_entries("1.1.0", 12000),
       .edit = [](Json&, Json& r, StallPolicy&) { r["rate"] = 4000; }, .has_fallback = false,
       .want = {kInstalled, "1.1.0"}},
      {.name = "moving payload outlasts the manifest time-out", .entries = good_entries("1.1.0", 180000),
       .edit = [](Json&, Json& r, StallPolicy&) { r["rate"] = 60000; }, .want = {kInstalled, "1.1.0"}},
      {.name = "over the cap", .entries = good_entries("1.1.0", 60000),
       .edit = [](Json&, Json& r, StallPolicy& p) {
         r["rate"] = 30000;
         p.cap_with_fallback = seconds(1);
       },
       .want = {kDownloadFailed, "over the download time cap"}},
      // Archives.
      {.name = "a .. part", .entries = with({{"../x", AE_IFREG, 0644, "x", ""}}), .want = {kInstallFailed, "\"..\" part"}},
      {.name = "a .. inside", .entries = with({{"bin/../../x", AE_IFREG, 0644, "x", ""}}),
       .want = {kInstallFailed, "\"..\" part"}},
      {.name = "an absolute path", .entries = with({{"/etc/x", AE_IFREG, 0644, "x", ""}}),
       .want = {kInstallFailed, "absolute path"}},
      {.name = "a symbolic link", .entries = with({{"bin/l", AE_IFLNK, 0777, "", "/etc/passwd"}}),
       .want = {kInstallFailed, "is a link"}},
      {.name = "a hard link", .entries = with({{"bin/h", 0, 0755, "", "bin/twick"}}), .want = {kInstallFailed, "is a link"}},
      {.name = "a device", .entries = with({{"dev", AE_IFCHR, 0644, "", ""}}),
       .want = {kInstallFailed, "not a file or folder"}},
      {.name = "a FIFO", .entries = with({{"pipe", AE_IFIFO, 0644, "", ""}}),
       .want = {kInstallFailed, "not a file or folder"}},
      {.name = "a set-id file", .entries = with({{"bin/su", AE_IFREG, 04755, "x", ""}}),
       .want = {kInstallFailed, "set-id"}},
      {.name = "no bin/twick", .entries = with({}, true), .want = {kInstallFailed, "has no bin/twick"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path prefix = make_prefix(make_temp_dir("tw-prefix-"), c.current);
    const auto before = layout(prefix);
    const std::string name = "payload-" + std::to_string(++serial_) + ".tar.gz";
    const auto p = payload(name, c.entries.empty() ? good_entries(c.version) : c.entries,
                           c.comment.empty() ? comment_for(c.version) : c.comment, c.other_key ? other() : trusted(),
                           c.legacy);
    Json m = manifest(c.version, p);
    Json route = {{"file", name}};
    StallPolicy policy = scaled();
    Json routes;
    if (c.edit) c.edit(m, route, policy);
    if (!m.is_null()) routes["mirror"]["/latest-v2.json"] = {{"body", m.is_string() ? m.get<std::string>() : m.dump()}};
    if (route.contains("moved_file")) {
      routes["github"]["/moved.tar.gz"] = {{"file", route["moved_file"]}};
      route.erase("moved_file");
    }
    routes["mirror"]["/" + name] = route;
    server().set_routes(routes);

    auto ops = updater(prefix);
    const SourceResult r = try_source(*ops, policy, server().endpoint(0), c.current, c.has_fallback);
    EXPECT_EQ(r.index(), c.want.kind) << message_of(r);
    EXPECT_NE(message_of(r).find(c.want.text), std::string::npos) << message_of(r);

    const auto after = layout(prefix);
    if (c.want.kind == kInstalled) {
      EXPECT_EQ(after.first, "versions/" + c.version);
      std::vector<std::string> both = {c.current, c.version};
      std::sort(both.begin(), both.end());
      EXPECT_EQ(after.second, both);
      const fs::path v = prefix / "lib/tarnwick/versions" / c.version;
      EXPECT_EQ(slurp(v / "bin/twick"), "#!/bin/sh\necho twick " + c.version + "\n");
      struct stat st {};
      ASSERT_EQ(::stat((v / "bin/twick").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u);  // 0775 in the archive
      ASSERT_EQ(::stat((v / "share/doc.txt").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u);  // 0600 in the archive
    } else {
      // Nothing switched, the old version is whole, no stage or download is left.
      EXPECT_EQ(after, before);
      EXPECT_TRUE(fs::is_regular_file(prefix / "lib/tarnwick/versions" / c.current / "bin/twick"));
    }
    EXPECT_FALSE(fs::exists(prefix / "x"));
    std::error_code ec;
    fs::remove_all(prefix, ec);
  }
}

// --- whole attempts over the two sources ---

// An application on the headless shell whose updater runs against the test server, in a
// temporary HOME, with the settings loaded and a self-updating prefix at the running version.
struct AttemptApp {
  explicit AttemptApp(const Server& server, const Key& key, StallPolicy policy) {
    home = make_temp_dir("tw-home-");
    const char* old = ::getenv("HOME");
    if (old) saved_home = old;
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    AppConfig cfg = make_app_config();
    cfg.shipped_updater = Json{{"endpoints", {server.endpoint(0), server.endpoint(1)}}, {"pubkey", key.config_value()}};
    cfg.updater = cfg.shipped_updater;
    app = std::make_unique<App>(std::make_shared<shell::HeadlessShell>(), cfg);
    app->states().manage(std::make_shared<SettingsState>(settings::load(*app)));
    prefix = make_prefix(home / "prefix", cfg.version);
    const std::string pubkey = key.config_value(), ca = server.ca();
    state = std::make_shared<UpdaterState>(
        Installation{true, prefix, ""},
        [pubkey, ca](const Installation& i) { return platform::make_updater(platform::UpdaterOptions{i.prefix, pubkey, ca}); },
        policy);
    app->states().manage(state);
  }
  ~AttemptApp() {
    app.reset();
    if (saved_home)
      ::setenv("HOME", saved_home->c_str(), 1);
    else
      ::unsetenv("HOME");
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  void remember(const char* source) {
    auto r = settings::apply_patch(*app, *app->state<SettingsState>(),
                                   Json{{"update_source_memory", {{"last_good", source}, {"last_good_failed", false}}}});
    ASSERT_TRUE(r.ok());
  }
  SourceMemory memory() { return app->state<SettingsState>()->get().update_source_memory; }

  fs::path home, prefix;
  std::optional<std::string> saved_home;
  std::unique_ptr<App> app;
  std::shared_ptr<UpdaterState> state;
};

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST_F(UpdaterHttps, StalledFirstSourceFallsOverToTheSecond) {
  AttemptApp a(server(), trusted(), scaled());
  a.remember("mirror");  // mirror first, without a probe race
  const auto p = payload("fallover.tar.gz", good_entries("99.0.0"), comment_for("99.0.0"), trusted());
  server().set_routes({{"mirror", {{"/latest-v2.json", {{"body", manifest("99.0.0", p, 0).dump()}}},
                                   {"/fallover.tar.gz", {{"file", p.name}, {"no_body", true}}}}},
                       {"github", {{"/latest-v2.json", {{"body", manifest("99.0.0", p, 1).dump()}}},
                                   {"/fallover.tar.gz", {{"file", p.name}}}}}});
  const Json outcome = attempt(*a.app);
  EXPECT_EQ(outcome, Json({{"outcome", "installed"}, {"version", "99.0.0"}}));
  EXPECT_EQ(layout(a.prefix).first, "versions/99.0.0");
  EXPECT_EQ(a.memory(), (SourceMemory{"github", false}));
  const auto log = server().requests();
  EXPECT_EQ(count(log, "mirror GET /fallover.tar.gz"), 1u);
  EXPECT_EQ(count(log, "github GET /fallover.tar.gz"), 1u);
}

TEST_F(UpdaterHttps, BothManifestsFailingIsUnreachableAndMarksTheRememberedSource) {
  AttemptApp a(server(), trusted(), scaled());
  a.remember("github");
  server().set_routes({{"mirror", {{"/latest-v2.json", {{"body", "[]"}}}}}, {"github", Json::object()}});
  const Json outcome = attempt(*a.app);
  EXPECT_EQ(outcome, Json({{"outcome", "unreachable"},
                           {"per_source", {"github: manifest failed: the server answered HTTP 404",
                                           "mirror: manifest failed: manifest is not a JSON object"}}}));
  EXPECT_EQ(a.memory(), (SourceMemory{"github", true}));
  EXPECT_EQ(layout(a.prefix).first, "versions/" + a.app->config().version);
}

// Two attempts at once: the second waits for the first and answers its outcome; one download.
TEST_F(UpdaterHttps, TwoAttemptsAtOnceDownloadOnce) {
  AttemptApp a(server(), trusted(), scaled());
  a.remember("mirror");
  const auto p = payload("once.tar.gz", good_entries("98.0.0"), comment_for("98.0.0"), trusted());
  std::error_code ec;
  fs::remove(server().root() / "release-once", ec);
  server().set_routes({{"mirror", {{"/latest-v2.json", {{"body", manifest("98.0.0", p).dump()}}},
                                   {"/once.tar.gz", {{"file", p.name}, {"wait_for", "release-once"}}}}}});
  const auto before = count(server().requests(), "mirror GET /once.tar.gz");
  auto first = std::async(std::launch::async, [&] { return attempt(*a.app); });
  // The first attempt's download is held by the server until released.
  ASSERT_TRUE(twtest::eventually([&] { return count(server().requests(), "mirror GET /once.tar.gz") == before + 1; }));
  auto second = std::async(std::launch::async, [&] { return attempt(*a.app); });
  ASSERT_TRUE(twtest::eventually([&] { return a.state->waiters() == 1; }));
  spit(server().root() / "release-once", "");
  ASSERT_EQ(first.wait_for(seconds(30)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(seconds(30)), std::future_status::ready);
  const Json want = {{"outcome", "installed"}, {"version", "98.0.0"}};
  EXPECT_EQ(first.get(), want);
  EXPECT_EQ(second.get(), want);
  EXPECT_EQ(count(server().requests(), "mirror GET /once.tar.gz"), before + 1);
  EXPECT_EQ(count(server().requests(), "mirror GET /latest-v2.json") >= 1, true);
}

}  // namespace
}  // namespace tarnwick::update_test
