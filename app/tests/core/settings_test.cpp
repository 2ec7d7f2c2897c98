// Settings: the file's reading rules and written form, apply_patch with its error order, the
// event, the window theme, language resolution, and keeping a damaged file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "core/core_fixture.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;
using shell::Answer;
using shell::Json;

// The texts are compared byte for byte, so key order, the two-space indent and the missing newline
// after the last brace all belong to the written form. A new setting has to be added here at its
// place in the record as well as in the one-line answer that the `get_settings` test expects.
constexpr const char* kDefaultFile =
    "{\n"
    "  \"resident\": true,\n"
    "  \"language\": null,\n"
    "  \"theme\": null,\n"
    "  \"scratch_dir\": null,\n"
    "  \"welcome_seed_rev\": 0,\n"
    "  \"preferred_agent\": null,\n"
    "  \"check_spelling\": false,\n"
    "  \"last_seen_version\": null,\n"
    "  \"setup_card_rev\": 0,\n"
    "  \"update_source_memory\": {\n"
    "    \"last_good\": null,\n"
    "    \"last_good_failed\": false\n"
    "  },\n"
    "  \"update_fail_notice\": null\n"
    "}";

TEST(SettingsFile, DefaultsWriteTheSixteenLineForm) {
  std::string text = settings::file_text(Settings{});
  EXPECT_EQ(text, kDefaultFile);
  // Sixteen lines are joined by fifteen newlines; a newline after the closing brace would make it
  // 16.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 15);
}

// For the keys used here one bad value refuses the whole text, so a wrong `resident` also loses
// the valid `theme` beside it. Keys are matched exactly: `Resident` counts as a foreign key and is
// skipped, which leaves `resident` at true while `theme` is still read as dark.
TEST(SettingsFile, ReadingRules) {
  Settings defaults;
  Settings custom;
  custom.resident = false;
  custom.theme = "dark";
  // The counters take whole numbers that fit 32 bits unsigned. 4294967296 is 2^32, one more than
  // the largest, and 2.0 and 1e2 are refused for the way they are written although their values
  // are whole.
  struct Case {
    const char* name;
    std::string text;
    bool ok;          // read without refusal
    Settings expect;  // when ok
  } cases[] = {
      {"empty object", "{}", true, defaults},
      {"two valid keys", R"({"resident": false, "theme": "dark"})", true, custom},
      {"trailing blanks", "{\"resident\": false, \"theme\": \"dark\"}\n  \t\r\n", true, custom},
      {"foreign key skipped", R"({"resident": false, "theme": "dark", "zoom": [1, {"a": 2}]})", true, custom},
      {"key in other case", R"({"Resident": false, "theme": "dark"})", true, [] { Settings s; s.theme = "dark"; return s; }()},
      {"resident a string", R"({"resident": "no", "theme": "dark"})", false, {}},
      {"counter with fraction", R"({"welcome_seed_rev": 2.5})", false, {}},
      {"counter 2.0", R"({"welcome_seed_rev": 2.0})", false, {}},
      {"counter negative", R"({"welcome_seed_rev": -1})", false, {}},
      {"counter too large", R"({"welcome_seed_rev": 4294967296})", false, {}},
      {"counter with exponent", R"({"setup_card_rev": 1e2})", false, {}},
      {"language a number", R"({"language": 5})", false, {}},
      {"theme twice", R"({"theme": "dark", "theme": "dark"})", false, {}},
      {"second object", R"({"theme": "dark"} {})", false, {}},
      {"not an object", "[]", false, {}},
      {"empty text", "", false, {}},
      {"invalid UTF-8", "{\"theme\": \"\xff\"}", false, {}},
  };
  for (const auto& c : cases) {
    auto r = settings::from_text(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    // The value is looked at only when the read succeeded; a wrong outcome was already reported by
    // the check before.
    if (c.ok && r.ok()) EXPECT_EQ(r.value(), c.expect) << c.name;
  }
}

// A malformed `update_source_memory` or `update_fail_notice` drops to its default without refusing
// the file, and `theme` reading as light in every case proves the rest survived. The record falls
// back as a whole: a numeric `last_good` beside `last_good_failed` true yields false for the flag
// too. Inside the record a repeated key is allowed and the last one wins, so "a" then "b" gives
// "b", whereas `theme` given twice at the top level is refused.
TEST(SettingsFile, LenientKeysFallBackAlone) {
  struct Case {
    const char* text;
    SourceMemory memory;
    std::optional<FailNoticeRecord> notice;
  } cases[] = {
      {R"({"theme": "light", "update_source_memory": "mirror"})", {}, std::nullopt},
      {R"({"theme": "light", "update_source_memory": {"last_good": "github"}})", {"github", false}, std::nullopt},
      {R"({"theme": "light", "update_source_memory": {"last_good": 1, "last_good_failed": true}})", {}, std::nullopt},
      {R"({"theme": "light", "update_source_memory": {"last_good": "a", "last_good": "b", "x": 1}})", {"b", false}, std::nullopt},
      {R"({"theme": "light", "update_fail_notice": {"version": "1.0"}})", {}, std::nullopt},
      {R"({"theme": "light", "update_fail_notice": {"version": "1.0", "shown_at": 12.5, "x": 0}})", {},
       FailNoticeRecord{"1.0", 12.5}},
  };
  for (const auto& c : cases) {
    auto r = settings::from_text(c.text);
    // This has to stop the test on a refusal, since the checks below take the value out of the
    // result.
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r.value().theme, "light") << c.text;
    EXPECT_EQ(r.value().update_source_memory, c.memory) << c.text;
    EXPECT_EQ(r.value().update_fail_notice, c.notice) << c.text;
  }
}

