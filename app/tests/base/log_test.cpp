// The log's lines: outside text (paths, names, messages from elsewhere) cannot break a line or
// reach a terminal reading the log as control sequences.
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "core/core_fixture.h"
#include "base/log.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;

// Lines written while it lives, each as its message only.
class CapturedLog {
 public:
  CapturedLog() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%v");
    auto logger = std::make_shared<spdlog::logger>("captured", sink);
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);
  }
  ~CapturedLog() { spdlog::set_default_logger(previous_); }
  std::string text() {
    spdlog::default_logger()->flush();
    return out_.str();
  }

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::ostringstream out_;
};

TEST(Log, TextArgumentsAreEscaped) {
  CapturedLog log;
  const std::string path = "/tmp/a\nfake line\x1b[31m\x7f\xff";
  log::warn("tarnwick_lib::test", "open request: {} ({} tries, {})", path, 3, std::string_view("x\ty"));
  log::info("tarnwick_lib::test", "c string {}", "bell\a");
  EXPECT_EQ(log.text(),
            "tarnwick_lib::test open request: /tmp/a\\x0afake line\\x1b[31m\\x7f\\xff (3 tries, x\\x09y)\n"
            "tarnwick_lib::test c string bell\\x07\n");
}

TEST(Log, Escaped) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"/home/u/notes/today.md", "/home/u/notes/today.md"},
      {"", ""},
      {"a\nb\rc", "a\\x0ab\\x0dc"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"tab\there", "tab\\x09here"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xe6\x96\x87 \xf0\x9f\x93\x9d", "caf\xc3\xa9 \xe6\x96\x87 \xf0\x9f\x93\x9d"},  // é 文 📝
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},              // a real U+FFFD stays
      {"c1 \xc2\x9b" "31m", "c1 \\xc2\\x9b31m"},      // U+009B, a one-byte CSI for some terminals
      {"bad \xff\xfe end", "bad \\xff\\xfe end"},
      {"cut \xe6\x96", "cut \\xe6\\x96"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::escaped(c.in), c.out) << c.in;
}

// A real caller: the settings file's path (through HOME) holds a line break.
TEST(Log, PathsFromCallersStayOnOneLine) {
  TempHome home;
  const auto odd = home.root() / "home\nwith break \xff";
  spit(odd / ".config/com.fenwold.tarnwick/settings.json", "{not json");
  CapturedLog log;
  auto loaded = settings::load_file(odd / ".config/com.fenwold.tarnwick/settings.json");
  EXPECT_TRUE(loaded.damage);
  const std::string text = log.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("home\\x0awith break \\xff/.config"), std::string::npos) << text;
}

}  // namespace
}  // namespace tarnwick
