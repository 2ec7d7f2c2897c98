#pragma once
// The updater's HTTPS test bench: a local server with two sources on 127.0.0.1 and a throw-away CA
// (testdata/update/https_server.py), minisign keys made for the run, signed tar.gz payloads built
// with libarchive, and a self-updating prefix with one installed version.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace tarnwick::update_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream b;
  b << in.rdbuf();
  return b.str();
}

inline void spit(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline fs::path make_temp_dir(const char* prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).native();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Runs a program with arguments, its output discarded; the exit status.
inline int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One entry of a test archive.
struct Entry {
  std::string name;
  unsigned type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR, AE_IFIFO, or 0 for a hard link
  unsigned mode = 0755;
  std::string content;
  std::string link;  // the target of a symbolic or hard link
};

inline std::vector<Entry> good_entries(const std::string& version, std::size_t filler = 0) {
  std::vector<Entry> e = {
      {"bin/", AE_IFDIR, 0755, "", ""},
      {"bin/tarnwick", AE_IFREG, 0755, "#!/bin/sh\necho tarnwick " + version + "\n", ""},
      {"bin/twick", AE_IFREG, 0775, "#!/bin/sh\necho twick " + version + "\n", ""},
      {"share/doc.txt", AE_IFREG, 0600, "version " + version + "\n", ""},
  };
  if (filler) {
    // Bytes that do not compress, so that the payload has about this size.
    std::string noise(filler, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : noise) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    e.push_back({"share/filler.bin", AE_IFREG, 0644, noise, ""});
  }
  return e;
}

inline void write_archive(const fs::path& out, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_mode(ae, (e.type ? e.type : AE_IFREG) | e.mode);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(ae, e.link.c_str());
    if (e.type == 0) archive_entry_set_hardlink(ae, e.link.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(ae, makedev(1, 3));
    archive_entry_set_size(ae, e.type == AE_IFREG ? static_cast<la_int64_t>(e.content.size()) : 0);
    archive_write_header(a, ae);
    if (e.type == AE_IFREG && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A minisign key pair made with `minisign -G -W` (no password), for this run only.
struct Key {
  fs::path pub, sec;
  // "plugins.updater.pubkey": base64 of the public key file's text.
  std::string config_value() const {
    const std::string text = slurp(pub);
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
      unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8 | (unsigned char)text[i + 2];
      out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    if (i + 1 == text.size()) {
      unsigned v = (unsigned char)text[i] << 16;
      out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == text.size()) {
      unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8;
      out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
  }
};

inline Key make_key(const fs::path& dir, const std::string& name) {
  Key k{dir / (name + ".pub"), dir / (name + ".sec")};
  if (run({"minisign", "-G", "-W", "-f", "-p", k.pub, "-s", k.sec}) != 0) throw std::runtime_error("minisign -G failed");
  return k;
}

// The signature file's text for `file`, with `comment` as its trusted comment.
inline std::string sign(const Key& k, const fs::path& file, const std::string& comment, bool legacy = false) {
  const fs::path sig = file.native() + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S", "-s", k.sec, "-m", file, "-t", comment, "-x", sig};
  if (legacy) argv.push_back("-l");
  if (run(argv) != 0) throw std::runtime_error("minisign -S failed");
  return slurp(sig);
}

// The HTTPS server with its two sources.
class Server {
 public:
  explicit Server(fs::path root) : root_(std::move(root)) {
    fs::create_directories(root_);
    set_routes(Json::object());
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string script = std::string(TW_TESTDATA) + "/update/https_server.py";
    std::vector<std::string> argv = {"python3", script, "--root", root_.native()};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) throw std::runtime_error("cannot start the HTTPS server");
    // The READY line (the server makes its CA first); a read that ends early is a failure.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    std::istringstream words(line);
    std::string ready;
    words >> ready >> ports_[0] >> ports_[1] >> ca_;
    if (ready != "READY") throw std::runtime_error("the HTTPS server did not start: " + line);
  }
  ~Server() {
    ::close(stdin_);  // the server ends when its input closes
    int status = 0;
    if (::waitpid(pid_, &status, 0) < 0) return;
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const fs::path& root() const { return root_; }
  const std::string& ca() const { return ca_; }
  int port(int source) const { return ports_[source]; }
  std::string url(int source, const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(ports_[source]) + path;
  }
  std::string endpoint(int source) const { return url(source, "/latest-v2.json"); }
  void set_routes(const Json& routes) {
    const fs::path tmp = root_ / "routes.json.tmp";
    spit(tmp, routes.dump());
    fs::rename(tmp, root_ / "routes.json");
  }
  // The requests served so far, one "<source> GET <path>" per line.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::istringstream in(slurp(root_ / "requests.log"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // The numbers of the connections that served `path` of `source` ("mirror" or "github"), in
  // the order of the requests; the server numbers each TLS connection it accepts.
  std::vector<int> connections_serving(const std::string& source, const std::string& path) const {
    std::vector<int> out;
    std::istringstream in(slurp(root_ / "connections.log"));
    std::string s, p;
    for (int n = 0; in >> s >> n >> p;)
      if (s == source && p == path) out.push_back(n);
    return out;
  }

 private:
  fs::path root_;
  pid_t pid_ = 0;
  int stdin_ = -1;
  int ports_[2] = {0, 0};
  std::string ca_;
};

// A self-updating prefix with `version` installed and `current` naming it.
inline fs::path make_prefix(const fs::path& where, const std::string& version) {
  const fs::path v = where / "lib/tarnwick/versions" / version;
  fs::create_directories(v / "bin");
  spit(v / "bin/tarnwick", "#!/bin/sh\necho tarnwick " + version + "\n");
  spit(v / "bin/twick", "#!/bin/sh\necho twick " + version + "\n");
  fs::permissions(v / "bin/tarnwick", fs::perms(0755));
  fs::permissions(v / "bin/twick", fs::perms(0755));
  fs::create_directory_symlink("versions/" + version, where / "lib/tarnwick/current");
  return where;
}

// What `current` names and the entries of versions/, sorted.
inline std::pair<std::string, std::vector<std::string>> layout(const fs::path& prefix) {
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(prefix / "lib/tarnwick/versions", ec))
    names.push_back(e.path().filename().native());
  std::sort(names.begin(), names.end());
  return {fs::read_symlink(prefix / "lib/tarnwick/current", ec).native(), names};
}

}  // namespace tarnwick::update_test