TEST(Settings, GetSettingsGivesDefaultsWithoutCreatingAFile) {
  Core core;
  auto a = core.call("get_settings");
  ASSERT_EQ(a.kind, Answer::Kind::Value);
  // Comparing the dump rather than the parsed value pins the key order as well, which is the same
  // as in the file.
  EXPECT_EQ(a.value.dump(),
            R"({"resident":true,"language":null,"theme":null,"scratch_dir":null,"welcome_seed_rev":0,"preferred_agent":null,)"
            R"("check_spelling":false,"last_seen_version":null,"setup_card_rev":0,"update_source_memory":{"last_good":null,)"
            R"("last_good_failed":false},"update_fail_notice":null})");
  EXPECT_FALSE(fs::exists(core.home.settings_file()));
}

// A patch without keys is still a full save: it creates the file, sends the event and answers with
// the settings.
TEST(Settings, EmptyPatchWritesTheFileAndAnnounces) {
  Core core;
  auto a = core.call("patch_settings", Json{{"patch", Json::object()}});
  ASSERT_EQ(a.kind, Answer::Kind::Value) << a.envelope().dump();
  EXPECT_EQ(slurp(core.home.settings_file()), kDefaultFile);
  auto events = core.shell->events_named("tw:settings-changed");
  ASSERT_EQ(events.size(), 1u);
  // Listeners receive the complete settings, not just the keys that were patched, so they need not
  // merge anything.
  EXPECT_EQ(events[0].payload, Settings{}.to_json());
  EXPECT_EQ(a.value, Settings{}.to_json());
}

