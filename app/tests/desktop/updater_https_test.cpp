// The platform updater against a local HTTPS server: manifests, downloads under the stall
// watchdog (with a scaled policy), minisign checks with keys made for the run, and installs into a
// self-updating prefix; then whole attempts over the two sources, and two attempts at once.
// After every refusal `current` and the installed version are as they were and nothing is staged.

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <sstream>
#include <stop_token>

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
  // Limits not set here keep StallPolicy's own defaults. The values are tied to the transfer rates
  // used in the cases below, so changing one means checking those rates again.
  StallPolicy p;
  // Bytes per second over rate_window. It lies between the 4000 of the trickle cases, which the
  // rate check must catch, and the 30000 and 60000 of the cases that must pass it. The refusal
  // text "below 20 KB/s over 1 s" is made of this value and the window.
  p.min_rate = 20000;
  // Shorter than a payload may take: the case built with 180000 bytes of filler at 60000 a second
  // runs for about 3 s and must still install, so this limit may not be applied to the payload
  // transfer.
  p.updater_timeout = seconds(2);
  p.connect_timeout = seconds(2);
  p.first_byte_timeout = seconds(1);
  p.idle_timeout = seconds(1);
  p.rate_window = seconds(1);
  // Both caps are far longer than any case runs, so they end nothing unless a case lowers one
  // itself.
  p.cap_with_fallback = seconds(60);
  p.cap_last_source = seconds(60);
  p.probe_timeout = seconds(2);
  return p;
}

// The server, its folder and the keys are made once and shared by the tests of the suite, while
// each test gets a new fixture object. Routes are set anew by each test or case. The request log
// runs on across tests, so a count has to be taken against an earlier one or on a path that one
// test alone uses.
class UpdaterHttps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder comes first because the server's root and both key files are made inside it.
    dir_ = new fs::path(make_temp_dir("tw-upd-"));
    server_ = new Server(*dir_ / "srv");
    keys_ = new std::vector<Key>{make_key(*dir_, "trusted"), make_key(*dir_, "other")};
  }
  static void TearDownTestSuite() {
    // The server goes before the folder that holds its root, and the path object goes last because
    // remove_all still reads it.
    delete server_;
    delete keys_;
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }

  static Server& server() { return *server_; }
  // The index follows the order in SetUpTestSuite. This is the key every updater made by updater()
  // is configured with; a payload signed with other() must be refused.
  static const Key& trusted() { return (*keys_)[0]; }
  static const Key& other() { return (*keys_)[1]; }

  std::unique_ptr<UpdaterOps> updater(const fs::path& prefix) const {
    // The server's own CA goes in with the key, so that certificate checks stay on and still
    // accept the local server.
    return platform::make_updater(platform::UpdaterOptions{prefix, trusted().config_value(), server().ca()});
  }

  // A signed payload under the server's root; `name` is its file name there.
  struct Payload {
    // Without a leading slash; manifest() and the routes add it.
    std::string name;
    // The size of the archive on disk, which is what goes over the wire, and not what it unpacks
    // to.
    std::uint64_t size;
    std::string minisig;
  };
  Payload payload(const std::string& name, const std::vector<Entry>& entries, const std::string& comment,
                  const Key& key, bool legacy = false) const {
    const fs::path file = server().root() / name;
    // The file must be complete before the return line, which measures it and signs its bytes. It
    // stays under the root until the suite ends, so a test needs a name of its own.
    write_archive(file, entries);
    return {name, fs::file_size(file), sign(key, file, comment, legacy)};
  }
  // `source` changes nothing but the host in the URL: 0 is the one whose routes are under
  // "mirror", 1 the one under "github". Size and signature are the same for both, as the two serve
  // the same file.
  static Json manifest(const std::string& version, const Payload& p, int source = 0) {
    return Json{{"version", version},
                {"linux-x86_64",
                 {{"url", server().url(source, "/" + p.name)}, {"size", p.size}, {"minisig", p.minisig}}}};
  }

  static inline fs::path* dir_ = nullptr;
  static inline Server* server_ = nullptr;
  static inline std::vector<Key>* keys_ = nullptr;
  // Numbers the file names within one test. It starts at 0 again in the next test, so each test
  // that uses it also needs its own prefix, here "payload-" and "abandoned-".
  int serial_ = 0;
};

// The trusted comment is covered by the signature and has to name the offered version and
// platform. With 1.1.0 offered, a valid signature that says "tarnwick 1.0.5 linux-x86_64" is
// refused, which stops an old signed archive from passing as a new one.
std::string comment_for(const std::string& v) { return "tarnwick " + v + " linux-x86_64"; }

// What a case expects: the result's kind and a part of its text.
struct Want {
  std::size_t kind;  // index in SourceResult
  std::string text;
};
// These follow the order of the alternatives in SourceResult, because the tests compare index().
// message_of goes by type, so it would not notice a reordering; these numbers have to be changed
// along with the variant.
constexpr std::size_t kNoUpdate = 0, kManifestFailed = 1, kDownloadFailed = 2, kInstalled = 3, kInstallFailed = 4;

// For an install the text is the version, so a case can check what was installed through the same
// Want.text that holds a part of the error in the other cases.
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
  // Runs after the payload has been written and signed, so a change to the size or signature in
  // the manifest leaves the file itself as it was. It may also tighten the policy for its own
  // case.
  std::function<void(Json& manifest, Json& route, StallPolicy& policy)> edit = nullptr;
  // Whether try_source is told that another source is left to try. With one left, a slow transfer
  // is given up; on the last source the same 4000 bytes a second is accepted, since slow is better
  // than nothing.
  bool has_fallback = true;
  // By default an install is expected, and the empty text matches any version.
  Want want = {kInstalled, ""};
};

