/*
 * Finds, downloads and installs an update from one of two sources, a mirror and GitHub. `attempt`
 * lets one run happen at a time through `single_flight`; the run checks the configuration and the
 * installation, picks the order of the sources from the remembered result or from a probe race,
 * and calls `try_source` on them until one gives a final answer. During a download a `ByteWindow`
 * collects the arriving bytes and `stall_verdict` decides whether to give up. The collected
 * results then feed `next_memory`, which is saved in the settings, and `classify`, which makes the
 * JSON answer.
 */
#include "desktop/update_sources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <thread>

#include <curl/curl.h>

#include "base/log.h"
#include "core/build_config.h"
#include "core/dispatcher.h"

namespace tarnwick::update_sources {

namespace fs = std::filesystem;
using shell::Json;

namespace {

constexpr const char* kTarget = "tarnwick_lib::update_sources";

// Fractions are cut off, so 2.9 s counts as 2. The duration must not be negative, as the cast to
// unsigned would turn it into a huge number.
std::uint64_t whole_seconds(Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}
// Subtraction that stops at zero, for the case that a sample's time lies after the moment being
// judged.
Duration minus0(Duration a, Duration b) { return a > b ? a - b : Duration::zero(); }

}  // namespace

// --- stall detection ---

void ByteWindow::record(Duration at, std::uint64_t bytes) {
  // An empty chunk is no progress: it must neither count as the first byte nor reset the idle
  // time.
  if (bytes == 0) return;
  if (!first_) first_ = at;
  last_ = at;
  samples_.emplace_back(at, bytes);
  while (!samples_.empty()) {
    auto front = samples_.front().first;
    // Keeps the last 30 s, both ends included: at 45 s a sample from 15 s stays and one from 14 s
    // goes. A policy with a `rate_window` above 30 s would therefore sum too few bytes. A front
    // sample later than `at` ends the trimming.
    if (front > at || at - front <= 30s) break;
    samples_.pop_front();
  }
}

// Checks the limits in a fixed order: first byte, idle time, then cap and rate while another
// source is left, or the last source's cap alone. A slow but steady download from the last source
// is thus allowed to run on. Reaching a time limit exactly already counts as a stall.
std::optional<StallReason> stall_verdict(const ByteWindow& w, Duration elapsed, bool has_fallback,
                                         const StallPolicy& p) {
  if (!w.first()) {
    if (elapsed >= p.first_byte_timeout) return StallReason::NoFirstByte;
    return std::nullopt;
  }
  if (w.last() && minus0(elapsed, *w.last()) >= p.idle_timeout) return StallReason::NoBytes;
  if (has_fallback) {
    if (elapsed >= p.cap_with_fallback) return StallReason::OverCap;
    // The rate is judged once a full window has passed since the first byte; earlier the sum would
    // cover too short a time and look slow.
    if (minus0(elapsed, *w.first()) < p.rate_window) return std::nullopt;
    const Duration from = minus0(elapsed, p.rate_window);
    std::uint64_t sum = 0;
    // A sample exactly at the start of the window is left out. As an example, a window of 10 s
    // with a `min_rate` of 50000 needs 500000 bytes: 499999 is too slow, 500000 passes.
    for (const auto& [at, n] : w.samples())
      if (at > from) sum += n;
    if (sum < p.min_rate * whole_seconds(p.rate_window)) return StallReason::TooSlow;
    return std::nullopt;
  }
  if (elapsed >= p.cap_last_source) return StallReason::OverCap;
  return std::nullopt;
}

std::string describe(StallReason r, const StallPolicy& p) {
  switch (r) {
    case StallReason::NoFirstByte:
      return "no first byte within " + std::to_string(whole_seconds(p.first_byte_timeout)) + " s";
    case StallReason::NoBytes:
      return "no bytes for " + std::to_string(whole_seconds(p.idle_timeout)) + " s";
    case StallReason::TooSlow:
      // Whole-number division, so a rate of 1500 bytes is shown as 1 KB/s.
      return "below " + std::to_string(p.min_rate / 1000) + " KB/s over " +
             std::to_string(whole_seconds(p.rate_window)) + " s";
    case StallReason::OverCap:
      return "over the download time cap";
  }
  return {};
}

// --- sources and results ---

std::string_view source_name(SourceId s) { return s == SourceId::Mirror ? "mirror" : "github"; }

std::string describe(SourceId s, const SourceResult& r) {
  const std::string name(source_name(s));
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The last branch takes whatever the tests before it did not name, which is
        // `InstallFailed`. A new result type would end up there too unless it gets its own branch.
        if constexpr (std::is_same_v<T, NoUpdate>) return name + ": no update";
        else if constexpr (std::is_same_v<T, ManifestFailed>) return name + ": manifest failed: " + v.message;
        else if constexpr (std::is_same_v<T, DownloadFailed>)
          return name + ": download of v" + v.version + " failed: " + v.message;
        else if constexpr (std::is_same_v<T, Installed>) return name + ": installed v" + v.version;
        else return name + ": install of v" + v.version + " failed: " + v.message;
      },
      r);
}