// Checks run in three stages: the patch must be an object, then every key must be known, then the
// values are read. Foreign keys are reported in the order of the patch, so `b_key` is named before
// `a_key`. Bad values are reported in the order of the record: with `welcome_seed_rev` first and
// `resident` second in the patch, the error is still about `resident`.
TEST(Settings, PatchErrorsInTheirOrder) {
  struct Case {
    const char* name;
    Json patch;
    const char* error;  // the rejection's JSON
  } cases[] = {
      {"array", Json::array(), R"({"code":"INVALID_SETTINGS","params":{"detail":"patch must be an object"}})"},
      {"null", nullptr, R"({"code":"INVALID_SETTINGS","params":{"detail":"patch must be an object"}})"},
      {"foreign key after a valid one", Json::parse(R"({"resident": false, "zoom": 2})"),
       R"({"code":"UNKNOWN_SETTING","params":{"key":"zoom"}})"},
      {"two foreign keys", Json::parse(R"({"b_key": 1, "a_key": 2})"), R"({"code":"UNKNOWN_SETTING","params":{"key":"b_key"}})"},
      {"foreign key before a bad value", Json::parse(R"({"resident": "x", "Theme": 1})"),
       R"({"code":"UNKNOWN_SETTING","params":{"key":"Theme"}})"},
      {"record order decides", Json::parse(R"({"welcome_seed_rev": -1, "resident": "yes"})"),
       R"({"code":"INVALID_SETTINGS","params":{"detail":"invalid type: string \"yes\", expected a boolean"}})"},
      {"fraction", Json::parse(R"({"welcome_seed_rev": 2.0})"),
       R"({"code":"INVALID_SETTINGS","params":{"detail":"invalid type: floating point `2.0`, expected u32"}})"},
      {"negative", Json::parse(R"({"setup_card_rev": -1})"),
       R"({"code":"INVALID_SETTINGS","params":{"detail":"invalid value: integer `-1`, expected u32"}})"},
  };
  for (const auto& c : cases) {
    // A new core for each case keeps a file or event left by one case from hiding or faking the
    // result of the next.
    Core core;
    auto a = core.call("patch_settings", Json{{"patch", c.patch}});
    ASSERT_EQ(a.kind, Answer::Kind::Error) << c.name;
    EXPECT_EQ(a.value.dump(), c.error) << c.name;
    // A refused patch must leave no trace on disk, in the events or in memory. The case with
    // `resident` false before `zoom` matters most here: the valid key comes first and still must
    // not be applied.
    EXPECT_FALSE(fs::exists(core.home.settings_file())) << c.name;
    EXPECT_TRUE(core.shell->events_named("tw:settings-changed").empty()) << c.name;
    EXPECT_TRUE(core.call("get_settings").value["resident"].get<bool>()) << c.name;
  }
}

TEST(Settings, ForeignKeyLeavesAnExistingFileUntouched) {
  Core core;
  ASSERT_EQ(core.call("patch_settings", Json{{"patch", Json{{"check_spelling", true}}}}).kind, Answer::Kind::Value);
  auto before = slurp(core.home.settings_file());
  // `resident` is valid and stands before the foreign key, so a patch applied key by key would
  // already have changed it.
  auto a = core.call("patch_settings", Json::parse(R"({"patch": {"resident": false, "nope": 1}})"));
  EXPECT_EQ(code_of(a), "UNKNOWN_SETTING");
  EXPECT_EQ(slurp(core.home.settings_file()), before);
  EXPECT_TRUE(core.call("get_settings").value["resident"].get<bool>());
}

// The rule for lenient keys holds in patches too: 7 is no record, so the default record is stored
// and the patch succeeds. The language may be any string; it is stored as given, and whether it is
// supported is only decided when it is resolved.
TEST(Settings, LenientValuesInAPatchTakeTheirDefaults) {
  Core core;
  auto a = core.call("patch_settings", Json::parse(R"({"patch": {"update_source_memory": 7, "language": "xx"}})"));
  ASSERT_EQ(a.kind, Answer::Kind::Value);
  EXPECT_EQ(a.value["update_source_memory"].dump(), R"({"last_good":null,"last_good_failed":false})");
  EXPECT_EQ(a.value["language"], "xx");
  // The language state keeps its start-up value.
  EXPECT_EQ(core.call("get_language").value, core.app.state<LangState>()->code);
}

