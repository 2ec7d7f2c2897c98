#pragma once
// update_sources: one attempt to bring the application up to date from two sources ("mirror", the
// first configured endpoint, and "github", the second), with the download watched for stalls.
//
// Only a self-updating installation updates itself: a prefix the user owns holding
// PREFIX/lib/tarnwick/versions/<version>/ and a relative link PREFIX/lib/tarnwick/current, with the
// running executable inside the version `current` names. Everything else (the build tree, a system
// package, a prefix the user cannot write) answers "unreachable" with one text saying why, and
// sends nothing.
//
// The network, signature and archive work is behind `UpdaterOps` (platform/updater implements it
// with libcurl, libsodium and libarchive); this module holds the policy, the order of the sources,
// the stall watchdog's judgement and the outcome.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/app.h"
#include "core/settings.h"
#include "shell/shell.h"

namespace tarnwick {

class Dispatcher;

namespace update_sources {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

// The updater's rates, time-outs and caps: one constant of the system (tests pass scaled copies).
struct StallPolicy {
  std::uint64_t min_rate = 100000;  // bytes per second, judged over rate_window
  Duration updater_timeout = 15s;   // the manifest request's time-out
  Duration connect_timeout = 15s;
  Duration first_byte_timeout = 15s;
  Duration idle_timeout = 30s;      // the download's read time-out is this plus 3 s
  Duration rate_window = 30s;
  Duration cap_with_fallback = 900s;
  Duration cap_last_source = 1800s;
  Duration probe_timeout = 5s;
};
inline constexpr StallPolicy kPolicy{};

// The progress of one download; times are measured from its start.
class ByteWindow {
 public:
  void record(Duration at, std::uint64_t bytes);
  const std::deque<std::pair<Duration, std::uint64_t>>& samples() const { return samples_; }
  std::optional<Duration> first() const { return first_; }
  std::optional<Duration> last() const { return last_; }

