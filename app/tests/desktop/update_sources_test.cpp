// The updater's pure parts: the stall window and verdicts, source texts, memory, outcomes, the
// configuration check, versions and manifests, and the attempt over a scripted pair of sources.

#include "desktop/update_sources.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <stop_token>
#include <thread>

#include "eventually.h"

namespace tarnwick::update_sources {
namespace {

using shell::Json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Both helpers return Duration rather than a chrono unit, so a sum such as s(32) + ms(1) stays a
// Duration and compares directly with the sample times of a ByteWindow.
Duration ms(long long n) { return milliseconds(n); }
Duration s(long long n) { return seconds(n); }

// --- ByteWindow and stall_verdict ---

TEST(ByteWindow, RecordKeepsOnlyTheLastThirtySecondsAndIgnoresEmptyChunks) {
  ByteWindow w;
  // A chunk of zero bytes must not count as the first byte, or a connection that delivers nothing
  // could escape the first-byte limit.
  w.record(s(1), 0);
  EXPECT_FALSE(w.first());
  EXPECT_TRUE(w.samples().empty());
  w.record(s(2), 10);
  w.record(s(10), 20);
  w.record(s(32), 30);  // the sample at 2 s is exactly 30 s old: it stays
  ASSERT_EQ(w.samples().size(), 3u);
  w.record(s(32) + ms(1), 0);  // an empty chunk removes nothing
  EXPECT_EQ(w.samples().size(), 3u);
  w.record(s(32) + ms(1), 5);  // now 30.001 s: the first goes
  ASSERT_EQ(w.samples().size(), 3u);
  EXPECT_EQ(w.samples().front().first, s(10));
  // The sample at 2 s has just been dropped, yet first() still answers 2 s. The time of the first
  // byte is kept apart from the samples, because the verdicts measure from it long after that
  // sample has left the window.
  EXPECT_EQ(*w.first(), s(2));
  EXPECT_EQ(*w.last(), s(32) + ms(1));
  // A front sample later than `at` stops the removal.
  ByteWindow odd;
  // The samples are in the order of their recording, not of their times. Recording at 5 s finds a
  // front sample at 50 s, which is not older than 30 s, so both stay.
  odd.record(s(50), 1);
  odd.record(s(5), 1);
  EXPECT_EQ(odd.samples().size(), 2u);
}

// One row of the table: the chunks are recorded in order and the window is then judged once, at
// `elapsed` since the start. An empty `want` means the download may go on.
struct VerdictCase {
  const char* name;
  std::vector<std::pair<Duration, std::uint64_t>> chunks;
  Duration elapsed;
  bool has_fallback;
  std::optional<StallReason> want;
};

TEST(StallVerdict, Table) {
  // The limit is 100,000 bytes/s over 30 s, so 3,000,000 bytes. Judged at 32 s, the window opens
  // just after 2 s: the 5,000,000 bytes at 1 s and the 7 at 2 s fall out, and 2,999,999 remain,
  // one too few.
  std::vector<std::pair<Duration, std::uint64_t>> slow_2999999, slow_3000000;
  // 31 s after a first byte at 1 s: samples strictly after 2 s count.
  slow_2999999 = {{s(1), 5000000}, {s(2), 7}, {s(10), 2999999}};
  // Judged at 31 s, exactly 30 s after the first byte, which is the earliest moment the rate
  // counts. The window opens just after 1 s, so the sum is exactly 3,000,000, and reaching the
  // limit is enough.
  slow_3000000 = {{s(1), 5000000}, {s(10), 3000000}};
  // The rows sit on both sides of each limit. The first-byte limit and the cap run from the start,
  // the idle limit from the last non-empty chunk. The rate is judged only with a fallback, and the
  // cap is 900 s with one and 1800 s without. The cap rows put 10,000,000 bytes one second before
  // the verdict, so that neither silence nor a low rate can be the reason.
  const std::vector<VerdictCase> cases = {
      {"nothing yet at 14.9 s", {}, ms(14900), true, std::nullopt},
      {"no byte at exactly 15 s", {}, s(15), true, StallReason::NoFirstByte},
      {"only empty chunks for 15 s", {{s(3), 0}, {s(14), 0}}, s(15), false, StallReason::NoFirstByte},
      {"29.999 s idle", {{s(1), 100}}, ms(30999), false, std::nullopt},
      {"exactly 30 s idle", {{s(1), 100}}, s(31), false, StallReason::NoBytes},
      {"idle beats the rate", {{s(1), 100}}, s(31), true, StallReason::NoBytes},
      {"rate not judged in the first 30 s", {{s(1), 10}, {s(25), 10}}, ms(30999), true, std::nullopt},
      {"2,999,999 bytes in the window", slow_2999999, s(32), true, StallReason::TooSlow},
      {"3,000,000 bytes in the window", slow_3000000, s(31), true, std::nullopt},
      {"slow on the last source", slow_2999999, s(32), false, std::nullopt},
      {"sample at the window's edge is not counted", {{s(1), 3000000}, {s(30), 1}}, s(31), true,
       StallReason::TooSlow},
      {"cap with a fallback", {{s(1), 1}, {s(899), 10000000}}, s(900), true, StallReason::OverCap},
      {"no cap at 900 s on the last source", {{s(1), 1}, {s(899), 10000000}}, s(900), false, std::nullopt},
      {"cap on the last source", {{s(1), 1}, {s(1799), 10000000}}, s(1800), false, StallReason::OverCap},
  };
  for (const auto& c : cases) {
    ByteWindow w;
    for (auto [at, n] : c.chunks) w.record(at, n);
    EXPECT_EQ(stall_verdict(w, c.elapsed, c.has_fallback, kPolicy), c.want) << c.name;
  }
}

// The first byte comes at 14.9 s, just inside the 15 s limit, and 200,000 bytes follow every
// second. A full window then holds 30 chunks, or 6,000,000 bytes, twice what the rate asks for.
// The last chunk of the loop is at 898.9 s, so at 900 s the idle time is only 1.1 s and the cap
// alone can end the download.
TEST(StallVerdict, LateFirstByteThenSteadyRateIsNeverStalledBeforeTheCap) {
  ByteWindow w;
  w.record(ms(14900), 200000);
  // Verdicts half a second after each chunk, up to just before the cap (counted from the start).
  for (int t = 1; ms(14900) + s(t) + ms(500) < s(900); ++t) {
    w.record(ms(14900) + s(t), 200000);
    ASSERT_EQ(stall_verdict(w, ms(14900) + s(t) + ms(500), true, kPolicy), std::nullopt) << t;
  }
  EXPECT_EQ(stall_verdict(w, s(900), true, kPolicy), StallReason::OverCap);
}

TEST(StallReason, Describe) {
  EXPECT_EQ(describe(StallReason::NoFirstByte, kPolicy), "no first byte within 15 s");
  EXPECT_EQ(describe(StallReason::NoBytes, kPolicy), "no bytes for 30 s");
  EXPECT_EQ(describe(StallReason::TooSlow, kPolicy), "below 100 KB/s over 30 s");
  EXPECT_EQ(describe(StallReason::OverCap, kPolicy), "over the download time cap");
  // The texts take their numbers from the policy passed in, not from kPolicy. The rate is shown in
  // whole thousands: 2500 bytes/s prints as 2 KB/s.
  StallPolicy scaled = kPolicy;
  scaled.min_rate = 2500;
  scaled.rate_window = s(3);
  EXPECT_EQ(describe(StallReason::TooSlow, scaled), "below 2 KB/s over 3 s");
}

// --- describe, next_memory, classify ---

TEST(UpdateSources, DescribeEachResult) {
  // These texts are also what classify puts into "per_source", so a change of wording here changes
  // the expected strings of ClassifyTable too.
  EXPECT_EQ(describe(SourceId::Mirror, NoUpdate{}), "mirror: no update");
  EXPECT_EQ(describe(SourceId::Github, ManifestFailed{"boom"}), "github: manifest failed: boom");
  EXPECT_EQ(describe(SourceId::Mirror, DownloadFailed{"1.2.3", "no bytes for 30 s"}),
            "mirror: download of v1.2.3 failed: no bytes for 30 s");
  EXPECT_EQ(describe(SourceId::Github, Installed{"2.0.0"}), "github: installed v2.0.0");
  EXPECT_EQ(describe(SourceId::Mirror, InstallFailed{"2.0.0", "disk full"}), "mirror: install of v2.0.0 failed: disk full");
}

// The flag beside the name records that the remembered source failed. Reaching the install step,
// even when the install then fails, names that source and clears the flag, because its manifest
// and download both worked. A manifest or download failure sets the flag only when it is the
// remembered source that failed; the name stays.
TEST(UpdateSources, NextMemoryTable) {
  const SourceMemory none{}, github_ok{"github", false}, mirror_ok{"mirror", false}, odd{"elsewhere", false};
  struct Case {
    const char* name;
    SourceMemory before;
    Results results;
    SourceMemory want;
  };
  const std::vector<Case> cases = {
      {"install names the source", none,
       {{SourceId::Mirror, ManifestFailed{"x"}}, {SourceId::Github, Installed{"2"}}}, {"github", false}},
      {"a failed install still counts as working", {"mirror", true}, {{SourceId::Github, InstallFailed{"2", "x"}}},
       {"github", false}},
      {"remembered source fails its manifest", github_ok,
       {{SourceId::Github, ManifestFailed{"x"}}, {SourceId::Mirror, NoUpdate{}}}, {"github", true}},
      {"remembered source fails its download", mirror_ok,
       {{SourceId::Mirror, DownloadFailed{"2", "x"}}, {SourceId::Github, ManifestFailed{"y"}}}, {"mirror", true}},
      {"no update changes nothing", github_ok, {{SourceId::Github, NoUpdate{}}}, github_ok},
      {"no memory, failures change nothing", none,
       {{SourceId::Mirror, ManifestFailed{"x"}}, {SourceId::Github, ManifestFailed{"y"}}}, none},
      {"an unknown name is kept as it is", odd, {{SourceId::Mirror, ManifestFailed{"x"}}}, odd},
      {"the other source failing leaves the memory", github_ok, {{SourceId::Mirror, ManifestFailed{"x"}}}, github_ok},
  };
  for (const auto& c : cases) EXPECT_EQ(next_memory(c.before, c.results), c.want) << c.name;
}

// The rows fix an order of precedence. An install wins over everything; then a source that got as
// far as a download or an install makes the outcome "failed", even if the other one had no update;
// then one NoUpdate is enough for "no_update"; only manifest failures on both sides give
// "unreachable". "first" is the source tried first, not the one that reached the version: in the
// third row it is mirror although github failed the install.
TEST(UpdateSources, ClassifyTable) {
  struct Case {
    Results results;
    const char* want;
  };
  const std::vector<Case> cases = {
      {{{SourceId::Mirror, ManifestFailed{"m"}}, {SourceId::Github, Installed{"2.0.0"}}},
       R"({"outcome":"installed","version":"2.0.0"})"},
      {{{SourceId::Github, DownloadFailed{"2.0.0", "no bytes for 30 s"}}, {SourceId::Mirror, NoUpdate{}}},
       R"({"outcome":"failed","version":"2.0.0","first":"github","platform":"linux","per_source":["github: download of v2.0.0 failed: no bytes for 30 s","mirror: no update"]})"},
      {{{SourceId::Mirror, ManifestFailed{"m"}}, {SourceId::Github, InstallFailed{"3", "full"}}},
       R"({"outcome":"failed","version":"3","first":"mirror","platform":"linux","per_source":["mirror: manifest failed: m","github: install of v3 failed: full"]})"},
      {{{SourceId::Mirror, ManifestFailed{"m"}}, {SourceId::Github, NoUpdate{}}}, R"({"outcome":"no_update"})"},
      {{{SourceId::Mirror, ManifestFailed{"a"}}, {SourceId::Github, ManifestFailed{"b"}}},
       R"({"outcome":"unreachable","per_source":["mirror: manifest failed: a","github: manifest failed: b"]})"},
  };
  // The comparison is on the dumped text, so the order of the keys is part of what is checked, not
  // only their values.
  for (const auto& c : cases) EXPECT_EQ(classify(c.results).dump(), c.want);
}

// --- configuration ---

TEST(UpdateSources, ProbeUrlTable) {
  // Only the last segment of the path is replaced; port, query and fragment survive. A URL without
  // a path gets "/probe", one ending in a slash keeps its directory, and a URL with no such path,
  // like mailto, comes back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://a.example/x/latest-v2.json", "https://a.example/x/probe"},
      {"https://a.example:8443/a/b/latest-v2.json?k=v#f", "https://a.example:8443/a/b/probe?k=v#f"},
      {"https://a.example", "https://a.example/probe"},
      {"https://a.example/dir/", "https://a.example/dir/probe"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(probe_url(in), want) << in;
}

// Takes Json values instead of strings so that a case can pass the wrong type, such as a plain
// text for the endpoints or null for the key.
Json config(Json endpoints, Json pubkey) {
  Json c = Json::object();
  c["endpoints"] = std::move(endpoints);
  c["pubkey"] = std::move(pubkey);
  return c;
}

TEST(UpdateSources, UpdaterConfigProblemTable) {
  const Json shipped = shipped_updater();
  ASSERT_TRUE(shipped.is_object());
  const std::string key = shipped["pubkey"].get<std::string>();
  // Stops the test if the shipped key is not the expected length; the change at index 40 below
  // relies on there being such a character.
  ASSERT_EQ(key.size(), 152u);
  std::string off_by_one = key;
  // Picks a letter that differs from whatever stands there, so the key is sure to change while its
  // length stays the same. Only a comparison of the contents can notice it.
  off_by_one[40] = off_by_one[40] == 'A' ? 'B' : 'A';
  const Json two = Json::array({"https://m.example/latest-v2.json", "https://g.example/latest-v2.json"});
  Json insecure_true = config(two, key);
  insecure_true["dangerousInsecureTransportProtocol"] = true;
  Json insecure_false = config(two, key);
  insecure_false["dangerousInsecureTransportProtocol"] = false;
  struct Case {
    const char* name;
    std::optional<Json> running;
    std::optional<std::string> want;  // nothing: accepted; "" : some key text
  };
  const std::vector<Case> cases = {
      {"the shipped one", shipped, std::nullopt},
      {"absent", std::nullopt, "plugins.updater.endpoints missing"},
      {"no array", config("x", key), "plugins.updater.endpoints missing"},
      {"three endpoints", config(Json::array({"https://a/l", "https://b/l", "https://c/l"}), key),
       "plugins.updater.endpoints must hold exactly 2 entries, has 3"},
      {"not a string", config(Json::array({1, "https://b/l"}), key), "endpoint is not a string"},
      {"http", config(Json::array({"https://m.example/latest-v2.json", "http://g.example/latest-v2.json"}), key),
       "endpoint http://g.example/latest-v2.json is not https"},
      {"insecure true", insecure_true, "dangerousInsecureTransportProtocol is set outside the update bench"},
      {"insecure false", insecure_false, std::nullopt},
      {"key one character off", config(two, off_by_one), ""},
      {"key missing", config(two, nullptr), ""},
  };
  for (const auto& c : cases) {
    // An absent configuration is passed as a null pointer, which has to give the same message as a
    // missing endpoint list. The shipped configuration is the reference for the key.
    auto got = updater_config_problem(c.running ? &*c.running : nullptr, &shipped);
    if (!c.want) {
      EXPECT_EQ(got, std::nullopt) << c.name;
    } else if (c.want->empty()) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_NE(got->find("public key"), std::string::npos) << *got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  // Kept out of the table because only the start of the message is fixed. The text is "endpoint ",
  // the URL "::" and then ": " with a reason, which is why three colons stand in a row.
  const Json unparsable = config(Json::array({"::", "https://b/l"}), key);
  auto bad_url = updater_config_problem(&unparsable, &shipped);
  ASSERT_TRUE(bad_url);
  EXPECT_EQ(bad_url->rfind("endpoint ::: ", 0), 0u) << *bad_url;
}

// --- versions and manifests ---

TEST(UpdateSources, VersionTable) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Parts compare as numbers, so 1.10.0 is above 1.9.9 and rc.10 above rc.2, and a missing part
  // counts as zero. A pre-release is below its release, a numeric identifier is below a textual
  // one, and of two that agree so far the shorter is lower.
  const std::vector<Case> cases = {
      {"1.10.0", "1.9.9", 1},       {"1.2.3-rc.1", "1.2.3", -1}, {"1.2.3", "1.2.3", 0},
      {"1.2", "1.2.0", 0},          {"0.0.1", "0.15.6", -1},     {"1.2.3-rc.2", "1.2.3-rc.10", -1},
      {"1.2.3-alpha", "1.2.3-1", 1}, {"1.2.3-rc", "1.2.3-rc.1", -1}, {"2", "10", -1},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a), b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(compare_versions(*a, *b), c.want) << c.a << " vs " << c.b;
    // The swapped call must give the opposite sign, so each row also checks that the order is
    // symmetric; equal versions give 0 both ways.
    EXPECT_EQ(compare_versions(*b, *a), -c.want) << c.b << " vs " << c.a;
  }
  // Parsing is strict about the whole text: a leading "v" or space, an empty part or a trailing
  // separator is refused rather than skipped. An installed version names a directory under
  // versions/, so a text with slashes must not parse either.
  for (const char* bad : {"v1.2", "", "1..2", "1.2.", "1.2-", "1.2-rc..1", "1.2.3/../x", " 1.2", "1.a"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(UpdateSources, ManifestTable) {
  const std::string good =
      R"({"version":"1.2.3","linux-x86_64":{"url":"https://h.example/T.tar.gz","size":42,"minisig":"sig"}})";
  auto ok = parse_manifest(good);
  // The message reads the error text out of the variant. GoogleTest evaluates it only when the
  // assertion fails, that is when the text is really there; on an Offer that std::get would throw.
  ASSERT_TRUE(std::holds_alternative<Offer>(ok)) << std::get<std::string>(ok);
  EXPECT_EQ(std::get<Offer>(ok).version, "1.2.3");
  EXPECT_EQ(std::get<Offer>(ok).size, 42u);
  // Some rows break more than one rule and so fix the order of the checks. The version is reported
  // before the empty platform entry, and the body of 65,537 spaces is reported as too large, not
  // as bad JSON, so its size is looked at before it is parsed.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"not json", "manifest is not JSON"},
      {"[]", "manifest is not a JSON object"},
      {R"({"linux-x86_64":{}})", "manifest has no \"version\" text"},
      {R"({"version":"v1.2","linux-x86_64":{}})", "manifest version \"v1.2\" is malformed"},
      {R"({"version":"1.2"})", "manifest has no \"linux-x86_64\" entry"},
      {R"({"version":"1.2","linux-x86_64":{"url":"http://h/x","size":1,"minisig":"s"}})",
       "manifest payload url http://h/x is not https"},
      {R"({"version":"1.2","linux-x86_64":{"url":"https://h/x","size":-1,"minisig":"s"}})",
       "manifest payload size is negative"},
      {R"({"version":"1.2","linux-x86_64":{"url":"https://h/x","size":1.5,"minisig":"s"}})",
       "manifest payload has no whole \"size\""},
      {R"({"version":"1.2","linux-x86_64":{"url":"https://h/x","size":1}})", "manifest payload has no \"minisig\" text"},
      {std::string(kManifestCap + 1, ' '), "manifest is larger than 65536 bytes"},
  };
  for (const auto& [body, want] : bad) {
    auto r = parse_manifest(body);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << body.substr(0, 80);
    EXPECT_EQ(std::get<std::string>(r), want);
  }
  // The number fits easily into 64 bits, so it is the cap on the payload size that refuses it and
  // not an overflow while parsing.
  auto huge = parse_manifest(
      R"({"version":"1.2","linux-x86_64":{"url":"https://h/x","size":99999999999999,"minisig":"s"}})");
  ASSERT_TRUE(std::holds_alternative<std::string>(huge));
  EXPECT_NE(std::get<std::string>(huge).find("over the cap"), std::string::npos);
}

// --- try_source and the watchdog over a scripted source ---

struct Script {
  // Three answers in one value: a text is a failed check, an empty optional is "no update", and an
  // Offer starts a download. The default is "no update".
  std::variant<std::optional<Offer>, std::string> check = std::optional<Offer>{};
  // For this and the install result, a text is the reason of a failure and nothing means success.
  std::optional<std::string> download_result;
  std::optional<std::string> install_result;
  bool probe = false;       // what the probe answers
  bool probe_held = false;  // the probe answers only once `release_probes` is called
};

// Stands in for the network and the disk: each step answers from the Script of its endpoint and is
// logged in `calls`. The race probes from other threads, so the probe bookkeeping is read and
// changed under `m`.
class ScriptedOps : public UpdaterOps {
 public:
  std::map<std::string, Script> by_endpoint;
  std::vector<std::string> calls;
  std::mutex m;
  // download and install receive only the Offer, which does not say where it came from. check
  // leaves its endpoint here for them, so it has to run first.
  std::string current_endpoint;
  // When set, this takes the place of the scripted download result and gets the real chunk and
  // judge callbacks.
  std::function<std::optional<std::string>(const ChunkFn&, const JudgeFn&)> transfer;

  std::variant<std::optional<Offer>, std::string> check(const std::string& endpoint, const std::string&,
                                                        const StallPolicy&) override {
    std::lock_guard l(m);
    calls.push_back("check " + endpoint);
    current_endpoint = endpoint;
    return by_endpoint[endpoint].check;
  }
  std::optional<std::string> download(const Offer& o, const StallPolicy&, const ChunkFn& c, const JudgeFn& j) override {
    calls.push_back("download " + o.version);
    if (transfer) return transfer(c, j);
    return by_endpoint[current_endpoint].download_result;
  }
  std::optional<std::string> install(const Offer& o) override {
    calls.push_back("install " + o.version);
    return by_endpoint[current_endpoint].install_result;
  }
  void discard() override {}
  void sweep() override {
    std::lock_guard l(m);
    calls.push_back("sweep");
  }
  // A held probe ignores `stop` on purpose: it stands for a source that never answers in time.
  bool probe(const std::string& addr, const StallPolicy&, std::stop_token stop) override {
    // A unique_lock, because the wait below has to give the mutex up. Otherwise a held probe would
    // block the other probe, held_now and release_probes.
    std::unique_lock l(m);
    calls.push_back("probe " + addr);
    // A copy, so the answer does not depend on the map after the wait. An address that matches no
    // endpoint keeps the default Script and answers false.
    Script sc;
    for (auto& [ep, s] : by_endpoint)
      if (probe_url(ep) == addr) sc = s;
    if (sc.probe_held) {
      // The token is stored before the count goes up, under the same lock, so a test that sees
      // held_now() == 1 also finds the token.
      held_tokens.push_back(stop);
      ++held;
      // `released` is part of the condition, so a release that comes before the wait is not lost.
      // The 60 s bound lets the thread end even if a failed assertion skips the release.
      probes_cv.wait_for(l, seconds(60), [&] { return released; });
      --held;
    }
    return sc.probe;
  }
  void release_probes() {
    {
      std::lock_guard l(m);
      released = true;
    }
    probes_cv.notify_all();
  }
  int held_now() {
    std::lock_guard l(m);
    return held;
  }
  std::vector<std::stop_token> tokens_of_held() {
    std::lock_guard l(m);
    return held_tokens;
  }

 private:
  std::condition_variable probes_cv;
  bool released = false;
  int held = 0;
  std::vector<std::stop_token> held_tokens;
};

Offer offer(std::string v) { return Offer{std::move(v), "https://h/x", 10, "sig"}; }

// The script is changed one step at a time, and each failure is cleared before the next is set: a
// download result left in place would hide the install result, since try_source stops at the first
// step that fails.
TEST(UpdateSources, TrySourceMapsEachStep) {
  ScriptedOps ops;
  ops.by_endpoint["e"].check = std::string("HTTP 500");
  EXPECT_EQ(try_source(ops, kPolicy, "e", "1.0.0", true), SourceResult(ManifestFailed{"HTTP 500"}));
  ops.by_endpoint["e"].check = std::optional<Offer>{};
  EXPECT_EQ(try_source(ops, kPolicy, "e", "1.0.0", true), SourceResult(NoUpdate{}));
  ops.by_endpoint["e"].check = std::optional<Offer>{offer("2.0.0")};
  ops.by_endpoint["e"].download_result = "signature check failed";
  EXPECT_EQ(try_source(ops, kPolicy, "e", "1.0.0", true), SourceResult(DownloadFailed{"2.0.0", "signature check failed"}));
  ops.by_endpoint["e"].download_result.reset();
  ops.by_endpoint["e"].install_result = "disk full";
  EXPECT_EQ(try_source(ops, kPolicy, "e", "1.0.0", true), SourceResult(InstallFailed{"2.0.0", "disk full"}));
  ops.by_endpoint["e"].install_result.reset();
  EXPECT_EQ(try_source(ops, kPolicy, "e", "1.0.0", true), SourceResult(Installed{"2.0.0"}));
}

// The watchdog's judge sees what the chunk callback recorded, with the source's fallback flag.
TEST(UpdateSources, WatchdogJudgesTheWindowTheChunksFeed) {
  // Only the first-byte and idle limits shrink to 1 s. The rate window and the caps keep their
  // normal length, so they cannot fire first in this short test.
  StallPolicy fast = kPolicy;
  fast.first_byte_timeout = s(1);
  fast.idle_timeout = s(1);
  ScriptedOps ops;
  ops.by_endpoint["e"].check = std::optional<Offer>{offer("2.0.0")};
  // No byte: the judge fires once the first-byte limit has passed.
  ops.transfer = [](const ChunkFn&, const JudgeFn& judge) -> std::optional<std::string> {
    while (true)
      if (auto r = judge()) return r;
  };
  EXPECT_EQ(try_source(ops, fast, "e", "1.0.0", true),
            SourceResult(DownloadFailed{"2.0.0", "no first byte within 1 s"}));
  // Bytes, then silence: the idle limit.
  ops.transfer = [](const ChunkFn& chunk, const JudgeFn& judge) -> std::optional<std::string> {
    // One chunk is enough to satisfy the first-byte limit, so the silence after it is measured by
    // the idle limit and the reason changes.
    chunk(100);
    while (true)
      if (auto r = judge()) return r;
  };
  EXPECT_EQ(try_source(ops, fast, "e", "1.0.0", false), SourceResult(DownloadFailed{"2.0.0", "no bytes for 1 s"}));
}

const std::string kMirror = "https://m.example/latest-v2.json", kGithub = "https://g.example/latest-v2.json";

TEST(UpdateSources, RaceFindsTheSourceThatAnswers) {
  struct Case {
    const char* name;
    bool mirror, github;
    std::optional<SourceId> want;
  };
  const std::vector<Case> cases = {
      {"only github answers", false, true, SourceId::Github},
      {"only mirror answers", true, false, SourceId::Mirror},
      {"neither answers", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto ops = std::make_shared<ScriptedOps>();
    // Each case has its own operations, so neither the scripts nor a reference held by an earlier
    // race can affect the use count checked below.
    ops->by_endpoint[kMirror].probe = c.mirror;
    ops->by_endpoint[kGithub].probe = c.github;
    EXPECT_EQ(race(ops, {kMirror, kGithub}, kPolicy), c.want) << c.name;
    // Whatever the race left running lets go of the operations once it ends.
    EXPECT_TRUE(twtest::eventually([&] { return ops.use_count() == 1; })) << c.name;
  }
}

// The race ends as soon as it has its answer: a probe that has not answered (and here never would
// on its own) is told to stop and left behind, still blocked when the race returns. Once it ends
// it lets go of everything it held, and its late answer changes nothing.
TEST(UpdateSources, RaceDoesNotWaitForTheLoser) {
  StallPolicy quick = kPolicy;
  quick.probe_timeout = milliseconds(200);
  struct Case {
    const char* name;
    Script mirror, github;
    StallPolicy policy;
    std::optional<SourceId> want;
  };
  // `yes` is what the probe would answer and `held` keeps it from answering. The held probes below
  // all say yes, so the expected winner holds only if a late yes is really ignored.
  const auto answers = [](bool yes, bool held) {
    Script sc;
    sc.probe = yes;
    sc.probe_held = held;
    return sc;
  };
  const std::vector<Case> cases = {
      {"github answers, mirror never does", answers(true, true), answers(true, false), kPolicy, SourceId::Github},
      {"mirror answers, github never does", answers(true, false), answers(true, true), kPolicy, SourceId::Mirror},
      // Past the deadline the race has no winner, without waiting for the probe still out.
      {"mirror fails, github never answers", answers(false, false), answers(true, true), quick, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ops = std::make_shared<ScriptedOps>();
    ops->by_endpoint[kMirror] = c.mirror;
    ops->by_endpoint[kGithub] = c.github;
    EXPECT_EQ(race(ops, {kMirror, kGithub}, c.policy), c.want);
    // The loser is still inside its probe, and it has been told to stop.
    ASSERT_TRUE(twtest::eventually([&] { return ops->held_now() == 1; }));
    // Exactly one token: only the loser was held, and it is the loser's own token that must show
    // the stop request.
    ASSERT_EQ(ops->tokens_of_held().size(), 1u);
    EXPECT_TRUE(ops->tokens_of_held()[0].stop_requested());
    EXPECT_GE(ops.use_count(), 2);  // the loser's thread still holds the operations
    // The held probe ignores its token, so without this it would sit out its 60 s bound and keep
    // the operations alive past the check below.
    ops->release_probes();
    EXPECT_TRUE(twtest::eventually([&] { return ops->held_now() == 0 && ops.use_count() == 1; }));
  }
}

// A second attempt while one runs waits for it and answers the same outcome; the attempt's body
// runs once. Every wait here is on a condition with a bound, so a fault fails instead of hanging.
TEST(UpdateSources, SingleFlightJoinsTheRunningAttempt) {
  UpdaterState st(Installation{}, nullptr);
  std::promise<void> release;
  // A shared future can be waited on more than once, so if the body wrongly ran twice, the count
  // would show it instead of the second wait failing.
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> runs{0};
  std::atomic<bool> entered{false};
  // The count goes up before `entered` is set, so a test that sees `entered` knows the run is
  // already counted.
  auto body = [&] {
    ++runs;
    entered = true;
    if (gate.wait_for(seconds(30)) != std::future_status::ready) return Json("gate never opened");
    return Json{{"outcome", "installed"}, {"version", "2.0.0"}};
  };
  auto first = std::async(std::launch::async, [&] { return st.single_flight(body); });
  ASSERT_TRUE(twtest::eventually([&] { return entered.load(); }));
  auto second = std::async(std::launch::async, [&] { return st.single_flight(body); });
  // The gate may open only once the second call is waiting. If it opened sooner, the first attempt
  // could finish before the second call arrived, which would then rightly run an attempt of its
  // own and make the count 2.
  ASSERT_TRUE(twtest::eventually([&] { return st.waiters() == 1; }));
  EXPECT_EQ(runs.load(), 1);
  release.set_value();
  ASSERT_EQ(first.wait_for(seconds(30)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(seconds(30)), std::future_status::ready);
  const Json want = {{"outcome", "installed"}, {"version", "2.0.0"}};
  EXPECT_EQ(first.get(), want);
  EXPECT_EQ(second.get(), want);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(st.waiters(), 0u);
  // Once it has answered, the next call runs an attempt of its own.
  EXPECT_EQ(st.single_flight([] { return Json{{"outcome", "no_update"}}; }), Json({{"outcome", "no_update"}}));
  // An attempt that throws answers "unreachable" with its reason, and the next one runs.
  auto thrown = st.single_flight([]() -> Json { throw std::runtime_error("boom"); });
  EXPECT_EQ(thrown["outcome"], "unreachable");
  EXPECT_EQ(thrown["per_source"][0], "update attempt failed: boom");
  // Shows that the exception also ended the running attempt; if it were still marked as running,
  // this call would wait for it instead of running its own body.
  EXPECT_EQ(st.single_flight([] { return Json{{"outcome", "no_update"}}; }), Json({{"outcome", "no_update"}}));
}

// The path has no lib/tarnwick/versions/<version> above its bin directory, unlike an installed
// prefix. The refusal must also carry a reason, of which only the word "self-updating" is fixed
// here.
TEST(UpdateSources, InstallationOfTheBuildTreeDoesNotUpdateItself) {
  auto inst = installation_of("/work/main/build/bin/tarnwick");
  EXPECT_FALSE(inst.self_updating);
  EXPECT_NE(inst.why_not.find("self-updating"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::update_sources