TEST(Settings, ThemeFollowsPatchesThatNameIt) {
  Core core;
  // The window is looked up again on each call, so every check sees its present theme.
  auto theme = [&] { return core.shell->window("main")->theme; };
  EXPECT_EQ(theme(), shell::Theme::System);
  core.call("patch_settings", Json{{"patch", Json{{"theme", "dark"}}}});
  EXPECT_EQ(theme(), shell::Theme::Dark);
  core.shell->set_theme("main", shell::Theme::Light);  // a change the settings did not make
  // This patch does not name `theme`, so the stored "dark" must not be pushed to the window again
  // over the Light set from outside.
  core.call("patch_settings", Json{{"patch", Json{{"resident", false}}}});
  EXPECT_EQ(theme(), shell::Theme::Light);
  core.call("patch_settings", Json{{"patch", Json{{"theme", nullptr}}}});
  EXPECT_EQ(theme(), shell::Theme::System);
  // Theme names are case-sensitive: "Dark" is accepted as a value but does not select the dark
  // theme, so the window stays on System.
  core.call("patch_settings", Json{{"patch", Json{{"theme", "Dark"}}}});
  EXPECT_EQ(theme(), shell::Theme::System);
}

TEST(Settings, WriteFailureChangesNothing) {
  Core core;
  // A folder where the settings file should be: the replacement cannot be renamed into place.
  fs::create_directories(core.home.settings_file() / "inside");
  auto a = core.call("patch_settings", Json{{"patch", Json{{"resident", false}}}});
  ASSERT_EQ(a.kind, Answer::Kind::Error);
  EXPECT_EQ(a.value["code"], "SAVE_FAILED");
  // The folder in the way must survive the failed save; it may not be cleared to make room.
  EXPECT_TRUE(fs::is_directory(core.home.settings_file() / "inside"));
  // The patched value must not stay in memory when the save fails, or the running program and the
  // file would disagree.
  EXPECT_TRUE(core.call("get_settings").value["resident"].get<bool>());
  EXPECT_TRUE(core.shell->events_named("tw:settings-changed").empty());
}

// The settings name the user's folders and documents: the file is the user's alone (0600) in a
// folder only the user can enter (0700), also when an earlier version left them open.
TEST(Settings, FileAndFolderArePrivate) {
  struct Case {
    const char* name;
    bool existing;      // an earlier version's folder and file are there
    // Both modes are read only when `existing` is true, so the first case leaves them at 0.
    unsigned dir_mode;  // their modes
    unsigned file_mode;
  } cases[] = {
      {"first write", false, 0, 0},
      {"open folder and file left behind", true, 0755, 0644},
      {"readable by all", true, 0777, 0666},
  };
  // With 022 a plainly created folder would get 0755 and a file 0644. Fixing the mask makes sure
  // the private modes come from the settings code and not from a strict mask of whoever runs the
  // tests.
  const mode_t old_mask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Core core(/*start=*/false);  // no socket server: the settings write alone makes the folder
    const auto file = core.home.settings_file();
    if (c.existing) {
      spit(file, "{}");
      // The modes are set with chmod because the mask does not apply to it; a file created with
      // 0666 under 022 would end up as 0644.
      ASSERT_EQ(::chmod(file.parent_path().c_str(), c.dir_mode), 0);
      ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
    }
    auto state = std::make_shared<SettingsState>(settings::load(core.app));
    ASSERT_TRUE(settings::apply_patch(core.app, *state, Json{{"check_spelling", true}}).ok());
    struct stat st {};
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so none of them may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Reading the new value back shows that the modes just checked belong to a file that was
    // really written.
    EXPECT_TRUE(settings::from_text(slurp(file)).value().check_spelling);
  }
  ::umask(old_mask);
}

TEST(Settings, NoHomeIsConfigDirFailed) {
  Core core;
  ::unsetenv("HOME");
  // HOME disappears only after the core has started, so this also shows that the folder is worked
  // out at the time of the patch and not remembered from start-up.
  auto a = core.call("patch_settings", Json{{"patch", Json::object()}});
  EXPECT_EQ(a.value.dump(), R"({"code":"CONFIG_DIR_FAILED","params":{}})");
}

