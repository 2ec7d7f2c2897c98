#include "platform/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstring>
#include <stop_token>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "core/build_config.h"

namespace tarnwick::platform {

namespace fs = std::filesystem;
using namespace update_sources;

namespace {

constexpr const char* kTarget = "tarnwick_platform::updater";
constexpr std::string_view kStagePrefix = ".stage-";
constexpr std::string_view kDownloadPrefix = ".download-";

long secs(Duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()); }
long millis(Duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

std::string os_text(int e) { return render(OsError::from_errno(e)); }

std::optional<std::string> b64_decode(std::string_view text, std::vector<unsigned char>& out, std::size_t max) {
  out.assign(max, 0);
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::string("is not base64");
  out.resize(len);
  return std::nullopt;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto nl = text.find('\n', i);
    auto line = text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return out;
}

// Settings every request shares: https only (redirects too), the CA, the connect time-out.
void common_options(CURL* h, const UpdaterOptions& o, const StallPolicy& p) {
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(p.connect_timeout));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "tarnwick-updater");
  if (o.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, o.ca_file->c_str());
}

struct Easy {
  CURL* h = curl_easy_init();
  ~Easy() {
    if (h) curl_easy_cleanup(h);
  }
};

// What one updater's manifest and payload requests share: idle connections, TLS sessions and
// resolved addresses, so a payload on the manifest's host comes over the manifest's connection
// instead of a second handshake. libcurl keeps a connection for reuse only when its response was
// read to the end; one whose transfer ended early (a chunk the write callback refused, a time-out,
// a broken body, the watchdog's stop, which removes the handle mid-transfer) is closed, so a later
// request never reads what an abandoned one left. It reuses a connection or a TLS session only for
// a request with the same TLS settings, and every request here has the same ones (https only, the
// same CA, verification on), so nothing skips a check it would have made. The easy handles using
// it must be gone before it is: they are local to each request, the share lives as long as the
// updater.
class Share {
 public:
  Share() : h_(curl_share_init()) {
    if (!h_) return;
    curl_share_setopt(h_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(h_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(h_, CURLSHOPT_USERDATA, this);
    for (const auto what : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS})
      if (curl_share_setopt(h_, CURLSHOPT_SHARE, what) != CURLSHE_OK)
        log::warn(kTarget, "the HTTP client cannot share data of kind {} between requests", static_cast<int>(what));
  }
  ~Share() {
    if (h_) curl_share_cleanup(h_);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // Makes `h` use the shared data; without a share it keeps its own.
  void attach(CURL* h) const {
    if (h_) curl_easy_setopt(h, CURLOPT_SHARE, h_);
  }

 private:
  // libcurl holds at most one of these at a time, each for one kind of data.
  static void lock(CURL*, curl_lock_data what, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mutex(what).lock();
  }
  static void unlock(CURL*, curl_lock_data what, void* self) { static_cast<Share*>(self)->mutex(what).unlock(); }
  std::mutex& mutex(curl_lock_data what) {
    const auto i = static_cast<std::size_t>(what);
    return locks_[i < locks_.size() ? i : 0];
  }

  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  CURLSH* h_;
};

struct Body {
  std::string data;
  std::size_t cap;
  bool over = false;
  static size_t write(char* p, size_t, size_t n, void* self) {
    auto* b = static_cast<Body*>(self);
    if (b->data.size() + n > b->cap) {  // over the cap: the transfer fails
      b->over = true;
      return 0;
    }
    b->data.append(p, n);
    return n;
  }
};

std::string http_failure(CURL* h, CURLcode rc, const char* err) {
  if (rc != CURLE_OK) return std::string(*err ? err : curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return "the server answered HTTP " + std::to_string(status);
}

struct Cancel {
  static int check(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
  }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A new download file in `dir`, open and flock-ed, with its path. A sweep in another process takes
// a ".download-" file whose lock it can get for a leftover; between the file's creation and its
// lock it may do so, and then the name no longer names this file: another is made.
std::variant<std::pair<int, std::string>, std::string> create_download_file(const fs::path& dir) {
  for (int tries = 0; tries < 5; ++tries) {
    std::string path = (dir / (std::string(kDownloadPrefix) + "XXXXXX")).native();
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return "cannot create the download file in " + lossy_utf8(dir.native()) + ": " + os_text(errno);
    struct stat mine {}, named {};
    if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &mine) != 0) {
      const int e = errno;
      ::unlink(path.c_str());
      ::close(fd);
      return "cannot lock the download file in " + lossy_utf8(dir.native()) + ": " + os_text(e);
    }
    if (::lstat(path.c_str(), &named) == 0 && same_file(mine, named)) return std::pair{fd, path};
    ::close(fd);
  }
  return "cannot keep a download file in " + lossy_utf8(dir.native()) + ": something keeps removing it";
}

class CurlUpdater final : public UpdaterOps {
 public:
  explicit CurlUpdater(UpdaterOptions o) : o_(std::move(o)) {}
  ~CurlUpdater() override { discard(); }

  std::variant<std::optional<Offer>, std::string> check(const std::string& endpoint, const std::string& current,
                                                        const StallPolicy& p) override {
    Easy e;
    if (!e.h) return std::string("could not create an HTTP client");
    common_options(e.h, o_, p);
    share_.attach(e.h);
    Body body{{}, kManifestCap};
    char err[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(e.h, CURLOPT_URL, endpoint.c_str());
    curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, millis(p.updater_timeout));
    curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, &Body::write);
    curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, err);
    CURLcode rc = curl_easy_perform(e.h);
    if (body.over)
      return "manifest is larger than " + std::to_string(kManifestCap) + " bytes";
    long status = 0;
    curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status < 200 || status > 299) return http_failure(e.h, rc, err);
    auto parsed = parse_manifest(body.data);
    if (auto* msg = std::get_if<std::string>(&parsed)) return *msg;
    auto& offer = std::get<Offer>(parsed);
    auto cur = parse_version(current);
    if (!cur) return "the running version \"" + current + "\" is malformed";
    if (compare_versions(*parse_version(offer.version), *cur) <= 0) return std::optional<Offer>{};
    return std::optional<Offer>{offer};
  }

  std::optional<std::string> download(const Offer& offer, const StallPolicy& p, const ChunkFn& on_chunk,
                                      const JudgeFn& judge) override {
    discard();
    fs::path dir = o_.prefix / "lib/tarnwick/versions";
    auto made = create_download_file(dir);
    if (auto* why = std::get_if<std::string>(&made)) return *why;
    const int fd = std::get<std::pair<int, std::string>>(made).first;
    staged_ = std::get<std::pair<int, std::string>>(made).second;
    staged_fd_ = fd;
    // The transfer's thread only copies each chunk into a bounded queue; a worker writes the
    // chunks to the staged file and hashes them, so writing and hashing overlap with receiving.
    struct Sink {
      std::uint64_t size, got = 0;
      bool over = false;
      const ChunkFn* on_chunk = nullptr;
      std::mutex m;
      std::condition_variable cv;
      std::deque<std::string> queue;
      std::size_t queued = 0;
      bool finished = false, write_failed = false;
      int err = 0;
      std::size_t cap = 16u << 20;
      // Who is waiting on `cv`: each side wakes the other only then, not once per chunk (a
      // payload comes in some ten thousand chunks of one TLS record each).
      bool writer_idle = false, reader_blocked = false;
      static size_t write(char* ptr, size_t, size_t n, void* self) {
        auto* s = static_cast<Sink*>(self);
        if (s->got + n > s->size) {
          s->over = true;
          return 0;
        }
        bool wake;
        {
          std::unique_lock lock(s->m);
          if (s->queued >= s->cap && !s->write_failed) {
            s->reader_blocked = true;
            s->cv.wait(lock, [&] { return s->queued < s->cap || s->write_failed; });
            s->reader_blocked = false;
          }
          if (s->write_failed) return 0;
          s->queue.emplace_back(ptr, n);
          s->queued += n;
          wake = s->writer_idle;
        }
        if (wake) s->cv.notify_all();
        s->got += n;
        (*s->on_chunk)(n);
        return n;
      }
      // The worker: writes and hashes until the transfer is finished and the queue is empty,
      // taking every chunk queued so far at once.
      void drain(int fd, crypto_generichash_state& hash) {
        std::deque<std::string> batch;
        std::unique_lock lock(m);
        while (true) {
          if (queue.empty() && !finished) {
            writer_idle = true;
            cv.wait(lock, [&] { return !queue.empty() || finished; });
            writer_idle = false;
          }
          if (queue.empty()) return;
          batch.swap(queue);
          lock.unlock();
          bool ok = true;
          int e = 0;
          std::size_t taken = 0;
          for (const std::string& chunk : batch) {
            taken += chunk.size();
            for (size_t done = 0; ok && done < chunk.size();) {
              ssize_t w = ::write(fd, chunk.data() + done, chunk.size() - done);
              if (w < 0 && errno == EINTR) continue;
              if (w < 0) {
                ok = false;
                e = errno;
                break;
              }
              done += static_cast<size_t>(w);
            }
            if (!ok) break;
            crypto_generichash_update(&hash, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
          }
          batch.clear();
          lock.lock();
          queued -= taken;
          if (!ok) {
            write_failed = true;
            err = e;
            queue.clear();
            queued = 0;
          }
          if (reader_blocked || !ok) cv.notify_all();
          if (!ok) return;
        }
      }
      void finish() {
        {
          std::lock_guard lock(m);
          finished = true;
        }
        cv.notify_all();
      }
    } sink{offer.size};
    sink.on_chunk = &on_chunk;
    crypto_generichash_state hash_state;
    crypto_generichash_init(&hash_state, nullptr, 0, 64);
    std::thread writer([&] { sink.drain(fd, hash_state); });

    Easy e;
    CURLM* multi = curl_multi_init();
    if (!e.h || !multi) {
      sink.finish();
      writer.join();
      if (multi) curl_multi_cleanup(multi);
      return std::string("could not create an HTTP client");
    }
    common_options(e.h, o_, p);
    share_.attach(e.h);
    char err[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(e.h, CURLOPT_URL, offer.url.c_str());
    curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, &Sink::write);
    curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(e.h, CURLOPT_BUFFERSIZE, 512L * 1024);
    // A moving payload has no total limit; the read time-out is the idle time-out plus 3 s.
    curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_TIME, secs(p.idle_timeout) + 3);
    curl_multi_add_handle(multi, e.h);

    std::optional<std::string> stalled;
    CURLcode rc = CURLE_OK;
    bool done = false;
    auto next_judge = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!done) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left))
        if (m->msg == CURLMSG_DONE) {
          rc = m->data.result;
          done = true;
        }
      if (done) break;
      auto now = std::chrono::steady_clock::now();
      if (now >= next_judge) {
        if ((stalled = judge())) break;
        next_judge += std::chrono::seconds(1);
        if (next_judge < now) next_judge = now + std::chrono::seconds(1);
        continue;
      }
      int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next_judge - now).count()) + 1;
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
    long status = 0;
    curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(multi, e.h);
    curl_multi_cleanup(multi);
    sink.finish();
    writer.join();
    // The staged file is read back for unpacking and dropped afterwards; the unpacked files are
    // what must reach the disk (each is synced before the switch), so the download is not. It
    // stays open, and so locked, until it is dropped: a sweep leaves it alone meanwhile.
    if (stalled) return stalled;
    if (sink.over) return "the payload is larger than its announced size of " + std::to_string(offer.size) + " bytes";
    if (sink.write_failed) return "cannot write the download: " + os_text(sink.err);
    if (rc != CURLE_OK || status < 200 || status > 299) return http_failure(e.h, rc, err);
    if (sink.got != offer.size)
      return "the payload ended after " + std::to_string(sink.got) + " of " + std::to_string(offer.size) + " bytes";
    unsigned char hash[64];
    crypto_generichash_final(&hash_state, hash, sizeof hash);
    if (auto bad = verify_minisig(o_.pubkey, offer.minisig, hash, "tarnwick " + offer.version + " linux-x86_64"))
      return "signature check failed: " + *bad;
    return std::nullopt;
  }

  std::optional<std::string> install(const Offer& offer) override {
    if (!staged_) return std::string("nothing was downloaded");
    return install_archive(o_.prefix, *staged_, offer.version);
  }

  void discard() override {
    // The name goes before the lock: a sweep never finds this file unlocked under its name.
    if (staged_) {
      ::unlink(staged_->c_str());
      staged_.reset();
    }
    if (staged_fd_ >= 0) {
      ::close(staged_fd_);
      staged_fd_ = -1;
    }
  }

  void sweep() override {
    for (const auto& name : sweep_leftovers(o_.prefix)) log::info(kTarget, "removed the leftover {}", name);
  }

  // Touches only `o_`, which never changes after construction, so it may outlive the race that
  // started it and run beside the other operations. It keeps its own connection: the shared ones
  // are for the requests of one thread at a time (libcurl's shared connection cache is not made
  // for handles running at once on several threads).
  bool probe(const std::string& address, const StallPolicy& p, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    Easy e;
    if (!e.h) return false;
    common_options(e.h, o_, p);
    Body body{{}, 64 * 1024};
    curl_easy_setopt(e.h, CURLOPT_URL, address.c_str());
    curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, millis(p.probe_timeout));
    curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, &Body::write);
    curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &body);
    // libcurl asks this at least once a second, connecting included; a stop ends the transfer.
    curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e.h, CURLOPT_XFERINFOFUNCTION, &Cancel::check);
    curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, &stop);
    if (curl_easy_perform(e.h) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status <= 299;
  }

 private:
  UpdaterOptions o_;
  Share share_;  // for check and download, which run one after the other
  std::optional<std::string> staged_;
  int staged_fd_ = -1;  // open, and flock-ed, while staged_ is set
};

