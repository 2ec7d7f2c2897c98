// The updater's download path: a 200 MB payload over HTTPS from the local test server
// (testdata/update/https_server.py, a throw-away CA) through the platform updater, against
// `curl --cacert` of the same URL into the same folder in the same run. Three rounds each,
// alternating; each round has an updater of its own, as each update attempt of the application
// has, so no connection or TLS session carries over from one round to the next.
//
// The updater is timed two ways over the same rounds:
//   - attempt: from the manifest request (`check`) to the verified download: the manifest, the
//     download to a staged file in the prefix's versions folder, BLAKE2b-512 as it comes, the stall
//     window fed per chunk, the minisign check;
//   - download: the same round from the download's start: download, hash, verify.
// The ratios compare each updater's best with curl's best. The target (>= 0.8) is on the attempt
// line: the application never downloads without the manifest request right before it (one
// `update_attempt` checks and, when there is an offer, downloads at once, with no step between),
// so the time a user's update takes includes that request. The download line is printed beside
// it for the payload's own throughput.

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "../app/tests/desktop/update_fixture.h"
#include "desktop/update_sources.h"
#include "platform/updater.h"

using namespace tarnwick;
using namespace tarnwick::update_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPayload = 200u * 1024 * 1024;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void write_noise(const fs::path& file, std::size_t n) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  std::vector<std::uint64_t> buf(1 << 17);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::size_t done = 0; done < n;) {
    for (auto& w : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    const std::size_t take = std::min(n - done, buf.size() * sizeof(std::uint64_t));
    std::fwrite(buf.data(), 1, take, f);
    done += take;
  }
  std::fclose(f);
}

}  // namespace

int main() {
  const fs::path dir = make_temp_dir("tw-bench-update-");
  Server server(dir / "srv");
  const Key key = make_key(dir, "bench");
  const std::string version = "99.0.0";
  const fs::path payload = server.root() / "big.bin";
  write_noise(payload, kPayload);
  const std::string minisig = sign(key, payload, "tarnwick " + version + " linux-x86_64");
  const std::string url = server.url(0, "/big.bin");
  const Json manifest = {{"version", version},
                         {"linux-x86_64", {{"url", url}, {"size", kPayload}, {"minisig", minisig}}}};
  server.set_routes({{"mirror", {{"/latest-v2.json", {{"body", manifest.dump()}}}, {"/big.bin", {{"file", "big.bin"}}}}}});

  const fs::path prefix = make_prefix(dir / "prefix", "1.0.0");
  const fs::path versions = prefix / "lib/tarnwick/versions";
  const auto policy = update_sources::kPolicy;

  std::vector<double> attempt, download, theirs;
  for (int round = 0; round < 3; ++round) {
    {
      auto ops = platform::make_updater(platform::UpdaterOptions{prefix, key.config_value(), server.ca()});
      const auto t0 = Clock::now();
      auto checked = ops->check(server.endpoint(0), "1.0.0", policy);
      auto* offer = std::get_if<std::optional<update_sources::Offer>>(&checked);
      if (!offer || !*offer) {
        std::fprintf(stderr, "bench_update: the manifest offered nothing\n");
        return 1;
      }
      std::mutex m;
      update_sources::ByteWindow window;
      const auto start = Clock::now();
      auto since = [&] { return std::chrono::duration_cast<update_sources::Duration>(Clock::now() - start); };
      auto err = ops->download(
          **offer, policy,
          [&](std::uint64_t n) {
            std::lock_guard l(m);
            window.record(since(), n);
          },
          [&]() -> std::optional<std::string> {
            std::lock_guard l(m);
            if (auto r = update_sources::stall_verdict(window, since(), true, policy)) return describe(*r, policy);
            return std::nullopt;
          });
      const double whole = seconds_since(t0), from_download = seconds_since(start);
      ops->discard();
      if (err) {
        std::fprintf(stderr, "bench_update: download failed: %s\n", err->c_str());
        return 1;
      }
      attempt.push_back(kPayload / whole / 1e6);
      download.push_back(kPayload / from_download / 1e6);
    }
    {
      const fs::path out = versions / ".curl-download";
      const auto t0 = Clock::now();
      const int rc = run({"curl", "-sS", "--fail", "--cacert", server.ca(), "-o", out.native(), url});
      const double s = seconds_since(t0);
      if (rc != 0 || fs::file_size(out) != kPayload) {
        std::fprintf(stderr, "bench_update: curl failed (%d)\n", rc);
        return 1;
      }
      fs::remove(out);
      theirs.push_back(kPayload / s / 1e6);
    }
  }
  for (int i = 0; i < 3; ++i)
    std::printf("round %d: updater attempt %.1f MB/s, updater download %.1f MB/s, curl %.1f MB/s\n", i + 1, attempt[i],
                download[i], theirs[i]);
  const auto best = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  std::printf("bench_update: 200 MB over HTTPS: updater attempt (manifest, download, BLAKE2b-512, minisign) %.1f MB/s, "
              "curl --cacert %.1f MB/s, ratio %.2f (target >= 0.80)\n",
              best(attempt), best(theirs), best(attempt) / best(theirs));
  std::printf("bench_update: 200 MB over HTTPS: updater from the download's start (download, BLAKE2b-512, minisign) "
              "%.1f MB/s, curl --cacert %.1f MB/s, ratio %.2f\n",
              best(download), best(theirs), best(download) / best(theirs));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