TEST_F(UpdaterHttps, OneSourceCases) {
  // Adds bad entries to an archive that is otherwise good, so that the refusal can come from
  // nothing but the added entry. The archive is built for 1.1.0, which is why the cases that use
  // it keep the default version.
  const auto with = [](std::vector<Entry> extra, bool drop_twick = false) {
    auto e = good_entries("1.1.0");
    // Index 2 of good_entries is bin/twick. The erase comes before the appends and counts on that
    // order.
    if (drop_twick) e.erase(e.begin() + 2);
    for (auto& x : extra) e.push_back(std::move(x));
    return e;
  };
  // A second archive signed with the trusted key, for a signature of other bytes.
  const Payload decoy = payload("decoy.tar.gz", good_entries("9.9.9"), comment_for("1.1.0"), trusted());
  // Used in two places that are checked separately: as the payload URL in a manifest, refused when
  // the manifest is read, and as a redirect target, refused during the transfer.
  const std::string http_url = "http://127.0.0.1:" + std::to_string(server().port(0)) + "/p";
  // On the second source, so the redirect that must be followed also leads to a different host
  // entry than the one that was asked.
  const std::string redirect_ok = server().url(1, "/moved.tar.gz");

  // The version cases are picked so that comparing text gives the wrong answer. From 1.9.0 to
  // 1.10.0 the text goes down, '1' being less than '9', but 10 is more than 9, so it is an update;
  // the reverse pair must be none. A pre-release such as 1.1.0-rc.1 counts as older than 1.1.0.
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
         // About 2 s for 60000 bytes of filler. The rate is above min_rate, so the slow-transfer
         // check stays quiet and the 1 s cap below is what ends the download.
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
    // Each case gets its own prefix, with the running version installed and `current` pointing at
    // it, so an install in one case cannot show up in the next.
    const fs::path prefix = make_prefix(make_temp_dir("tw-prefix-"), c.current);
    // The target of the `current` link and the sorted names in versions/. Comparing the pair later
    // shows a switched link as well as a stage or download left behind.
    const auto before = layout(prefix);
    const std::string name = "payload-" + std::to_string(++serial_) + ".tar.gz";
    // Anything the case leaves empty is derived from c.version, so a case that changes the version
    // alone still gets a matching archive and trusted comment.
    const auto p = payload(name, c.entries.empty() ? good_entries(c.version) : c.entries,
                           c.comment.empty() ? comment_for(c.version) : c.comment, c.other_key ? other() : trusted(),
                           c.legacy);
    Json m = manifest(c.version, p);
    Json route = {{"file", name}};
    // A fresh copy for each case, so the cap lowered by one does not reach those after it.
    StallPolicy policy = scaled();
    Json routes;
    if (c.edit) c.edit(m, route, policy);
    // A null manifest gets no route, and the server answers 404. A string is sent as it stands,
    // which lets a case serve text that is not JSON; dump() would have quoted it into a valid JSON
    // string.
    if (!m.is_null()) routes["mirror"]["/latest-v2.json"] = {{"body", m.is_string() ? m.get<std::string>() : m.dump()}};
    // "moved_file" is a note from the redirect case to this loop and not a route option. It names
    // the file the second source is to serve, and is taken out before the server gets the route.
    if (route.contains("moved_file")) {
      routes["github"]["/moved.tar.gz"] = {{"file", route["moved_file"]}};
      route.erase("moved_file");
    }
    routes["mirror"]["/" + name] = route;
    // The routes of the previous case have to be gone after this call: the manifest path is the
    // same for each case, and the missing manifest must give a 404.
    server().set_routes(routes);

    // A new updater for each case, so no connection opened in an earlier case is used again here.
    auto ops = updater(prefix);
    // The running version is passed in by the test; it is the same one make_prefix put in place,
    // and the offered version is compared with it.
    const SourceResult r = try_source(*ops, policy, server().endpoint(0), c.current, c.has_fallback);
    EXPECT_EQ(r.index(), c.want.kind) << message_of(r);
    // An empty text is found at position 0 of any message, so the cases without one check just the
    // kind of result.
    EXPECT_NE(message_of(r).find(c.want.text), std::string::npos) << message_of(r);

    const auto after = layout(prefix);
    if (c.want.kind == kInstalled) {
      // The link is relative to lib/tarnwick, so the whole prefix can be moved without breaking
      // it.
      EXPECT_EQ(after.first, "versions/" + c.version);
      std::vector<std::string> both = {c.current, c.version};
      // Sorted as text to match layout(), not by version: after 1.9.0 to 1.10.0 the expected list
      // is "1.10.0", "1.9.0". The old version stays beside the new one.
      std::sort(both.begin(), both.end());
      EXPECT_EQ(after.second, both);
      const fs::path v = prefix / "lib/tarnwick/versions" / c.version;
      // The version is written into the script, so this tells the offered archive from the folder
      // that was there before.
      EXPECT_EQ(slurp(v / "bin/twick"), "#!/bin/sh\necho twick " + c.version + "\n");
      struct stat st {};
      ASSERT_EQ(::stat((v / "bin/twick").c_str(), &st), 0);
      // Modes are set by the install and not copied. The archive's own modes differ from both
      // expected values, so a plain copy would fail here and below.
      EXPECT_EQ(st.st_mode & 07777, 0755u);  // 0775 in the archive
      ASSERT_EQ(::stat((v / "share/doc.txt").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u);  // 0600 in the archive
    } else {
      // Nothing switched, the old version is whole, no stage or download is left.
      EXPECT_EQ(after, before);
      // layout() sees names and not contents, so the old program is looked up on its own.
      EXPECT_TRUE(fs::is_regular_file(prefix / "lib/tarnwick/versions" / c.current / "bin/twick"));
    }
    // An entry that climbed from a stage into versions/ would already differ in layout(); this
    // looks one step further, in the prefix itself.
    EXPECT_FALSE(fs::exists(prefix / "x"));
    std::error_code ec;
    fs::remove_all(prefix, ec);
  }
}

// --- connections ---