TEST(Settings, StoredFileIsLoadedAtSetup) {
  TempHome home;
  spit(home.settings_file(), R"({"resident": false, "theme": "dark", "language": "ja_JP", "extra": true})");
  Core core;  // its own HOME: point it at this one
  ::setenv("HOME", home.root().c_str(), 1);
  // The load follows HOME as it is now, so it reads the file prepared above and not the one in the
  // core's own folder.
  auto loaded = settings::load(core.app);
  EXPECT_FALSE(loaded.damage);
  EXPECT_FALSE(loaded.settings.resident);
  EXPECT_EQ(loaded.settings.theme, "dark");
  // The stored "ja_JP" is shortened to "ja" only on resolving.
  EXPECT_EQ(settings::resolve(loaded.settings.language), "ja");
}

TEST(Settings, ASettingsPathThatIsNotAFileIsRefusedWithoutBlocking) {
  // Loading runs in setup on the main thread: a pipe at the settings path must not make it wait
  // for a writer forever.
  TempHome home;
  fs::create_directories(home.settings_file().parent_path());
  ASSERT_EQ(::mkfifo(home.settings_file().c_str(), 0600), 0);
  // The load runs on its own thread so that the wait below can give up after five seconds instead
  // of hanging with it.
  auto pending = std::async(std::launch::async, [&] { return settings::load_file(home.settings_file()); });
  if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Release the blocked reader so the test can end, then report the hang.
    int w = ::open(home.settings_file().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // Closing the write end gives the released reader its end of file. The non-blocking open fails
    // at once when nobody is reading, so `w` can be -1 here.
    if (w >= 0) ::close(w);
    ADD_FAILURE() << "loading the settings blocked on a pipe";
  }
  // This waits without a limit, which is why a blocked reader has to be released first.
  auto loaded = pending.get();
  EXPECT_TRUE(loaded.damage);
  EXPECT_EQ(loaded.settings, Settings{});
}

TEST(Settings, DamagedFileIsKeptBeforeTheFirstPatch) {
  // One text is valid JSON with a wrong type, the other is not even UTF-8; both count as damage
  // and both give plain defaults.
  for (std::string bad : {std::string("{\"resident\": \"x\"}"), std::string("\xff\xfe garbage")}) {
    TempHome home;
    spit(home.settings_file(), bad);
    auto loaded = settings::load_file(home.settings_file());
    ASSERT_TRUE(loaded.damage);
    EXPECT_EQ(loaded.settings, Settings{});
    EXPECT_EQ(slurp(home.settings_file()), bad);  // loading never writes
  }
  Core core;
  spit(core.home.settings_file(), "{not json");
  // A fresh state over the damaged file, as setup makes it.
  auto state = std::make_shared<SettingsState>(settings::load(core.app));
  auto r = settings::apply_patch(core.app, *state, Json{{"check_spelling", true}});
  ASSERT_TRUE(r.ok());
  std::vector<fs::path> kept;
  // Searching backwards from position 0 can only match at the start of the name, so this is a
  // prefix test. The rest of the name is left open.
  for (const auto& e : fs::directory_iterator(core.home.settings_file().parent_path()))
    if (e.path().filename().string().rfind("settings.json.invalid-", 0) == 0) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  // The damaged text is kept byte for byte, so the user can still recover something from it.
  EXPECT_EQ(slurp(kept[0]), "{not json");
  EXPECT_TRUE(settings::from_text(slurp(core.home.settings_file())).value().check_spelling);
  // Only the first patch sets a file aside.
  ASSERT_TRUE(settings::apply_patch(core.app, *state, Json::object()).ok());
  // The second patch was empty but still a full save, so an unchanged count means that a later
  // write sets nothing aside.
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(core.home.settings_file().parent_path()))
    n += e.path().filename().string().rfind("settings.json.invalid-", 0) == 0;
  EXPECT_EQ(n, 1u);
}