 private:
  std::deque<std::pair<Duration, std::uint64_t>> samples_;
  std::optional<Duration> first_;
  std::optional<Duration> last_;
};

enum class StallReason { NoFirstByte, NoBytes, TooSlow, OverCap };

std::optional<StallReason> stall_verdict(const ByteWindow& w, Duration elapsed, bool has_fallback,
                                         const StallPolicy& policy);
std::string describe(StallReason r, const StallPolicy& policy);

// --- sources and results ---

enum class SourceId { Mirror = 0, Github = 1 };
std::string_view source_name(SourceId s);

struct NoUpdate {
  bool operator==(const NoUpdate&) const = default;
};
struct ManifestFailed {
  std::string message;
  bool operator==(const ManifestFailed&) const = default;
};
struct DownloadFailed {
  std::string version, message;
  bool operator==(const DownloadFailed&) const = default;
};
struct Installed {
  std::string version;
  bool operator==(const Installed&) const = default;
};
struct InstallFailed {
  std::string version, message;
  bool operator==(const InstallFailed&) const = default;
};
using SourceResult = std::variant<NoUpdate, ManifestFailed, DownloadFailed, Installed, InstallFailed>;
using Results = std::vector<std::pair<SourceId, SourceResult>>;

std::string describe(SourceId s, const SourceResult& r);
SourceMemory next_memory(const SourceMemory& memory, const Results& results);
shell::Json classify(const Results& results);

// --- configuration ---

// The endpoint with the last path segment replaced by "probe" (an empty path becomes "/probe");
// an address that is not a hierarchical URL is returned unchanged.
std::string probe_url(std::string_view endpoint);
// The two endpoints of a "plugins.updater" object, or why not.
std::variant<std::vector<std::string>, std::string> endpoints_from_config(const shell::Json* config);
// The first reason to refuse the running configuration, or nothing.
std::optional<std::string> updater_config_problem(const shell::Json* running, const shell::Json* shipped);
// The "updater" object of the shell configuration carried in the binary, or null.
shell::Json shipped_updater();
// The shell configuration text carried in the binary.
std::string_view shipped_config_text();

// --- versions and manifests ---

struct Version {
  std::vector<std::uint64_t> parts;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers; empty for a release
};
// Numeric dotted parts, optionally "-" and a pre-release; anything else is malformed.
std::optional<Version> parse_version(std::string_view text);
// <0, 0, >0; missing trailing parts count as 0; a pre-release is below its release.
int compare_versions(const Version& a, const Version& b);

inline constexpr std::size_t kManifestCap = 64 * 1024;
inline constexpr std::uint64_t kPayloadCap = 1024ull * 1024 * 1024;
inline constexpr std::string_view kPayloadKey = "linux-x86_64";

struct Offer {
  std::string version;
  std::string url;
  std::uint64_t size = 0;
  std::string minisig;  // the signature file's text
};
// {"version", "linux-x86_64": {"url", "size", "minisig"}}; the error is a display text.
std::variant<Offer, std::string> parse_manifest(std::string_view body);

// --- the operations of the platform updater ---

using ChunkFn = std::function<void(std::uint64_t bytes)>;
// Asked about once a second while a download runs; a text ends the download with it.
using JudgeFn = std::function<std::optional<std::string>()>;

class UpdaterOps {
 public:
  virtual ~UpdaterOps() = default;
  // The manifest of one endpoint: an offer newer than `current`, nothing when it is not newer, or
  // the failure's text.
  virtual std::variant<std::optional<Offer>, std::string> check(const std::string& endpoint,
                                                                const std::string& current,
                                                                const StallPolicy& policy) = 0;
  // Downloads and verifies the offer's payload into a staged file; nothing on success, else a text.
  virtual std::optional<std::string> download(const Offer& offer, const StallPolicy& policy,
                                              const ChunkFn& on_chunk, const JudgeFn& judge) = 0;
  // Installs the verified payload as offer.version; nothing on success, else a text.
  virtual std::optional<std::string> install(const Offer& offer) = 0;
  // Drops whatever the last download staged.
  virtual void discard() = 0;
  // Removes what an interrupted attempt left behind (unfinished downloads, install stages); what
  // another attempt is still using stays. Called at the start of every attempt.
  virtual void sweep() = 0;
  // Whether the source answered its probe within the policy's probe time-out. A probe runs on a
  // thread of its own, alongside the other operations, and may outlive the race that started it:
  // it touches only what the object itself owns, and gives up soon after `stop` is requested.
  virtual bool probe(const std::string& probe_address, const StallPolicy& policy, std::stop_token stop) = 0;
};

// --- the attempt ---

// One source: check, download under the watchdog, install.
SourceResult try_source(UpdaterOps& ops, const StallPolicy& policy, const std::string& endpoint,
                        const std::string& current, bool has_fallback);
// The probe race: the first source to answer within the probe time-out. It ends as soon as it has
// its answer; a probe still running is told to stop and left to end on its own, holding `ops`
// and the race's record until it does.
std::optional<SourceId> race(std::shared_ptr<UpdaterOps> ops, const std::vector<std::string>& endpoints,
                             const StallPolicy& policy);

// The installation the process runs from.
struct Installation {
  bool self_updating = false;
  std::filesystem::path prefix;  // set when self-updating
  std::string why_not;           // set when not: why this installation does not update itself
};
// Reads the layout around `exe` (the running executable) as described at the top.
Installation installation_of(const std::filesystem::path& exe);

// The managed state: the platform operations, the installation and the one running attempt.
class UpdaterState {
 public:
  using MakeOps = std::function<std::unique_ptr<UpdaterOps>(const Installation&)>;
  UpdaterState(Installation inst, MakeOps make_ops, StallPolicy policy = kPolicy)
      : installation_(std::move(inst)), make_ops_(std::move(make_ops)), policy_(policy) {}
  const Installation& installation() const { return installation_; }
  const StallPolicy& policy() const { return policy_; }
  std::unique_ptr<UpdaterOps> make_ops() const { return make_ops_ ? make_ops_(installation_) : nullptr; }

  // Runs `attempt` unless one is running, in which case waits for it and answers its outcome.
  shell::Json single_flight(const std::function<shell::Json()>& attempt);
  // How many calls are waiting for a running attempt.
  std::size_t waiters() {
    std::lock_guard lock(mutex_);
    return waiters_;
  }

 private:
  Installation installation_;
  MakeOps make_ops_;
  StallPolicy policy_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool running_ = false;
  std::size_t waiters_ = 0;
  std::uint64_t generation_ = 0;
  shell::Json last_;
};

// The whole attempt (the body of `update_attempt`).
shell::Json attempt(App& app);
// Whether this installation updates itself (for the application's identity).
bool self_updating(App& app);

void register_commands(Dispatcher& d, App& app);

}  // namespace update_sources
}  // namespace tarnwick