// --- unpacking ---

void fsync_dir(const fs::path& d) {
  Fd f{::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (f.fd >= 0) ::fsync(f.fd);
}

// The entry's path inside the stage, or why it is refused.
std::variant<fs::path, std::string> safe_entry_path(std::string_view name) {
  if (name.empty()) return std::string("an entry has no name");
  if (name.front() == '/') return "entry " + std::string(name) + " has an absolute path";
  fs::path out;
  std::size_t i = 0;
  while (i <= name.size()) {
    auto slash = name.find('/', i);
    auto part = name.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (part == "..") return "entry " + std::string(name) + " has a \"..\" part";
    if (!part.empty() && part != ".") out /= std::string(part);
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

std::optional<std::string> unpack(const fs::path& archive_path, const fs::path& stage, const UnpackCaps& caps) {
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  std::optional<std::string> failure;
  if (archive_read_open_filename(a, archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    failure = std::string("cannot read the archive: ") + archive_error_string(a);
    archive_read_free(a);
    return failure;
  }
  std::uint64_t total = 0;
  std::size_t count = 0;
  struct archive_entry* entry = nullptr;
  std::vector<char> buf(256 * 1024);
  while (!failure) {
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      failure = std::string("cannot read the archive: ") + archive_error_string(a);
      break;
    }
    if (++count > caps.entries) {
      failure = "the archive has more than " + std::to_string(caps.entries) + " entries";
      break;
    }
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    auto where = safe_entry_path(name);
    if (auto* why = std::get_if<std::string>(&where)) {
      failure = *why;
      break;
    }
    const fs::path rel = std::get<fs::path>(where);
    const mode_t mode = archive_entry_mode(entry);
    const auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) || type == AE_IFLNK) {
      failure = "entry " + name + " is a link";
      break;
    }
    if (type != AE_IFREG && type != AE_IFDIR) {
      failure = "entry " + name + " is not a file or folder";
      break;
    }
    if (mode & (S_ISUID | S_ISGID | S_ISVTX)) {
      failure = "entry " + name + " has set-id bits";
      break;
    }
    if (rel.empty()) continue;  // "./"
    const fs::path target = stage / rel;
    std::error_code ec;
    if (type == AE_IFDIR) {
      fs::create_directories(target, ec);
      if (ec) failure = "cannot create " + name + ": " + ec.message();
      continue;
    }
    if (archive_entry_size_is_set(entry) && static_cast<std::uint64_t>(archive_entry_size(entry)) > caps.file_bytes) {
      failure = "entry " + name + " is larger than the cap";
      break;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      failure = "cannot create the folder of " + name + ": " + ec.message();
      break;
    }
    Fd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, (mode & 0111) ? 0755 : 0644)};
    if (out.fd < 0) {
      failure = "cannot create " + name + ": " + os_text(errno);
      break;
    }
    ::fchmod(out.fd, (mode & 0111) ? 0755 : 0644);
    std::uint64_t file_bytes = 0;
    while (true) {
      la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        failure = std::string("cannot read the archive: ") + archive_error_string(a);
        break;
      }
      file_bytes += static_cast<std::uint64_t>(n);
      total += static_cast<std::uint64_t>(n);
      if (file_bytes > caps.file_bytes || total > caps.total_bytes) {
        failure = "the archive unpacks to more than the cap";
        break;
      }
      for (la_ssize_t done = 0; done < n;) {
        ssize_t w = ::write(out.fd, buf.data() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          failure = "cannot write " + name + ": " + os_text(errno);
          break;
        }
        done += w;
      }
      if (failure) break;
    }
    if (!failure && ::fsync(out.fd) != 0) failure = "cannot write " + name + ": " + os_text(errno);
  }
  archive_read_free(a);
  if (failure) return failure;
  for (const char* need : {"bin/tarnwick", "bin/twick"}) {
    struct stat st {};
    if (::lstat((stage / need).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return std::string("the archive has no ") + need;
  }
  return std::nullopt;
}

// The folder `current` names, resolved; empty when it names none.
fs::path current_folder(const fs::path& root) {
  std::error_code ec;
  fs::path t = fs::canonical(root / "current", ec);
  return ec ? fs::path() : t;
}

std::vector<fs::path> entries_named(const fs::path& dir, std::string_view prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().native().rfind(prefix, 0) == 0) out.push_back(e.path());
  return out;
}

