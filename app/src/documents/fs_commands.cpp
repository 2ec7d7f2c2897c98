#include "documents/fs_commands.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "documents/section.h"
#include "twick/opens_as.h"
#include "workspace/watch.h"
#include "documents/welcome_assets.h"

namespace tarnwick::fs_commands {
namespace fs = std::filesystem;

namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

CmdError invalid_path(std::string_view path) { return CmdError("INVALID_PATH").with("path", path); }

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The parent folder of a path, or nothing for the root and the empty path. Trailing separators are
// ignored ("a/b/" has the parent "a"); a bare name has the empty parent (the current folder).
std::optional<fs::path> parent_of(const fs::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty() || s == "/") return std::nullopt;
  return fs::path(s).parent_path();
}

const char* const kNotUtf8 = "stream did not contain valid UTF-8";

// Reads a document as UTF-8 text; READ_FAILED {path (as given), detail}.
Result<std::string> read_text(std::string_view path_text, const fs::path& p) {
  auto bytes = disk::read_bytes(p);
  if (!bytes) {
    const std::string* detail = bytes.error().param("detail");
    return CmdError("READ_FAILED").with("path", path_text).with("detail", detail ? *detail : std::string());
  }
  if (!section::valid_utf8(bytes.value())) {
    return CmdError("READ_FAILED").with("path", path_text).with("detail", kNotUtf8);
  }
  return bytes;
}

int rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  if (e != EINVAL && e != ENOSYS) return e;
  // No no-replace rename on this file system: test, then rename (the narrow window stays).
  if (exists_no_follow(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool starts_with_dot_component(const fs::path& rel) {
  for (const auto& c : rel) {
    const std::string& s = c.native();
    if (!s.empty() && s[0] == '.') return true;
  }
  return false;
}

bool inside(const std::string& folder, const std::string& path) {
  if (folder == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

std::string normal_text(const fs::path& p) {
  std::string s = p.lexically_normal().native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// ---- asset grants ----

void AssetScope::grant_folder(const fs::path& folder) {
  if (folder.empty() || has_nul(folder.native())) return;
  std::lock_guard g(mutex_);
  folders_.insert(normal_text(folder));
}

void AssetScope::grant_file(const fs::path& file) {
  if (file.empty() || has_nul(file.native())) return;
  std::lock_guard g(mutex_);
  files_.insert(normal_text(file));
}

std::optional<std::string> AssetScope::serve(std::string_view requested_path) const {
  if (requested_path.empty() || has_nul(requested_path) || requested_path[0] != '/') return std::nullopt;
  const fs::path key = canonical_key(fs::path(std::string(requested_path)).lexically_normal());
  const std::string key_text = normal_text(key);
  if (twick::opens_as(key_text) != twick::OpensAs::Image) return std::nullopt;
  char* real_c = ::realpath(key_text.c_str(), nullptr);
  if (!real_c) return std::nullopt;
  std::string real(real_c);
  std::free(real_c);
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (twick::opens_as(real) != twick::OpensAs::Image) return std::nullopt;

  std::lock_guard g(mutex_);
  if (files_.count(key_text)) return real;
  for (const auto& folder : folders_) {
    if (!inside(folder, key_text)) continue;
    if (starts_with_dot_component(fs::path(key_text).lexically_relative(folder))) continue;
    return real;
  }
  return std::nullopt;
}

void allow_asset_dir(AssetGrants* grants, const fs::path& path) {
  if (!grants) return;
  if (auto parent = parent_of(path); parent && !parent->empty()) grants->grant_folder(*parent);
}

nlohmann::ordered_json FileContent::to_json() const {
  nlohmann::ordered_json j;
  j["path"] = path;
  j["content"] = content;
  return j;
}

// ---- file and folder commands ----

namespace {

// What the web interface last read or wrote of each document through `read_file` and `write_file`
// (the content hash, by canonical key): a guarded `write_file` replaces a file only while it still
// holds that version, so a save never writes over an outside change the page has not seen yet.
class SeenVersions {
 public:
  void record(const std::string& key, std::uint64_t hash) {
    std::lock_guard lock(mu_);
    seen_[key] = hash;
  }
  std::optional<std::uint64_t> get(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = seen_.find(key);
    if (it == seen_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::uint64_t> seen_;
};

SeenVersions& seen_versions() {
  static SeenVersions v;
  return v;
}

CmdError file_changed(std::string_view path) { return CmdError("FILE_CHANGED").with("path", path); }

}  // namespace

Result<FileContent> read_file(std::string_view path, AssetGrants* grants) {
  if (has_nul(path)) return invalid_path(path);
  const fs::path p{std::string(path)};
  auto text = read_text(path, p);
  if (!text) return text.error();
  const fs::path key = canonical_key(p);
  allow_asset_dir(grants, key);
  seen_versions().record(key.native(), content_hash(text.value()));
  return FileContent{wire_path(key), std::move(text.value())};
}

Status write_file(std::string_view path, std::string_view content, ExpectedWrites* expected, bool guard) {
  if (has_nul(path)) return invalid_path(path);
  const fs::path p{std::string(path)};
  const std::string key = canonical_key(p).native();
  if (guard) {
    if (auto seen = seen_versions().get(key)) {
      // A file that cannot be read now (removed, say) is written as before; only one that holds
      // another version than the page's is refused.
      if (auto now = disk::read_snapshot(p)) {
        if (content_hash(now.value().bytes) != *seen) return file_changed(path);
        // The new bytes are hashed once: for the watcher's expectation and as the next guard's version.
        const std::uint64_t hash = content_hash(content);
        auto replaced = disk::replace_if_unchanged(p, content, now.value(), expected, hash);
        if (!replaced) return replaced.error();
        if (!replaced.value()) return file_changed(path);
        seen_versions().record(key, hash);
        return ok_status();
      }
    }
  }
  const std::uint64_t hash = content_hash(content);
  auto st = disk::write(p, content, false, expected, hash);
  if (st) seen_versions().record(key, hash);
  return st;
}

Status create_note(std::string_view path) {
  if (has_nul(path)) return invalid_path(path);
  const fs::path p{std::string(path)};
  if (auto parent = parent_of(p); parent && !parent->empty()) {
    std::error_code ec;
    fs::create_directories(*parent, ec);
    if (ec) return CmdError("CREATE_DIR_FAILED").with("path", path).with("detail", ec);
  }
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return CmdError("CREATE_FAILED").with("path", path).with("detail", OsError::last());
  ::close(fd);
  return ok_status();
}

Status create_folder(std::string_view path) {
  if (has_nul(path)) return invalid_path(path);
  if (::mkdir(std::string(path).c_str(), 0777) != 0) {
    return CmdError("CREATE_FOLDER_FAILED").with("path", path).with("detail", OsError::last());
  }
  return ok_status();
}

Result<std::string> rename_path(std::string_view path, std::string_view new_name) {
  if (new_name.empty() || new_name.find_first_of(std::string_view("/:\0", 3)) != std::string_view::npos) {
    return CmdError("INVALID_NAME").with("name", new_name);
  }
  if (has_nul(path)) return invalid_path(path);
  const fs::path p{std::string(path)};
  auto parent = parent_of(p);
  if (!parent) return invalid_path(path);
  const fs::path target = *parent / std::string(new_name);
  // Anything at the target, a dangling link included, is taken: the rename never replaces it.
  if (exists_no_follow(target)) return CmdError("NAME_EXISTS").with("name", new_name);
  if (int e = rename_noreplace(p, target)) {
    if (e == EEXIST) return CmdError("NAME_EXISTS").with("name", new_name);
    return CmdError("RENAME_FAILED").with("path", path).with("detail", OsError::from_errno(e));
  }
  return wire_path(canonical_key(target));
}

Status trash_path(std::string_view path, Trash& trash) {
  if (has_nul(path)) return invalid_path(path);
  if (auto failure = trash.move_to_trash(fs::path(std::string(path)))) {
    return CmdError("TRASH_FAILED").with("path", path).with("detail", *failure);
  }
  return ok_status();
}

nlohmann::ordered_json git_root_of(std::string_view path) {
  nlohmann::ordered_json j;
  if (has_nul(path)) {
    j["path"] = wire_path(fs::path(std::string(path.substr(0, path.find('\0')))));
    j["root"] = nullptr;
    return j;
  }
  const fs::path key = canonical_key(fs::path(std::string(path)));
  j["path"] = wire_path(key);
  j["root"] = nullptr;
  struct stat st {};
  fs::path dir = ::stat(key.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? key : key.parent_path();
  for (;;) {
    if (exists_no_follow(dir / ".git")) {
      j["root"] = wire_path(dir);
      break;
    }
    if (dir.empty()) break;
    fs::path up = dir.parent_path();
    if (up == dir) break;
    dir = std::move(up);
  }
  return j;
}

std::vector<bool> paths_exist(const std::vector<std::string>& paths) {
  std::vector<bool> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    struct stat st {};
    // Only absolute paths are asked about: a relative one would be looked up in the application's
    // own working folder, which names nothing the user meant.
    out.push_back(!has_nul(p) && !p.empty() && p[0] == '/' && ::stat(p.c_str(), &st) == 0);
  }
  return out;
}

bool is_dir(std::string_view path) {
  if (has_nul(path) || path.empty() || path[0] != '/') return false;
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- notes, welcome note, attachments, images ----

std::vector<std::string> shipped_earlier_welcome_digests() {
  // No earlier release shipped a welcome text yet; each later revision adds the digest of the text it
  // replaces here, so that an untouched old copy on disk is brought up to date.
  return {};
}

std::optional<fs::path> platform_home() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  struct passwd pw {};
  struct passwd* out = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir && *out->pw_dir) {
    return fs::path(out->pw_dir);
  }
  return std::nullopt;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

Result<fs::path> welcome_dir(const NotesEnv& env) {
  if (env.scratch_dir) {
    std::string_view t = section::trim_white_space(*env.scratch_dir);
    if (!t.empty()) return fs::path(std::string(t));
  }
  if (env.user_home) return *env.user_home / "Tarnwick";
  return CmdError("HOME_DIR_FAILED").with("detail", "unknown path");
}

Result<std::string> default_home_dir(const NotesEnv& env) {
  auto dir = welcome_dir(env);
  if (!dir) return dir.error();
  return wire_path(canonical_key(dir.value()));
}

namespace {

Result<FileContent> read_note(const fs::path& note, const NotesEnv& env) {
  allow_asset_dir(env.grants, note);
  auto text = read_text(note.native(), note);
  if (!text) return text.error();
  return FileContent{wire_path(canonical_key(note)), std::move(text.value())};
}

std::string local_date(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm {};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

Result<FileContent> open_scratch_note(const NotesEnv& env) {
  auto dir = welcome_dir(env);
  if (!dir) return dir.error();
  std::error_code ec;
  fs::create_directories(dir.value(), ec);
  if (ec) return CmdError("CREATE_DIR_FAILED").with("path", dir.value()).with("detail", ec);
  const fs::path note = dir.value() / (local_date(env.now()) + ".md");
  // Never rewrites an existing note, even one created a moment ago by someone else.
  auto made = disk::create_if_missing(note, "", false, env.expected);
  if (!made) return made.error();
  return read_note(note, env);
}

Result<FileContent> open_welcome_note(const NotesEnv& env) {
  auto dir = welcome_dir(env);
  if (!dir) return dir.error();
  const fs::path w = dir.value() / "Welcome.md";
  const std::string_view text = welcome::text();
  if (!exists_no_follow(w)) {
    auto made = disk::create_if_missing(w, text, false, env.expected);
    if (!made) return made.error();
  } else if (auto old = disk::read_bytes(w); old && old.value() != text) {
    const std::string digest = sha256_hex(old.value());
    for (const auto& earlier : env.earlier_welcome_digests) {
      if (digest != earlier) continue;
      // An untouched copy of an earlier welcome text: bring it up to date, unless it changed meanwhile.
      disk::PathLock lock(w);
      auto again = disk::read_bytes(w);
      if (again && again.value() == old.value()) {
        if (Status st = disk::write(w, text, false, env.expected); !st) return st.error();
      }
      break;
    }
  }
  const std::pair<const char*, std::string_view> pictures[] = {{"command-palette.png", welcome::command_palette_png()},
                                                               {"window.png", welcome::window_png()}};
  for (const auto& [name, bytes] : pictures) {
    auto made = disk::create_if_missing(dir.value() / "attachments" / name, bytes, false, env.expected);
    if (!made) return made.error();
  }
  return read_note(w, env);
}

Result<std::optional<FileContent>> welcome_startup(std::uint32_t welcome_seed_rev, const NotesEnv& env) {
  if (welcome_seed_rev >= 2) return std::optional<FileContent>();
  auto r = open_welcome_note(env);
  if (!r) return r.error();
  return std::optional<FileContent>(std::move(r.value()));
}

Status mark_welcome_seeded(const std::function<Status(const nlohmann::json& patch)>& apply_patch) {
  return apply_patch(nlohmann::json{{"welcome_seed_rev", 2}});
}

std::string attachment_extension(const std::optional<std::string>& hint) {
  std::string_view h = section::trim_white_space(hint ? std::string_view(*hint) : std::string_view());
  std::string ext;
  if (h.starts_with("image/")) {
    ext = std::string(h.substr(6));
  } else if (auto dot = h.rfind('.'); dot != std::string_view::npos) {
    std::string_view tail = h.substr(dot + 1);
    bool ok = !tail.empty() && tail.size() <= 5 &&
              std::all_of(tail.begin(), tail.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    ext = ok ? std::string(tail) : "png";
  } else {
    ext = "png";
  }
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == "jpeg") ext = "jpg";
  if (ext == "svg+xml") ext = "svg";
  // The extension becomes part of a file name: nothing that could leave the folder, hide the file or
  // end the name with a bare dot.
  bool safe = !ext.empty() && ext.front() != '.' && ext.back() != '.' && ext.find("..") == std::string::npos &&
              std::all_of(ext.begin(), ext.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
              });
  return safe ? ext : "png";
}

Result<std::string> write_attachment(std::string_view doc_path, std::span<const std::uint8_t> bytes,
                                     const std::optional<std::string>& hint, const NotesEnv& env) {
  if (has_nul(doc_path)) return invalid_path(doc_path);
  auto parent = parent_of(fs::path(std::string(doc_path)));
  if (!parent) return invalid_path(doc_path);
  const fs::path folder = *parent / "attachments";
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::string stem = "img-" + section::fnv1a64(data);
  const std::string ext = attachment_extension(hint);
  // The same bytes give the same name. A different file that already holds the name (another image
  // with the same hash, or an edited one) is never overwritten: the next free "-N" name is used.
  constexpr int kMaxTries = 1000;
  for (int n = 1; n <= kMaxTries; ++n) {
    const std::string name = n == 1 ? stem + "." + ext : stem + "-" + std::to_string(n) + "." + ext;
    const fs::path file = folder / name;
    bool reuse = false;
    if (!exists_no_follow(file)) {
      auto made = disk::create_if_missing(file, data, false, env.expected);
      if (!made) return made.error();
      reuse = made.value();
      if (!reuse) {
        // Appeared meanwhile: take it only when it holds these bytes.
        auto now = disk::read_bytes(file);
        reuse = now && now.value() == data;
      }
    } else {
      auto old = disk::read_bytes(file);
      reuse = old && old.value() == data;
    }
    if (reuse) {
      allow_asset_dir(env.grants, file);
      return "attachments/" + name;
    }
  }
  return CmdError("WRITE_FAILED")
      .with("path", folder / (stem + "." + ext))
      .with("detail", "every attachment name for these bytes is taken");
}

Result<nlohmann::ordered_json> open_image(std::string_view path, AssetGrants* grants) {
  if (has_nul(path)) return invalid_path(path);
  if (twick::opens_as(path) != twick::OpensAs::Image) return CmdError("NOT_AN_IMAGE").with("path", path);
  const fs::path p{std::string(path)};
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return CmdError("READ_FAILED").with("path", path).with("detail", "not found");
  }
  const fs::path key = canonical_key(p);
  if (grants) grants->grant_file(key);
  nlohmann::ordered_json j;
  j["path"] = wire_path(key);
  return j;
}

}  // namespace tarnwick::fs_commands
