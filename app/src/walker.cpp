#include "walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <git2.h>

namespace tarnwick::walker {
namespace {

void init_libgit2() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool has_entry(const std::string& dir, const char* name) {
  struct stat st;
  return ::lstat(join(dir, name).c_str(), &st) == 0;
}

// One repository whose ignore rules apply to a subtree of the walk.
struct Repo {
  git_repository* repo = nullptr;
  std::string root;  // the folder holding ".git", as the walk names it, ending in '/'
  ~Repo() {
    if (repo) git_repository_free(repo);
  }
  // True when libgit2 says the entry is ignored. Paths outside the root are never ignored.
  bool ignored(const std::string& path, bool is_dir) const {
    if (!repo || path.size() <= root.size() || path.compare(0, root.size(), root) != 0) return false;
    std::string rel = path.substr(root.size());
    if (is_dir) rel.push_back('/');
    int ignored = 0;
    if (git_ignore_path_is_ignored(&ignored, repo, rel.c_str()) != 0) return false;
    return ignored != 0;
  }
};

std::shared_ptr<Repo> open_repo(const std::string& dir) {
  init_libgit2();
  auto r = std::make_shared<Repo>();
  r->root = dir;
  if (r->root.empty() || r->root.back() != '/') r->root.push_back('/');
  if (git_repository_open_ext(&r->repo, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    r->repo = nullptr;  // a ".git" that libgit2 cannot open carries no rules
  }
  return r;
}

// The repository the start folder lies in: the nearest of it and its ancestors holding ".git".
std::shared_ptr<Repo> repo_above(const std::string& start) {
  std::string dir = start;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  for (;;) {
    if (has_entry(dir, ".git")) return open_repo(dir);
    auto slash = dir.rfind('/');
    if (slash == std::string::npos || dir == "/") return nullptr;
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
}

struct Child {
  std::string name;
  unsigned char type;
};

class Walk {
 public:
  Walk(const Options& options, const std::function<bool(const Entry&)>& visit) : options_(options), visit_(visit) {}

  // Reads one folder and visits its entries; false when the walk ends.
  bool folder(const std::string& dir, std::size_t depth, std::shared_ptr<Repo> repo) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return true;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return true;
    }
    std::vector<Child> children;
    bool has_git = false;
    std::size_t seen = 0;
    while (dirent* de = ::readdir(d)) {
      std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      if (name == ".git") has_git = true;
      children.push_back(Child{std::string(name), de->d_type});
      if (options_.interrupt && (++seen & 1023) == 0 && options_.interrupt()) {
        ::closedir(d);
        outcome.stopped = true;
        outcome.interrupted = dir;
        return false;
      }
    }
    // Unknown types are asked for while the folder is still open.
    for (auto& c : children) {
      if (c.type != DT_UNKNOWN) continue;
      struct stat st;
      if (::fstatat(::dirfd(d), c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        c.type = 0xff;  // unreadable: skipped
      } else {
        c.type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
    }
    ::closedir(d);
    std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
    // A folder below the start that holds ".git" is the root of its own repository.
    if (has_git && depth > 0) repo = open_repo(dir);

    std::string path;
    for (const auto& c : children) {
      if (c.type == 0xff) continue;
      if (c.name == ".git" || c.name == "node_modules") continue;
      path = join(dir, c.name);
      const bool is_dir = c.type == DT_DIR;
      if (repo && repo->ignored(path, is_dir)) continue;
      if (!visit_(Entry{path, c.name, is_dir, depth + 1})) {
        outcome.stopped = true;
        return false;
      }
      if (is_dir && (!options_.max_depth || depth + 1 < *options_.max_depth)) {
        if (!folder(path, depth + 1, repo)) return false;
      }
    }
    return true;
  }

  Outcome outcome;

 private:
  const Options& options_;
  const std::function<bool(const Entry&)>& visit_;
};

}  // namespace

Outcome walk(const std::string& start, const Options& options, const std::function<bool(const Entry&)>& visit) {
  Walk w(options, visit);
  if (options.max_depth && *options.max_depth == 0) return w.outcome;
  w.folder(start, 0, repo_above(start));
  return w.outcome;
}

}  // namespace tarnwick::walker