// Removes the install stages in `versions`, never the folder `keep`. Only with the install lock
// held: a stage lives only while the install that made it holds the lock, so every stage seen
// under it is a leftover.
void remove_stages(const fs::path& versions, const fs::path& keep, std::vector<std::string>& removed) {
  for (const auto& stage : entries_named(versions, kStagePrefix)) {
    std::error_code ec;
    if (!keep.empty() && fs::canonical(stage, ec) == keep) continue;
    fs::remove_all(stage, ec);
    if (ec)
      log::warn(kTarget, "cannot remove the leftover {}: {}", lossy_utf8(stage.native()), ec.message());
    else
      removed.push_back(stage.filename().native());
  }
}

// Removes a download file unless its download is still running (its process holds it locked).
bool remove_unused_download(const fs::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return false;
  struct stat opened {}, named {};
  if (::fstat(f.fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
  if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) return false;
  // The name still names the file locked here (and not one made since under the same name).
  if (::lstat(path.c_str(), &named) != 0 || !same_file(opened, named)) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace

std::vector<std::string> sweep_leftovers(const fs::path& prefix) {
  const fs::path root = prefix / "lib/tarnwick";
  const fs::path versions = root / "versions";
  std::vector<std::string> removed;
  for (const auto& d : entries_named(versions, kDownloadPrefix))
    if (remove_unused_download(d)) removed.push_back(d.filename().native());
  Fd lock{::open((root / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)};
  if (lock.fd < 0) {
    log::warn(kTarget, "cannot open the install lock in {}: {}", lossy_utf8(root.native()), os_text(errno));
    return removed;
  }
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    log::info(kTarget, "an install is running in {}; its stage stays", lossy_utf8(root.native()));
    return removed;
  }
  remove_stages(versions, current_folder(root), removed);
  return removed;
}

std::optional<std::string> verify_minisig(std::string_view pubkey_config, std::string_view minisig,
                                          const unsigned char (&hash)[64], std::string_view expected_comment) {
  if (sodium_init() < 0) return std::string("the signature library did not start");
  std::vector<unsigned char> key_file;
  if (b64_decode(pubkey_config, key_file, 1024)) return std::string("the configured public key is not base64");
  auto key_lines = lines_of(std::string_view(reinterpret_cast<const char*>(key_file.data()), key_file.size()));
  std::vector<unsigned char> pk;
  if (key_lines.size() < 2 || b64_decode(key_lines[1], pk, 64) || pk.size() != 42 || pk[0] != 'E' || pk[1] != 'd')
    return std::string("the configured public key is malformed");

  auto lines = lines_of(minisig);
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0)
    return std::string("the signature is malformed");
  std::vector<unsigned char> sig;
  if (b64_decode(lines[1], sig, 128) || sig.size() != 74) return std::string("the signature is malformed");
  if (sig[0] != 'E' || sig[1] != 'D') return std::string("the signature is not a pre-hashed (ED) signature");
  if (std::memcmp(sig.data() + 2, pk.data() + 2, 8) != 0)
    return std::string("the signature was made with another key");
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines[2].rfind(kTrusted, 0) != 0) return std::string("the signature has no trusted comment");
  std::string_view comment = lines[2].substr(kTrusted.size());
  std::vector<unsigned char> global;
  if (b64_decode(lines[3], global, 128) || global.size() != 64) return std::string("the signature is malformed");
  if (crypto_sign_verify_detached(sig.data() + 10, hash, 64, pk.data() + 10) != 0)
    return std::string("the signature does not match the payload");
  std::vector<unsigned char> signed_comment(sig.begin() + 10, sig.end());
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global.data(), signed_comment.data(), signed_comment.size(), pk.data() + 10) != 0)
    return std::string("the trusted comment's signature does not match");
  if (comment != expected_comment)
    return "the trusted comment reads \"" + std::string(comment) + "\", not \"" + std::string(expected_comment) + "\"";
  return std::nullopt;
}