// The part before the first "-" or "_" must equal a supported code, whatever its case:
// "zh_Hant_TW" gives "zh". It is no prefix match, so "english" and "zhx" give nothing.
TEST(Language, Normalize) {
  struct Case {
    std::optional<std::string_view> in;
    std::optional<std::string> out;
  } cases[] = {{"zh_Hant_TW", "zh"}, {"ZH", "zh"},        {"en-US", "en"},       {"en_gb", "en"},
               {"ja-JP", "ja"},      {"ko", "ko"},        {"pt-BR", std::nullopt}, {"english", std::nullopt},
               {"zhx", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(settings::normalize(c.in), c.out) << (c.in ? *c.in : "<none>");
}

TEST(Language, ResolveFallsBackToTheSystemThenEnglish) {
  // Wraps a fixed answer as the function that `resolve` asks for the system language, which keeps
  // these checks independent of the machine's locale.
  auto system = [](std::optional<std::string> s) { return [s] { return s; }; };
  EXPECT_EQ(settings::resolve(std::nullopt, system("ko-KR")), "ko");
  EXPECT_EQ(settings::resolve(std::nullopt, system("fr-FR")), "en");
  EXPECT_EQ(settings::resolve(std::nullopt, system(std::nullopt)), "en");
  EXPECT_EQ(settings::resolve("ja", system("ko-KR")), "ja");
  // An unsupported preference does not lead straight to English; the system language is tried
  // first, so "pt" with "zh_CN" gives "zh".
  EXPECT_EQ(settings::resolve("pt", system("zh_CN")), "zh");
}

TEST(Language, SystemLanguageFromTheLocale) {
  // `LANGUAGE` is a list whose first entry wins, even with `LANG` at C: "ko:en" gives "ko". From
  // `LANG` the encoding is cut off but the region stays, so "ja_JP.UTF-8" gives "ja_JP". The C
  // locale names no language, with or without an encoding.
  struct Case {
    const char* language;
    const char* lang;
    std::optional<std::string> expect;
  } cases[] = {{"", "ja_JP.UTF-8", "ja_JP"}, {"ko:en", "C", "ko"}, {"", "C.UTF-8", std::nullopt}, {"", "", std::nullopt}};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  // No case sets `LC_ALL` or `LC_MESSAGES`, but both normally take precedence over `LANG`, so
  // values from the surrounding environment have to be cleared too.
  for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* o = ::getenv(v);
    // The text is copied before the variable is removed, because the pointer from getenv need not
    // stay valid afterwards. An unset variable is saved as nullopt, distinct from an empty one.
    saved.emplace_back(v, o ? std::optional<std::string>(o) : std::nullopt);
    ::unsetenv(v);
  }
  for (const auto& c : cases) {
    ::setenv("LANGUAGE", c.language, 1);
    ::setenv("LANG", c.lang, 1);
    EXPECT_EQ(settings::system_language(), c.expect) << c.language << "/" << c.lang;
  }
  // Variables that were unset at the start are removed again rather than left empty, so later
  // tests in this process see the same environment.
  for (auto& [k, v] : saved) v ? (void)::setenv(k.c_str(), v->c_str(), 1) : (void)::unsetenv(k.c_str());
}

TEST(Language, CommandsAnswer) {
  Core core;
  EXPECT_EQ(core.call("resolve_language", Json{{"pref", "ja"}}).value, "ja");
  EXPECT_EQ(core.call("resolve_language", Json{{"pref", "ko_KR"}}).value, "ko");
  // Without a preference the answer comes from the real system language, so the test can only
  // require one of the four supported codes.
  auto any = core.call("resolve_language", Json{{"pref", nullptr}}).value.get<std::string>();
  EXPECT_TRUE(any == "en" || any == "zh" || any == "ja" || any == "ko");
}

}  // namespace
}  // namespace tarnwick