// A source that got as far as the install has delivered its payload, so it is remembered as good
// even if installing failed. Otherwise, if the remembered source failed, it keeps its place but is
// marked, which makes the next run race the sources again. With "mirror" remembered, a failed
// mirror manifest followed by a GitHub install gives "github", unmarked.
SourceMemory next_memory(const SourceMemory& memory, const Results& results) {
  for (const auto& [src, r] : results)
    if (std::holds_alternative<Installed>(r) || std::holds_alternative<InstallFailed>(r))
      return SourceMemory{std::string(source_name(src)), false};
  if (memory.last_good && (*memory.last_good == "mirror" || *memory.last_good == "github")) {
    for (const auto& [src, r] : results)
      if (source_name(src) == *memory.last_good &&
          (std::holds_alternative<ManifestFailed>(r) || std::holds_alternative<DownloadFailed>(r)))
        return SourceMemory{memory.last_good, true};
  }
  // "No update" answers alone change nothing, so a mark set earlier stays.
  return memory;
}

// Ranks the results in passes: an install wins, then a failure that names a version, then "no
// update", and last "unreachable". A failed mirror download of 1.2.0 followed by "no update" from
// GitHub is therefore reported as a failure of 1.2.0.
shell::Json classify(const Results& results) {
  Json out = Json::object();
  auto per_source = [&] {
    Json a = Json::array();
    for (const auto& [src, r] : results) a.push_back(describe(src, r));
    return a;
  };
  for (const auto& [src, r] : results)
    if (auto* i = std::get_if<Installed>(&r)) {
      out["outcome"] = "installed";
      out["version"] = i->version;
      return out;
    }
  for (const auto& [src, r] : results) {
    const std::string* version = nullptr;
    if (auto* d = std::get_if<DownloadFailed>(&r)) version = &d->version;
    if (auto* f = std::get_if<InstallFailed>(&r)) version = &f->version;
    if (!version) continue;
    out["outcome"] = "failed";
    out["version"] = *version;
    // The source tried first, which need not be the one whose version is reported. `results`
    // cannot be empty inside this loop.
    out["first"] = std::string(source_name(results.front().first));
    out["platform"] = "linux";
    out["per_source"] = per_source();
    return out;
  }
  for (const auto& [src, r] : results)
    if (std::holds_alternative<NoUpdate>(r)) {
      out["outcome"] = "no_update";
      return out;
    }
  // Reached when manifests failed and nothing else happened, and also for an empty list, which
  // gives an empty "per_source".
  out["outcome"] = "unreachable";
  out["per_source"] = per_source();
  return out;
}

// --- configuration ---