// The manifest and a payload on the same host go over one TLS connection.
TEST_F(UpdaterHttps, CheckAndDownloadShareOneConnection) {
  const fs::path prefix = make_prefix(make_temp_dir("tw-prefix-"), "1.0.0");
  const auto p = payload("shared.tar.gz", good_entries("1.1.0"), comment_for("1.1.0"), trusted());
  // A path used by this test alone, since connections_serving looks back over the requests of the
  // whole suite.
  const std::string endpoint_path = "/shared/latest-v2.json";
  server().set_routes({{"mirror", {{endpoint_path, {{"body", manifest("1.1.0", p).dump()}}},
                                   {"/" + p.name, {{"file", p.name}}}}}});
  auto ops = updater(prefix);
  const SourceResult r = try_source(*ops, scaled(), server().url(0, endpoint_path), "1.0.0", true);
  ASSERT_EQ(r.index(), kInstalled) << message_of(r);
  const auto manifest_conns = server().connections_serving("mirror", endpoint_path);
  // One request for the manifest means one entry. Without this check, two empty lists would pass
  // the comparison below.
  ASSERT_EQ(manifest_conns.size(), 1u);
  // Comparing the lists checks two things at once: the payload was asked for once, and on the
  // connection with the same number.
  EXPECT_EQ(server().connections_serving("mirror", "/" + p.name), manifest_conns);
  std::error_code ec;
  fs::remove_all(prefix, ec);
}

// A staged file that cannot be written ends the download with the write's own error instead of
// leaving the transfer waiting on the writer; the next attempt, once writing works, installs. The
// file-size limit makes every write past it fail with EFBIG (its signal ignored).
TEST_F(UpdaterHttps, AFailedWriteEndsTheDownloadWithItsError) {
  const fs::path prefix = make_prefix(make_temp_dir("tw-prefix-"), "1.0.0");
  const auto p = payload("unwritable.tar.gz", good_entries("1.1.0"), comment_for("1.1.0"), trusted());
  const std::string endpoint_path = "/unwritable/latest-v2.json";
  server().set_routes({{"mirror", {{endpoint_path, {{"body", manifest("1.1.0", p).dump()}}},
                                   {"/" + p.name, {{"file", p.name}}}}}});
  auto ops = updater(prefix);
  // Small enough that the first write of the payload crosses it; the check below makes sure the
  // archive is larger.
  constexpr rlim_t kLimit = 64;
  ASSERT_GT(p.size, kLimit);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process, so it must be ignored before the limit is
  // lowered.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Lowering the soft limit and keeping the hard one means the old value can be put back without
  // privileges.
  small.rlim_cur = kLimit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const SourceResult failed = try_source(*ops, scaled(), server().url(0, endpoint_path), "1.0.0", true);
  // The limit holds for the whole process, so it is lifted before any check that could return
  // early or write a longer report to a file.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(failed.index(), kDownloadFailed) << message_of(failed);
  // The reason is built with strerror instead of being written out, so the check follows the
  // wording of the C library in use.
  EXPECT_NE(message_of(failed).find("cannot write the download: " + std::string(std::strerror(EFBIG))), std::string::npos)
      << message_of(failed);
  // The same updater as before: the failed transfer must not leave it in a state that spoils the
  // next one.
  const SourceResult r = try_source(*ops, scaled(), server().url(0, endpoint_path), "1.0.0", true);
  EXPECT_EQ(r.index(), kInstalled) << message_of(r);
  std::error_code ec;
  fs::remove_all(prefix, ec);
}

// A transfer that ended early leaves no connection for a later request to read its leftovers
// from: the next attempt on the same updater connects afresh, shares that connection between its
// manifest and payload again, and installs.
TEST_F(UpdaterHttps, AttemptAfterAnAbandonedTransferConnectsAfresh) {
  struct Abandoned {
    std::string name;
    std::function<void(Json& manifest, Json& route)> edit;
    Want want;
  };
  const std::vector<Abandoned> cases = {
      {"the watchdog stops a payload gone silent", [](Json&, Json& r) { r["first_bytes"] = 100; },
       {kDownloadFailed, "no bytes for 1 s"}},
      {"the watchdog stops a payload that never starts", [](Json&, Json& r) { r["no_body"] = true; },
       {kDownloadFailed, "no first byte within 1 s"}},
      {"the payload runs over its announced size",
       [](Json& m, Json&) { m["linux-x86_64"]["size"] = m["linux-x86_64"]["size"].get<int>() - 10; },
       {kDownloadFailed, "larger than its announced size"}},
      {"the manifest runs over its cap", [](Json& m, Json&) { m["padding"] = std::string(70000, 'x'); },
       {kManifestFailed, "manifest is larger than"}},
  };
  // Each case makes two attempts with one updater, the first against an edited manifest or route
  // and the second against good ones on the same paths.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path prefix = make_prefix(make_temp_dir("tw-prefix-"), "1.0.0");
    const std::string tag = "abandoned-" + std::to_string(++serial_);
    const auto p = payload(tag + ".tar.gz", good_entries("1.1.0"), comment_for("1.1.0"), trusted());
    const std::string endpoint_path = "/" + tag + "/latest-v2.json", payload_path = "/" + p.name;
    // Used for both attempts. The paths stay the same, so connections_serving lists the two
    // attempts one after the other.
    const auto serve = [&](const Json& m, const Json& route) {
      server().set_routes({{"mirror", {{endpoint_path, {{"body", m.dump()}}}, {payload_path, route}}}});
    };
    Json m = manifest("1.1.0", p);
    Json route = {{"file", p.name}};
    c.edit(m, route);
    serve(m, route);
    // Made once per case, outside the attempts. With a second updater the fresh connection would
    // prove nothing.
    auto ops = updater(prefix);
    // No fallback is announced. The silence, first-byte and size limits must hold even on the last
    // source, unlike the minimum rate.
    const SourceResult failed = try_source(*ops, scaled(), server().url(0, endpoint_path), "1.0.0", false);
    ASSERT_EQ(failed.index(), c.want.kind) << message_of(failed);
    EXPECT_NE(message_of(failed).find(c.want.text), std::string::npos) << message_of(failed);

    serve(manifest("1.1.0", p), Json{{"file", p.name}});
    const SourceResult again = try_source(*ops, scaled(), server().url(0, endpoint_path), "1.0.0", false);
    ASSERT_EQ(again.index(), kInstalled) << message_of(again);
    EXPECT_EQ(layout(prefix).first, "versions/1.1.0");

    const auto manifest_conns = server().connections_serving("mirror", endpoint_path);
    const auto payload_conns = server().connections_serving("mirror", payload_path);
    // One manifest request per attempt, so entry 0 belongs to the failed attempt and entry 1 to
    // the good one.
    ASSERT_EQ(manifest_conns.size(), 2u);
    // When the manifest itself failed, the first attempt did not get as far as the payload, which
    // leaves the one request of the second attempt.
    ASSERT_EQ(payload_conns.size(), c.want.kind == kManifestFailed ? 1u : 2u);
    // The connection on which the transfer was cut off. With A and B as the two connections, a
    // silent payload gives manifests A, B and payloads A, B; an oversized manifest gives manifests
    // A, B and payload B. In both, A is the abandoned one.
    const int abandoned = c.want.kind == kManifestFailed ? manifest_conns[0] : payload_conns[0];
    EXPECT_NE(manifest_conns[1], abandoned);
    // back() is the second attempt's payload whether the list has one entry or two, so this check
    // fits both kinds of failure.
    EXPECT_EQ(payload_conns.back(), manifest_conns[1]);
    std::error_code ec;
    fs::remove_all(prefix, ec);
  }
}