std::optional<std::string> install_archive(const fs::path& prefix, const fs::path& archive, const std::string& version,
                                           const UnpackCaps& caps) {
  if (!parse_version(version)) return "the version \"" + version + "\" is malformed";
  const fs::path root = prefix / "lib/tarnwick";
  const fs::path versions = root / "versions";
  // One install at a time, across processes.
  Fd lock{::open((root / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)};
  if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX) != 0) return "cannot lock " + lossy_utf8(root.native()) + ": " + os_text(errno);
  std::error_code ec;
  // Stages an install that failed without cleaning up left behind.
  std::vector<std::string> swept;
  remove_stages(versions, current_folder(root), swept);
  std::string tmpl = (versions / (std::string(kStagePrefix) + "XXXXXX")).native();
  if (!::mkdtemp(tmpl.data())) return "cannot create a stage in " + lossy_utf8(versions.native()) + ": " + os_text(errno);
  const fs::path stage = tmpl;
  ::chmod(stage.c_str(), 0755);
  auto fail = [&](std::string why) -> std::optional<std::string> {
    std::error_code e2;
    fs::remove_all(stage, e2);
    return why;
  };
  if (auto why = unpack(archive, stage, caps)) return fail(*why);
  fsync_dir(stage);
  fsync_dir(stage / "bin");
  const fs::path dest = versions / version;
  const fs::path current_target = fs::weakly_canonical(root / "current", ec);
  if (fs::exists(dest, ec)) {
    if (fs::weakly_canonical(dest, ec) == current_target) return fail("v" + version + " is the running version");
    fs::remove_all(dest, ec);  // an earlier, never activated copy
    if (ec) return fail("cannot replace " + lossy_utf8(dest.native()) + ": " + ec.message());
  }
  if (::rename(stage.c_str(), dest.c_str()) != 0) return fail("cannot move the stage into place: " + os_text(errno));
  fsync_dir(versions);
  const fs::path link_tmp = root / ".current-new";
  ::unlink(link_tmp.c_str());
  const std::string target = "versions/" + version;
  if (::symlink(target.c_str(), link_tmp.c_str()) != 0 || ::rename(link_tmp.c_str(), (root / "current").c_str()) != 0) {
    const int e = errno;
    ::unlink(link_tmp.c_str());
    fs::remove_all(dest, ec);
    return "cannot switch " + lossy_utf8((root / "current").native()) + ": " + os_text(e);
  }
  fsync_dir(root);
  log::info(kTarget, "installed v{} in {}", version, lossy_utf8(root.native()));
  return std::nullopt;
}

void manage_updater(App& app, std::optional<std::string> ca_file) {
  if (!ca_file) ca_file = build_config::updater_ca_file();
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  Installation inst = ec ? Installation{false, {}, "the running executable cannot be found"} : installation_of(exe);
  std::string pubkey;
  if (const auto& u = app.config().updater; u.is_object() && u.contains("pubkey") && u["pubkey"].is_string())
    pubkey = u["pubkey"].get<std::string>();
  app.states().manage(std::make_shared<UpdaterState>(
      inst, [pubkey, ca_file](const Installation& i) -> std::unique_ptr<UpdaterOps> {
        return make_updater(UpdaterOptions{i.prefix, pubkey, ca_file});
      }));
}

std::unique_ptr<UpdaterOps> make_updater(UpdaterOptions options) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Before any hashing: it picks the processor's fastest BLAKE2b.
  if (sodium_init() < 0) log::error(kTarget, "the signature library did not start");
  return std::make_unique<CurlUpdater>(std::move(options));
}

}  // namespace tarnwick::platform