namespace {
// libcurl's URL parser: an absolute URL with a scheme, or its message.
struct ParsedUrl {
  CURLU* h = nullptr;
  ParsedUrl() : h(curl_url()) {}
  ~ParsedUrl() { curl_url_cleanup(h); }
  // The handle has one owner; a copy would free it a second time.
  ParsedUrl(const ParsedUrl&) = delete;
  ParsedUrl& operator=(const ParsedUrl&) = delete;
  std::optional<std::string> get(CURLUPart part) const {
    // libcurl allocates the text, so it is copied and then released with `curl_free`.
    char* s = nullptr;
    if (curl_url_get(h, part, &s, 0) != CURLUE_OK || !s) return std::nullopt;
    std::string out(s);
    curl_free(s);
    return out;
  }
};
// Returns the error message, so a filled result means failure.
std::optional<std::string> parse_url(ParsedUrl& u, const std::string& text) {
  // The flag admits schemes libcurl cannot transfer, which is why callers test for https
  // themselves. Text without a scheme is refused, since no flag for guessing one is given.
  auto rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::string(curl_url_strerror(rc));
  return std::nullopt;
}
}  // namespace

std::string probe_url(std::string_view endpoint) {
  ParsedUrl u;
  // An endpoint that does not parse, or has no host, is used unchanged as the probe address.
  if (parse_url(u, std::string(endpoint))) return std::string(endpoint);
  auto host = u.get(CURLUPART_HOST);
  if (!host || host->empty()) return std::string(endpoint);
  std::string path = u.get(CURLUPART_PATH).value_or("/");
  auto slash = path.rfind('/');
  // Replaces the last part of the path: "/app/latest.json" becomes "/app/probe", and
  // "/latest.json" becomes "/probe". Other parts of the URL, such as a query, are left alone.
  path = (slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1)) + "probe";
  curl_url_set(u.h, CURLUPART_PATH, path.c_str(), 0);
  return u.get(CURLUPART_URL).value_or(std::string(endpoint));
}

// Gives either the two endpoints or the reason they were refused. The order matters: each position
// has to match the number of its `SourceId`, which is used as the index into this list.
std::variant<std::vector<std::string>, std::string> endpoints_from_config(const Json* config) {
  if (!config || !config->is_object()) return std::string("plugins.updater.endpoints missing");
  auto it = config->find("endpoints");
  if (it == config->end() || !it->is_array()) return std::string("plugins.updater.endpoints missing");
  if (it->size() != 2)
    return "plugins.updater.endpoints must hold exactly 2 entries, has " + std::to_string(it->size());
  std::vector<std::string> out;
  for (const auto& e : *it) {
    if (!e.is_string()) return std::string("endpoint is not a string");
    ParsedUrl u;
    auto text = e.get<std::string>();
    if (auto err = parse_url(u, text)) return "endpoint " + text + ": " + *err;
    // Stores the URL as libcurl writes it back, and the configured text if that fails.
    out.push_back(u.get(CURLUPART_URL).value_or(text));
  }
  return out;
}

// Returns the first reason to refuse the running configuration, or nothing when it may be used.
// `run_attempt` relies on this having passed before it unpacks the endpoints.
std::optional<std::string> updater_config_problem(const Json* running, const Json* shipped) {
  auto eps = endpoints_from_config(running);
  if (auto* err = std::get_if<std::string>(&eps)) return *err;
  // `running` is not null and is an object here, because `endpoints_from_config` has already
  // refused the other cases.
  if (auto it = running->find("dangerousInsecureTransportProtocol");
      it != running->end() && it->is_boolean() && it->get<bool>())
    return std::string("dangerousInsecureTransportProtocol is set outside the update bench");
  for (const auto& e : std::get<std::vector<std::string>>(eps)) {
    ParsedUrl u;
    // The result can be ignored, as these URLs went through the parser a moment ago.
    parse_url(u, e);
    if (u.get(CURLUPART_SCHEME).value_or("") != "https") return "endpoint " + e + " is not https";
  }
  auto key = running->find("pubkey");
  // A key that is missing or not text, on either side, counts as different, so the comparison
  // fails closed.
  const bool same = key != running->end() && key->is_string() && shipped && shipped->is_object() &&
                    shipped->contains("pubkey") && (*shipped)["pubkey"].is_string() &&
                    key->get<std::string>() == (*shipped)["pubkey"].get<std::string>();
  if (!same)
    return std::string(
        "plugins.updater.pubkey is not the public key of the shipped shell configuration (tarnwick.conf.json)");
  return std::nullopt;
}