// --- whole attempts over the two sources ---

// An application on the headless shell whose updater runs against the test server, in a
// temporary HOME, with the settings loaded and a self-updating prefix at the running version.
struct AttemptApp {
  // `installation` stands in for the one the running executable would read; by default the
  // self-updating prefix made here.
  AttemptApp(const Server& server, const Key& key, StallPolicy policy,
             const std::function<Installation(const fs::path& prefix)>& installation = nullptr) {
    home = make_temp_dir("tw-home-");
    // getenv returns a pointer into the environment that the setenv below may invalidate, so the
    // value is copied first. A null means HOME was not set, which the destructor has to tell apart
    // from an empty one.
    const char* old = ::getenv("HOME");
    if (old) saved_home = old;
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    // Made after HOME points to the temporary folder and XDG_CONFIG_HOME is gone, so that settings
    // are looked up there and not in those of the user running the tests.
    AppConfig cfg = make_app_config();
    // The order matters: endpoint 0 is the mirror and endpoint 1 is github, the names that the
    // remembered source and the per-source messages use.
    cfg.shipped_updater = Json{{"endpoints", {server.endpoint(0), server.endpoint(1)}}, {"pubkey", key.config_value()}};
    cfg.updater = cfg.shipped_updater;
    app = std::make_unique<App>(std::make_shared<shell::HeadlessShell>(), cfg);
    // remember(), memory() and the attempts look this state up in the app, so it has to be
    // registered before any of them runs.
    app->states().manage(std::make_shared<SettingsState>(settings::load(*app)));
    // Uses the app's own version, so the version the app compares with is the one installed in the
    // prefix.
    prefix = make_prefix(home / "prefix", cfg.version);
    // Copied into strings that the factory below captures by value, because UpdaterState keeps the
    // factory after this constructor's arguments are out of reach.
    const std::string pubkey = key.config_value(), ca = server.ca();
    // The installation is worked out here, once, after the prefix exists. A test that passes its
    // own function can therefore change the prefix in it before it is judged.
    state = std::make_shared<UpdaterState>(
        installation ? installation(prefix) : Installation{true, prefix, ""},
        [pubkey, ca](const Installation& i) { return platform::make_updater(platform::UpdaterOptions{i.prefix, pubkey, ca}); },
        policy);
    app->states().manage(state);
  }
  ~AttemptApp() {
    // The app is destroyed while its temporary HOME is still set and on disk, so that nothing it
    // does on the way out reaches the real one.
    app.reset();
    if (saved_home)
      ::setenv("HOME", saved_home->c_str(), 1);
    else
      ::unsetenv("HOME");
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  void remember(const char* source) {
    // Goes through the settings like a real change. A remembered source that has not failed is
    // tried first without a probe race, which makes the order of requests in these tests fixed.
    auto r = settings::apply_patch(*app, *app->state<SettingsState>(),
                                   Json{{"update_source_memory", {{"last_good", source}, {"last_good_failed", false}}}});
    // A failure here returns from this helper alone; the calling test goes on.
    ASSERT_TRUE(r.ok());
  }
  // Read from the settings on each call, so after an attempt it shows what that attempt stored.
  SourceMemory memory() { return app->state<SettingsState>()->get().update_source_memory; }

  fs::path home, prefix;
  std::optional<std::string> saved_home;
  std::unique_ptr<App> app;
  std::shared_ptr<UpdaterState> state;
};

// Matches whole lines of the server's log, in the form "mirror GET /path".
std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST_F(UpdaterHttps, StalledFirstSourceFallsOverToTheSecond) {
  AttemptApp a(server(), trusted(), scaled());
  a.remember("mirror");  // mirror first, without a probe race
  // A version far above any the app is likely to be built with, so the offer counts as newer
  // without knowing the running version.
  const auto p = payload("fallover.tar.gz", good_entries("99.0.0"), comment_for("99.0.0"), trusted());
  // Both sources offer the same archive, but each manifest points to its own host. The mirror's
  // manifest is good and its payload sends no body, so the first-byte limit ends the download
  // there and the attempt moves on to github.
  server().set_routes({{"mirror", {{"/latest-v2.json", {{"body", manifest("99.0.0", p, 0).dump()}}},
                                   {"/fallover.tar.gz", {{"file", p.name}, {"no_body", true}}}}},
                       {"github", {{"/latest-v2.json", {{"body", manifest("99.0.0", p, 1).dump()}}},
                                   {"/fallover.tar.gz", {{"file", p.name}}}}}});
  const Json outcome = attempt(*a.app);
  EXPECT_EQ(outcome, Json({{"outcome", "installed"}, {"version", "99.0.0"}}));
  EXPECT_EQ(layout(a.prefix).first, "versions/99.0.0");
  // The source that worked replaces the one remembered before, so the next attempt starts with
  // github.
  EXPECT_EQ(a.memory(), (SourceMemory{"github", false}));
  const auto log = server().requests();
  // No count from before is needed, since no other test asks for this file name. One request each
  // means that the mirror was not tried again.
  EXPECT_EQ(count(log, "mirror GET /fallover.tar.gz"), 1u);
  EXPECT_EQ(count(log, "github GET /fallover.tar.gz"), 1u);
}

TEST_F(UpdaterHttps, BothManifestsFailingIsUnreachableAndMarksTheRememberedSource) {
  AttemptApp a(server(), trusted(), scaled());
  a.remember("github");
  // Two different failures, so the messages can be told apart: "[]" is valid JSON but not an
  // object, and github has no routes at all, which gives a 404.
  server().set_routes({{"mirror", {{"/latest-v2.json", {{"body", "[]"}}}}}, {"github", Json::object()}});
  const Json outcome = attempt(*a.app);
  // The messages come in the order the sources were tried, which starts with the remembered one.
  EXPECT_EQ(outcome, Json({{"outcome", "unreachable"},
                           {"per_source", {"github: manifest failed: the server answered HTTP 404",
                                           "mirror: manifest failed: manifest is not a JSON object"}}}));
  // When both fail, the remembered source keeps its name and is marked as failed.
  EXPECT_EQ(a.memory(), (SourceMemory{"github", true}));
  EXPECT_EQ(layout(a.prefix).first, "versions/" + a.app->config().version);
}

// Two attempts at once: the second waits for the first and answers its outcome; one download.
TEST_F(UpdaterHttps, TwoAttemptsAtOnceDownloadOnce) {
  AttemptApp a(server(), trusted(), scaled());
  a.remember("mirror");
  const auto p = payload("once.tar.gz", good_entries("98.0.0"), comment_for("98.0.0"), trusted());
  std::error_code ec;
  // The server holds a response with "wait_for" until this file exists in its root, so one left
  // there would release the download at once.
  fs::remove(server().root() / "release-once", ec);
  server().set_routes({{"mirror", {{"/latest-v2.json", {{"body", manifest("98.0.0", p).dump()}}},
                                   {"/once.tar.gz", {{"file", p.name}, {"wait_for", "release-once"}}}}}});
  // Counted before the attempts, as /latest-v2.json is asked for in other tests too; the checks at
  // the end compare with these numbers.
  const auto before = count(server().requests(), "mirror GET /once.tar.gz");
  const auto manifests_before = count(server().requests(), "mirror GET /latest-v2.json");
  const auto github_before = count(server().requests(), "github GET /latest-v2.json");
  auto first = std::async(std::launch::async, [&] { return attempt(*a.app); });
  // The first attempt's download is held by the server until released.
  ASSERT_TRUE(twtest::eventually([&] { return count(server().requests(), "mirror GET /once.tar.gz") == before + 1; }));
  // Started once the first attempt is known to be downloading, which settles which of the two
  // waits.
  auto second = std::async(std::launch::async, [&] { return attempt(*a.app); });
  // The download is released after the second attempt is seen waiting. Released sooner, the first
  // could finish and the second would then run an attempt of its own.
  ASSERT_TRUE(twtest::eventually([&] { return a.state->waiters() == 1; }));
  spit(server().root() / "release-once", "");
  // A bounded wait, so a deadlock between the two is reported here instead of hanging in get().
  ASSERT_EQ(first.wait_for(seconds(30)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(seconds(30)), std::future_status::ready);
  const Json want = {{"outcome", "installed"}, {"version", "98.0.0"}};
  EXPECT_EQ(first.get(), want);
  EXPECT_EQ(second.get(), want);
  // One attempt ran: one manifest and one download, and the other source was never asked.
  EXPECT_EQ(count(server().requests(), "mirror GET /once.tar.gz"), before + 1);
  EXPECT_EQ(count(server().requests(), "mirror GET /latest-v2.json"), manifests_before + 1);
  EXPECT_EQ(count(server().requests(), "github GET /latest-v2.json"), github_before);
}

// A cancelled probe ends at once, long before its own time-out, and counts as no answer.
TEST_F(UpdaterHttps, StoppedProbeEndsWithoutAnAnswer) {
  std::error_code ec;
  fs::remove(server().root() / "release-probe", ec);
  server().set_routes({{"github", {{"/probe", {{"body", "ok"}, {"wait_for", "release-probe"}}}}}});
  StallPolicy policy = scaled();
  // Much longer than the 10 s allowed below, so a probe that ends in time was ended by the stop
  // request and not by its own limit.
  policy.probe_timeout = seconds(60);
  // An empty folder is enough, since a probe installs nothing.
  auto ops = updater(make_temp_dir("tw-prefix-"));
  const auto before = count(server().requests(), "github GET /probe");
  std::stop_source stop;
  auto answered = std::async(std::launch::async, [&] { return ops->probe(server().url(1, "/probe"), policy, stop.get_token()); });
  // Waits until the server has the request, so the stop meets a probe under way and not one that
  // has yet to start.
  ASSERT_TRUE(twtest::eventually([&] { return count(server().requests(), "github GET /probe") == before + 1; }));
  stop.request_stop();
  ASSERT_EQ(answered.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_FALSE(answered.get());
  // Lets the server finish the response it is still holding.
  spit(server().root() / "release-probe", "");
}

// --- leftovers, locks and the install's limits ---

// Holds an flock on `path` from a child process until released, as an attempt of another
// process would. The child keeps none of this process's other files open.
class LockInOtherProcess {
 public:
  explicit LockInOtherProcess(const fs::path& path) {
    // Two pipes keep the processes in step. On `ready` the child reports whether it has the lock;
    // `hold` carries no data, and the end of its stream tells the child to leave.
    int ready[2], hold[2];
    // Close-on-exec keeps the ends out of programs started meanwhile; a stray copy of the write
    // end of `hold` would keep the child, and its lock, alive. If this fails, locked() stays false
    // and the test stops on it.
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    // Taken before the fork, so the child does not have to build the string.
    const std::string p = path.native();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Closes the child's own copy of the write end of `hold` as well. With that open, the read
      // below would not see the end of the stream and release() would wait for good. 0 to 2 are
      // left alone.
      for (int fd = 3; fd < 4096; ++fd)
        if (fd != ready[1] && fd != hold[0]) ::close(fd);
      // Opened after the fork, so the lock belongs to an open file of the child's and goes away
      // when the child exits.
      const int fd = ::open(p.c_str(), O_RDWR | O_CREAT, 0644);
      const char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 1 : 0;
      // Leaves with _exit, so the exit handlers and static destructors copied from the test
      // process do not run a second time.
      if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
      char c;
      // Blocks until the parent closes its end; nothing is sent on this pipe.
      while (::read(hold[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char ok = 0;
    // Waits for the child's report, so the lock is held once the constructor returns. The parent
    // has closed its write end of `ready`, so if the child dies first the read gives 0 and
    // locked() is false instead of blocking.
    locked_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
  }
  ~LockInOtherProcess() { release(); }
  bool locked() const { return locked_; }
  void release() {
    // Makes a second call harmless: a test may release early, and the destructor calls this again.
    if (hold_ < 0) return;
    ::close(hold_);
    hold_ = -1;
    int status = 0;
    // Closing the pipe merely asks the child to leave. Waiting for its exit makes sure the lock is
    // free when release() returns.
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool locked_ = false;
};

// Whether some process waits for an flock on `path` (a "->" line of /proc/locks for its inode).
bool someone_waits_for(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::istringstream in(slurp("/proc/locks"));
  // /proc/locks writes a file as major:minor:inode followed by a space. With the colon and space
  // around it, inode 123 matches neither 5123 nor 1234.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (std::string line; std::getline(in, line);)
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

// An open, flock-ed file in this process: a download another attempt is still writing.
struct HeldFile {
  // Creates the file if it is missing, which the attempt test below relies on. An flock belongs to
  // the open file and not to the process, so code in this same process that opens the path again
  // still finds it locked.
  explicit HeldFile(const fs::path& p) : fd(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
      ::close(fd);
      // -1 tells the test that the lock was not had; the destructor then has nothing to close.
      fd = -1;
    }
  }
  ~HeldFile() {
    // Closing the descriptor is what gives up the lock.
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

TEST(UpdaterSweep, LeftoversGoWhatIsInUseStays) {
  struct Case {
    const char* name;
    std::vector<std::string> stages, downloads;  // made in versions/ before the sweep
    std::vector<std::string> in_use;             // downloads locked by another open file
    bool install_lock_held;                      // by another process
    std::vector<std::string> others;             // other entries of versions/ (folders)
    std::string current;                         // the folder `current` names (in versions/)
    std::vector<std::string> want_removed;
  };
  // Stages and downloads are guarded in different ways. A download stays while its own file is
  // locked; a stage stays while the install lock is held. So with an install running elsewhere the
  // stale download still goes and the stage does not. A name must also begin with exactly
  // ".stage-" or ".download-": ".stagex" and "download-2" are kept.
  const std::vector<Case> cases = {
      {"stale stage and download", {".stage-a1B2c3"}, {".download-x1Y2z3"}, {}, false, {}, "1.0.0",
       {".download-x1Y2z3", ".stage-a1B2c3"}},
      {"a running download stays", {".stage-a1B2c3"}, {".download-x1Y2z3", ".download-live00"},
       {".download-live00"}, false, {}, "1.0.0", {".download-x1Y2z3", ".stage-a1B2c3"}},
      {"an install in another process keeps the stages", {".stage-a1B2c3"}, {".download-x1Y2z3"}, {}, true, {},
       "1.0.0", {".download-x1Y2z3"}},
      {"names not ours stay", {}, {"x.download-1", "download-2"}, {}, false, {"stage-x", ".stagex", "2.0.0"},
       "1.0.0", {}},
      {"the folder current names stays, whatever its name", {".stage-cur000", ".stage-a1B2c3"}, {}, {}, false, {},
       ".stage-cur000", {".stage-a1B2c3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path prefix = make_prefix(make_temp_dir("tw-prefix-"), "1.0.0");
    const fs::path root = prefix / "lib/tarnwick", versions = root / "versions";
    for (const auto& st : c.stages) spit(versions / st / "bin/tarnwick", "partial");
    for (const auto& d : c.downloads) spit(versions / d, "partial download");
    for (const auto& o : c.others) fs::create_directories(versions / o);
    // Points `current` at a folder with a stage's name. Such a folder matches the pattern for
    // removal, and being the current one is all that saves it.
    if (c.current != "1.0.0") {
      fs::remove(root / "current");
      fs::create_directory_symlink("versions/" + c.current, root / "current");
    }
    // Held through pointers because a copy of a HeldFile would close the same descriptor and drop
    // the lock when destroyed.
    std::vector<std::unique_ptr<HeldFile>> held;
    for (const auto& d : c.in_use) {
      held.push_back(std::make_unique<HeldFile>(versions / d));
      ASSERT_GE(held.back()->fd, 0);
    }
    std::optional<LockInOtherProcess> other;
    if (c.install_lock_held) {
      // The lock file is in lib/tarnwick and not in versions/, so it does not appear in the lists
      // compared below.
      other.emplace(root / ".lock");
      ASSERT_TRUE(other->locked());
    }
    // Taken once everything is in place. Removing the expected names from it keeps the order, so
    // the rest can be compared with layout() directly.
    const auto before = layout(prefix).second;

    auto removed = platform::sweep_leftovers(prefix);
    // Folders are read in no particular order, so the answer is sorted before it is compared;
    // ".download-" comes before ".stage-".
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, c.want_removed);
    std::vector<std::string> want_left;
    for (const auto& name : before)
      if (std::find(c.want_removed.begin(), c.want_removed.end(), name) == c.want_removed.end())
        want_left.push_back(name);
    EXPECT_EQ(layout(prefix).second, want_left);
    EXPECT_EQ(layout(prefix).first, "versions/" + c.current);
    std::error_code ec;
    fs::remove_all(prefix, ec);
  }
}

// Leftovers go at the start of the next attempt, even one that downloads nothing.
TEST_F(UpdaterHttps, NextAttemptSweepsLeftovers) {
  AttemptApp a(server(), trusted(), scaled());
  a.remember("mirror");
  const fs::path versions = a.prefix / "lib/tarnwick/versions";
  spit(versions / ".stage-Ab12Cd/bin/tarnwick", "partial");
  spit(versions / ".download-Ef34Gh", "partial download");
  // Stands for a download still running. The lock is held by this very process, and the attempt
  // must respect it all the same.
  HeldFile running(versions / ".download-Ij56Kl");
  ASSERT_GE(running.fd, 0);
  // 0.0.1 is older than the running version, so the attempt ends after the manifest and its
  // payload URL needs no route.
  server().set_routes({{"mirror", {{"/latest-v2.json", {{"body", Json{{"version", "0.0.1"}, {"linux-x86_64", {{"url", server().url(0, "/x")}, {"size", 1}, {"minisig", "s"}}}}.dump()}}}}}});
  EXPECT_EQ(attempt(*a.app), Json({{"outcome", "no_update"}}));
  const std::string current = a.app->config().version;
  // The unlocked stage and download are gone and the locked download is left. It sorts before the
  // version because '.' comes before the digits.
  EXPECT_EQ(layout(a.prefix), std::make_pair("versions/" + current,
                                             std::vector<std::string>{".download-Ij56Kl", current}));
}

// An install waits while another process holds the install lock, and goes ahead once it is free.
TEST(UpdaterInstall, WaitsForTheInstallLockOfAnotherProcess) {
  const fs::path dir = make_temp_dir("tw-inst-");
  const fs::path prefix = make_prefix(dir / "prefix", "1.0.0");
  const fs::path archive = dir / "p.tar.gz";
  write_archive(archive, good_entries("1.1.0"));
  const fs::path lock = prefix / "lib/tarnwick/.lock";
  // Taken before the install starts, which therefore has to wait.
  LockInOtherProcess other(lock);
  ASSERT_TRUE(other.locked());
  const auto before = layout(prefix);
  // Run in a thread of its own, as the call does not return while the lock is held.
  auto installed = std::async(std::launch::async, [&] { return platform::install_archive(prefix, archive, "1.1.0"); });
  // The install is blocked on the lock: nothing is staged or switched meanwhile.
  ASSERT_TRUE(twtest::eventually([&] { return someone_waits_for(lock); }));
  // The waiter has been seen in /proc/locks, so this is the state of an install that has reached
  // the lock, not of one that has yet to begin.
  EXPECT_EQ(layout(prefix), before);
  other.release();
  ASSERT_EQ(installed.wait_for(seconds(30)), std::future_status::ready);
  // install_archive answers nothing on success and the reason of the refusal otherwise.
  EXPECT_EQ(installed.get(), std::nullopt);
  EXPECT_EQ(layout(prefix), std::make_pair(std::string("versions/1.1.0"), std::vector<std::string>{"1.0.0", "1.1.0"}));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(UpdaterInstall, CapsOnWhatAnArchiveUnpacksTo) {
  // Adds files of exactly the given sizes. A run of one letter compresses to very little, so the
  // caps can be met only by what is unpacked and not by the size of the archive.
  const auto with_files = [](std::vector<std::size_t> sizes) {
    auto e = good_entries("1.1.0");
    for (std::size_t i = 0; i < sizes.size(); ++i)
      e.push_back({"share/f" + std::to_string(i), AE_IFREG, 0644, std::string(sizes[i], 'x'), ""});
    return e;
  };
  // What the good archive's own files add to the total. With two files of 900 the whole is 1800 +
  // scripts: a cap of that value passes and one byte less is refused.
  const std::size_t scripts = good_entries("1.1.0")[1].content.size() + good_entries("1.1.0")[2].content.size() +
                              good_entries("1.1.0")[3].content.size();
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    // In the order the rows use it: bytes per file, bytes in all, number of entries. good_entries
    // has 4 entries, so one more file breaks a cap of 4.
    platform::UnpackCaps caps;
    std::optional<std::string> want;  // nothing: installed; else a part of the refusal
  };
  const std::vector<Case> cases = {
      {"entries at the cap", good_entries("1.1.0"), {1000, 10000, 4}, std::nullopt},
      {"one entry over the cap", with_files({1}), {1000, 10000, 4}, "more than 4 entries"},
      {"a file at the cap", with_files({1000}), {1000, 10000, 10}, std::nullopt},
      {"a file over the cap", with_files({1001}), {1000, 10000, 10}, "larger than the cap"},
      {"the whole at the cap", with_files({900, 900}), {1000, 1800 + scripts, 10}, std::nullopt},
      {"the whole over the cap", with_files({900, 900}), {1000, 1800 + scripts - 1, 10}, "unpacks to more than the cap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = make_temp_dir("tw-inst-");
    const fs::path prefix = make_prefix(dir / "prefix", "1.0.0");
    write_archive(dir / "p.tar.gz", c.entries);
    const auto before = layout(prefix);
    const auto got = platform::install_archive(prefix, dir / "p.tar.gz", "1.1.0", c.caps);
    if (!c.want) {
      EXPECT_EQ(got, std::nullopt);
      EXPECT_EQ(layout(prefix).first, "versions/1.1.0");
    } else {
      // Must be an ASSERT, as the next line reads the text.
      ASSERT_TRUE(got);
      EXPECT_NE(got->find(*c.want), std::string::npos) << *got;
      EXPECT_EQ(layout(prefix), before);  // `current` and versions/ as they were, no stage left
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

// The folder `current` names is never replaced, by its own name or through a link; a copy of
// the version that was never activated is.
TEST(UpdaterInstall, NeverReplacesTheFolderCurrentNames) {
  struct Case {
    const char* name;
    std::string version;
    std::function<void(const fs::path& versions)> setup;
    std::optional<std::string> want;  // nothing: installed; else a part of the refusal
  };
  // The link row cannot be caught by comparing names: 2.0.0 is not the running version's name, but
  // it leads to the same folder, and replacing it could harm the files in use.
  const std::vector<Case> cases = {
      {"the running version itself", "1.0.0", nullptr, "is the running version"},
      {"a link to the running version", "2.0.0",
       [](const fs::path& v) { fs::create_directory_symlink("1.0.0", v / "2.0.0"); }, "is the running version"},
      {"a copy never activated", "2.0.0", [](const fs::path& v) { spit(v / "2.0.0/old", "stale"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = make_temp_dir("tw-inst-");
    const fs::path prefix = make_prefix(dir / "prefix", "1.0.0");
    const fs::path versions = prefix / "lib/tarnwick/versions";
    // Put into the running version to show later that its folder was neither replaced nor emptied.
    spit(versions / "1.0.0/marker", "running");
    if (c.setup) c.setup(versions);
    write_archive(dir / "p.tar.gz", good_entries(c.version));
    // Taken after setup, so the link or the stale copy counts as part of what a refusal must leave
    // alone.
    const auto before = layout(prefix);
    const auto got = platform::install_archive(prefix, dir / "p.tar.gz", c.version);
    if (!c.want) {
      EXPECT_EQ(got, std::nullopt);
      EXPECT_EQ(layout(prefix).first, "versions/" + c.version);
      // The stale file has to be gone: the folder is replaced as a whole, not unpacked over.
      EXPECT_FALSE(fs::exists(versions / c.version / "old"));
      EXPECT_TRUE(fs::is_regular_file(versions / c.version / "share/doc.txt"));
    } else {
      ASSERT_TRUE(got);
      EXPECT_NE(got->find(*c.want), std::string::npos) << *got;
      EXPECT_EQ(layout(prefix), before);
    }
    // The running version is whole either way.
    EXPECT_EQ(slurp(versions / "1.0.0/marker"), "running");
    // The archive brings this file, so finding it here would mean that the new version was
    // unpacked into the running one.
    EXPECT_FALSE(fs::exists(versions / "1.0.0/share/doc.txt"));
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

// Which installations update themselves; the others say why.
TEST(UpdaterInstall, InstallationOfTable) {
  // Changing the owner takes root, while root is not bound by permission bits. Either way one of
  // the two last rows is skipped.
  const bool root_user = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void(const fs::path& prefix)> setup;
    bool applies;  // some rows need root (another owner), others a user that permissions bind
    std::optional<std::string> why_not;  // nothing: self-updating; else a part of the reason
  };
  // `current` is judged by the text of the link as well as by where it leads: the absolute link
  // points to the right folder and is still refused.
  const std::vector<Case> cases = {
      {"a self-updating prefix", nullptr, true, std::nullopt},
      {"current names another version",
       [](const fs::path& p) {
         fs::create_directories(p / "lib/tarnwick/versions/2.0.0/bin");
         fs::remove(p / "lib/tarnwick/current");
         fs::create_directory_symlink("versions/2.0.0", p / "lib/tarnwick/current");
       },
       true, "is not the one"},
      {"an absolute current",
       [](const fs::path& p) {
         fs::remove(p / "lib/tarnwick/current");
         fs::create_directory_symlink(p / "lib/tarnwick/versions/1.0.0", p / "lib/tarnwick/current");
       },
       true, "is not the one"},
      {"another user's prefix",
       [](const fs::path& p) { ASSERT_EQ(::chown((p / "lib/tarnwick").c_str(), 65534, 65534), 0); }, root_user,
       "belongs to another user or cannot be written"},
      {"a prefix that cannot be written",
       [](const fs::path& p) { fs::permissions(p / "lib/tarnwick/versions", fs::perms(0555)); }, !root_user,
       "belongs to another user or cannot be written"},
  };
  for (const auto& c : cases) {
    if (!c.applies) continue;
    SCOPED_TRACE(c.name);
    const fs::path dir = make_temp_dir("tw-inst-");
    const fs::path prefix = make_prefix(dir / "prefix", "1.0.0");
    if (c.setup) c.setup(prefix);
    // The path of the program inside its version folder, not through `current`, so it can be
    // compared with what `current` names.
    const auto inst = installation_of(prefix / "lib/tarnwick/versions/1.0.0/bin/tarnwick");
    EXPECT_EQ(inst.self_updating, !c.why_not);
    if (c.why_not) {
      EXPECT_NE(inst.why_not.find(*c.why_not), std::string::npos) << inst.why_not;
      // No prefix is given along with a reason, so a caller cannot install into one that was
      // turned down.
      EXPECT_TRUE(inst.prefix.empty());
    } else {
      EXPECT_EQ(inst.prefix, prefix);
    }
    std::error_code ec;
    // Without write permission on versions/ an ordinary user could not delete what is in it, and
    // the folder would stay behind.
    fs::permissions(prefix / "lib/tarnwick/versions", fs::perms(0755), ec);
    fs::remove_all(dir, ec);
  }
}

// An installation that does not update itself answers "unreachable" with its reason, and sends
// nothing.
TEST_F(UpdaterHttps, ForeignPrefixIsUnreachableWithoutARequest) {
  const bool root_user = ::geteuid() == 0;
  // Called from the constructor once the prefix exists, so the prefix is already spoilt when
  // installation_of looks at it. How it is spoilt depends on the user, for the same reason as in
  // the table above.
  AttemptApp a(server(), trusted(), scaled(), [&](const fs::path& prefix) {
    if (root_user)
      EXPECT_EQ(::chown((prefix / "lib/tarnwick").c_str(), 65534, 65534), 0);
    else
      fs::permissions(prefix / "lib/tarnwick/versions", fs::perms(0555));
    return installation_of(prefix / "lib/tarnwick/versions" / make_app_config().version / "bin/tarnwick");
  });
  server().set_routes(Json::object());
  // The log still holds the requests of earlier tests, so "sends nothing" is checked as an
  // unchanged total.
  const auto requests = server().requests().size();
  const Json outcome = attempt(*a.app);
  ASSERT_EQ(outcome["outcome"], "unreachable");
  // One entry and not one per source: the attempt stops before it picks a source, and the reason
  // takes the place of the per-source messages.
  ASSERT_EQ(outcome["per_source"].size(), 1u);
  EXPECT_EQ(outcome["per_source"][0], a.state->installation().why_not);
  EXPECT_NE(outcome["per_source"][0].get<std::string>().find("belongs to another user or cannot be written"),
            std::string::npos);
  EXPECT_EQ(server().requests().size(), requests);
  std::error_code ec;
  // Done before `a` goes out of scope, because its destructor removes the folder and needs write
  // permission for that.
  fs::permissions(a.prefix / "lib/tarnwick/versions", fs::perms(0755), ec);
}

}  // namespace
}  // namespace tarnwick::update_test