std::string_view shipped_config_text() { return build_config::shell_config_text(); }

Json shipped_updater() {
  // With exceptions turned off a syntax error gives a discarded value, and like any missing level
  // it makes the result JSON null.
  auto doc = Json::parse(shipped_config_text(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return nullptr;
  auto p = doc.find("plugins");
  if (p == doc.end() || !p->is_object()) return nullptr;
  auto u = p->find("updater");
  if (u == p->end()) return nullptr;
  return *u;
}

// --- versions and manifests ---

std::optional<Version> parse_version(std::string_view text) {
  // Splits at the first dash: "1.4.0-beta.2" gives the parts 1, 4, 0 and the identifiers "beta"
  // and "2", while in "1.0.0-rc-1" the identifier is "rc-1". A leading "v" or a "+" suffix is
  // refused.
  Version v;
  auto dash = text.find('-');
  std::string_view core = text.substr(0, dash);
  if (core.empty()) return std::nullopt;
  std::size_t i = 0;
  while (true) {
    auto dot = core.find('.', i);
    auto part = core.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    // Nine digits at most keeps the number far below the 64-bit limit, so the conversion below
    // needs no error check. The empty test catches "1..2" and a trailing dot.
    if (part.empty() || part.size() > 9 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    std::uint64_t n = 0;
    std::from_chars(part.data(), part.data() + part.size(), n);
    v.parts.push_back(n);
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  if (dash != std::string_view::npos) {
    std::string_view pre = text.substr(dash + 1);
    // A dash with nothing after it makes the whole version invalid.
    if (pre.empty()) return std::nullopt;
    std::size_t j = 0;
    while (true) {
      auto dot = pre.find('.', j);
      auto id = pre.substr(j, dot == std::string_view::npos ? std::string_view::npos : dot - j);
      if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
          }))
        return std::nullopt;
      v.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      j = dot + 1;
    }
  }
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  const std::size_t n = std::max(a.parts.size(), b.parts.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Missing parts count as zero, so 1.2 and 1.2.0 are equal in this step.
    std::uint64_t x = i < a.parts.size() ? a.parts[i] : 0, y = i < b.parts.size() ? b.parts[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  // With equal numbers, a version without identifiers is the higher one: 1.0.0 comes after
  // 1.0.0-rc.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  auto numeric = [](const std::string& s) {
    // The limit of nine digits keeps `stoull` from overflowing; a longer run of digits is compared
    // as text.
    return s.size() <= 9 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    if (x == y) continue;
    const bool nx = numeric(x), ny = numeric(y);
    // Numbers compare by value, so "rc.2" is below "rc.10". A number ranks below a word, and two
    // words compare byte by byte.
    if (nx && ny) return std::stoull(x) < std::stoull(y) ? -1 : 1;
    if (nx != ny) return nx ? -1 : 1;
    return x < y ? -1 : 1;
  }
  if (a.pre.size() == b.pre.size()) return 0;
  // When one list is the beginning of the other, the shorter is lower: "rc" comes before "rc.1".
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

std::variant<Offer, std::string> parse_manifest(std::string_view body) {
  // The size is tested before parsing, so an oversized body costs no parsing work.
  if (body.size() > kManifestCap)
    return "manifest is larger than " + std::to_string(kManifestCap) + " bytes";
  auto doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::string("manifest is not JSON");
  if (!doc.is_object()) return std::string("manifest is not a JSON object");
  Offer o;
  auto v = doc.find("version");
  if (v == doc.end() || !v->is_string()) return std::string("manifest has no \"version\" text");
  o.version = v->get<std::string>();
  if (!parse_version(o.version)) return "manifest version \"" + o.version + "\" is malformed";
  auto p = doc.find(std::string(kPayloadKey));
  if (p == doc.end() || !p->is_object()) return "manifest has no \"" + std::string(kPayloadKey) + "\" entry";
  auto url = p->find("url");
  if (url == p->end() || !url->is_string()) return std::string("manifest payload has no \"url\" text");
  o.url = url->get<std::string>();
  {
    ParsedUrl u;
    if (auto err = parse_url(u, o.url)) return "manifest payload url " + o.url + ": " + *err;
    if (u.get(CURLUPART_SCHEME).value_or("") != "https") return "manifest payload url " + o.url + " is not https";
  }
  auto size = p->find("size");
  if (size == p->end() || !size->is_number_integer()) return std::string("manifest payload has no whole \"size\"");
  // The parser stores whole numbers from zero up as unsigned, so the other branch is left with
  // negative ones. A value written as 5.0 is a float and was refused above.
  if (size->is_number_unsigned()) {
    o.size = size->get<std::uint64_t>();
  } else {
    return std::string("manifest payload size is negative");
  }
  if (o.size == 0) return std::string("manifest payload size is 0");
  if (o.size > kPayloadCap)
    return "manifest payload size " + std::to_string(o.size) + " is over the cap of " + std::to_string(kPayloadCap) + " bytes";
  auto sig = p->find("minisig");
  if (sig == p->end() || !sig->is_string()) return std::string("manifest payload has no \"minisig\" text");
  o.minisig = sig->get<std::string>();
  if (o.minisig.size() > 4096) return std::string("manifest signature is too long");
  return o;
}

// --- the attempt ---

SourceResult try_source(UpdaterOps& ops, const StallPolicy& policy, const std::string& endpoint,
                        const std::string& current, bool has_fallback) {
  // The check has three outcomes: an error text, no offer, or an offer. The first two end here,
  // before the download clock starts.
  auto checked = ops.check(endpoint, current, policy);
  if (auto* err = std::get_if<std::string>(&checked)) return ManifestFailed{*err};
  auto& offer = std::get<std::optional<Offer>>(checked);
  if (!offer) return NoUpdate{};

  const auto start = std::chrono::steady_clock::now();
  // Guards `window`, so the chunk callback and the judge may be called from different threads.
  std::mutex m;
  ByteWindow window;
  auto since = [&] { return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start); };
  // Both callbacks refer to locals of this call, so `download` must not use them after it has
  // returned.
  ChunkFn on_chunk = [&](std::uint64_t n) {
    std::lock_guard lock(m);
    window.record(since(), n);
  };
  JudgeFn judge = [&]() -> std::optional<std::string> {
    std::lock_guard lock(m);
    if (auto r = stall_verdict(window, since(), has_fallback, policy)) return describe(*r, policy);
    return std::nullopt;
  };
  if (auto err = ops.download(*offer, policy, on_chunk, judge)) {
    ops.discard();
    return DownloadFailed{offer->version, *err};
  }
  // The error is held until `discard` has run, so what the download left is dropped after a good
  // install and after a failed one alike.
  auto err = ops.install(*offer);
  ops.discard();
  if (err) return InstallFailed{offer->version, *err};
  return Installed{offer->version};
}

// Probes both endpoints at once and returns the first that answers in time. The result is empty
// when both fail or the deadline passes. `endpoints` must hold at least two entries.
std::optional<SourceId> race(std::shared_ptr<UpdaterOps> ops, const std::vector<std::string>& endpoints,
                             const StallPolicy& policy) {
  // What the race and its probes share. A probe that is still running when the race has its answer
  // keeps this record (and `ops`) alive until it ends; what it reports then changes nothing.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<SourceId> winner;
    int finished = 0;
    // Set under the lock as soon as the winner has been read, so a probe that succeeds later
    // cannot name one.
    bool over = false;
    std::stop_source stop;
  };
  auto shared = std::make_shared<Shared>();
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + policy.probe_timeout;
  for (int i = 0; i < 2; ++i) {
    std::string addr = probe_url(endpoints[static_cast<std::size_t>(i)]);
    try {
      // The thread is detached and may outlive this call, so it takes everything by value or
      // shared pointer. The lock is taken after the probe, so a slow answer does not hold up the
      // other thread or the waiting caller.
      std::thread([ops, shared, addr = std::move(addr), i, policy, start] {
        const bool ok = ops->probe(addr, policy, shared->stop.get_token());
        const auto at = std::chrono::steady_clock::now() - start;
        std::lock_guard lock(shared->m);
        ++shared->finished;
        if (ok && at <= policy.probe_timeout && !shared->winner && !shared->over)
          shared->winner = static_cast<SourceId>(i);
        shared->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      log::warn(kTarget, "update_attempt: probe client: {}", e.what());
      // Counting a probe that could not start lets the wait below end once the other has finished,
      // and not at the deadline.
      std::lock_guard lock(shared->m);
      ++shared->finished;  // this source did not answer
    }
  }
  std::unique_lock lock(shared->m);
  shared->cv.wait_until(lock, deadline, [&] { return shared->winner || shared->finished == 2; });
  const auto w = shared->winner;
  shared->over = true;
  lock.unlock();
  // The race is decided: a probe still running is cancelled, and nobody waits for it.
  shared->stop.request_stop();
  log::info(kTarget, "update_attempt: probe race winner {}",
            w ? "Some(\"" + std::string(source_name(*w)) + "\")" : std::string("None"));
  return w;
}

// Decides whether the running copy may replace itself, from three conditions: the directory
// layout, the `current` link, and the rights on the directories. The first one that fails is
// explained in `why_not`. For a program at /opt/lib/tarnwick/versions/1.2.0/bin/tarnwick, the root
// is /opt/lib/tarnwick and the prefix /opt.
Installation installation_of(const fs::path& exe) {
  Installation inst;
  std::error_code ec;
  // PREFIX/lib/tarnwick/versions/<v>/bin/tarnwick
  fs::path bin = exe.parent_path(), ver = bin.parent_path(), versions = ver.parent_path();
  fs::path root = versions.parent_path();
  if (bin.filename() != "bin" || versions.filename() != "versions" || root.filename() != "tarnwick" ||
      root.parent_path().filename() != "lib") {
    inst.why_not = "this copy was not installed as a self-updating installation (scripts/install.sh); "
                   "update it the way it was installed";
    return inst;
  }
  fs::path prefix = root.parent_path().parent_path();
  fs::path current = root / "current";
  auto target = fs::read_symlink(current, ec);
  // `current` has to be a relative link. Both sides are resolved before comparing, so other links
  // along the path make no difference.
  if (ec || target.is_absolute() || fs::weakly_canonical(current, ec) != fs::weakly_canonical(ver, ec)) {
    inst.why_not = "the running version is not the one " + lossy_utf8(current.native()) + " names";
    return inst;
  }
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || st.st_uid != ::geteuid() || ::access(root.c_str(), W_OK) != 0 ||
      ::access(versions.c_str(), W_OK) != 0) {
    inst.why_not = "the installation in " + lossy_utf8(prefix.native()) +
                   " belongs to another user or cannot be written; update it the way it was installed";
    return inst;
  }
  inst.self_updating = true;
  inst.prefix = prefix;
  return inst;
}

// Callers arriving during an attempt wait for it and share its result, so no second attempt runs
// beside it.
Json UpdaterState::single_flight(const std::function<Json()>& attempt) {
  std::unique_lock lock(mutex_);
  if (running_) {
    // A waiter watches the generation and not `running_`, because a new attempt may have set
    // `running_` again before the waiter wakes.
    const auto gen = generation_;
    ++waiters_;
    done_.wait(lock, [&] { return generation_ != gen; });
    --waiters_;
    return last_;
  }
  running_ = true;
  // The lock is released during the attempt, so that other callers can get in and wait.
  lock.unlock();
  Json out;
  try {
    out = attempt();
  } catch (const std::exception& e) {
    out = Json::object();
    out["outcome"] = "unreachable";
    out["per_source"] = Json::array({std::string("update attempt failed: ") + e.what()});
  }
  lock.lock();
  last_ = out;
  running_ = false;
  ++generation_;
  done_.notify_all();
  return out;
}

namespace {
Json unreachable(const std::string& why) {
  Json o = Json::object();
  o["outcome"] = "unreachable";
  o["per_source"] = Json::array({why});
  return o;
}

Json run_attempt(App& app, UpdaterState& st) {
  const Json& running = app.config().updater;
  const Json& shipped = app.config().shipped_updater;
  // A JSON null is passed as a null pointer, which the check refuses as missing endpoints.
  if (auto problem = updater_config_problem(running.is_null() ? nullptr : &running,
                                            shipped.is_null() ? nullptr : &shipped)) {
    log::error(kTarget, "update_attempt: refusing the updater config: {}", *problem);
    return unreachable(*problem);
  }
  if (!st.installation().self_updating) {
    log::info(kTarget, "update_attempt: {}", st.installation().why_not);
    return unreachable(st.installation().why_not);
  }
  std::shared_ptr<UpdaterOps> ops = st.make_ops();
  if (!ops) return unreachable("this build has no updater");
  ops->sweep();
  const auto endpoints = std::get<std::vector<std::string>>(endpoints_from_config(&running));
  auto settings = app.state<SettingsState>();
  const SourceMemory memory = settings->read([](const Settings& s) { return s.update_source_memory; });

  std::vector<SourceId> order;
  // A remembered name other than these two is treated as no memory and leads to a race.
  const bool known = memory.last_good && (*memory.last_good == "mirror" || *memory.last_good == "github");
  if (known && !memory.last_good_failed) {
    auto first = *memory.last_good == "mirror" ? SourceId::Mirror : SourceId::Github;
    order = {first, first == SourceId::Mirror ? SourceId::Github : SourceId::Mirror};
  } else {
    auto w = race(ops, endpoints, st.policy());
    // When no probe won, the mirror goes first.
    auto first = w.value_or(SourceId::Mirror);
    order = {first, first == SourceId::Mirror ? SourceId::Github : SourceId::Mirror};
  }

  Results results;
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto r = try_source(*ops, st.policy(), endpoints[static_cast<std::size_t>(order[i])], app.config().version,
                        i == 0);
    log::info(kTarget, "update_attempt: {}", describe(order[i], r));
    // Another source is tried after a failed manifest or download. "No update", an install and a
    // failed install are final. The log line and this test must come before `r` is moved.
    const bool fall_back = std::holds_alternative<ManifestFailed>(r) || std::holds_alternative<DownloadFailed>(r);
    results.emplace_back(order[i], std::move(r));
    if (!fall_back) break;
  }

  auto next = next_memory(memory, results);
  // Settings are written when the memory has changed, and a failed write is logged without
  // affecting the answer.
  if (!(next == memory)) {
    Json patch = Json::object();
    Json mem = Json::object();
    mem["last_good"] = next.last_good ? Json(*next.last_good) : Json(nullptr);
    mem["last_good_failed"] = next.last_good_failed;
    patch["update_source_memory"] = std::move(mem);
    auto r = settings::apply_patch(app, *settings, patch);
    if (!r) log::warn(kTarget, "update_attempt: could not record the source memory: {}", r.error().debug());
  }
  auto outcome = classify(results);
  log::info(kTarget, "update_attempt: outcome {}", outcome["outcome"].get<std::string>());
  return outcome;
}
}  // namespace

Json attempt(App& app) {
  auto st = app.states().try_get<UpdaterState>();
  if (!st) {
    static const std::string kWhy =
        "this copy was not installed as a self-updating installation (scripts/install.sh); update it the way it "
        "was installed";
    return unreachable(kWhy);
  }
  // `single_flight` calls the lambda before it returns, so capturing locals by reference is sound.
  return st->single_flight([&] { return run_attempt(app, *st); });
}

bool self_updating(App& app) {
  auto st = app.states().try_get<UpdaterState>();
  return st && st->installation().self_updating;
}

void register_commands(Dispatcher& d, App&) {
  d.bind("update_attempt", [](App& app, const shell::Invocation&) { return shell::Answer::of_value(attempt(app)); });
}

}  // namespace tarnwick::update_sources
