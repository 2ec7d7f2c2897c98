#include "workspace/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <git2.h>

#include "workspace/gitignore.h"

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

// The ignore rules in force for one folder of the walk.
struct Context {
  struct Repo {
    std::string root;  // the folder holding ".git", as the walk names it, ending in '/'
    std::shared_ptr<const gitignore::Rules> info_exclude;
    std::shared_ptr<const gitignore::Rules> global;
  };
  std::shared_ptr<const Repo> repo;  // null outside a repository
  std::vector<std::shared_ptr<const gitignore::Rules>> files;  // ".gitignore" files, top first

  bool ignored(const std::string& path, bool is_dir) const {
    if (!repo || path.size() <= repo->root.size() || path.compare(0, repo->root.size(), repo->root) != 0) {
      return false;
    }
    const std::string_view rel = std::string_view(path).substr(repo->root.size());
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
      auto m = (*it)->match(rel, is_dir);
      if (m != gitignore::Match::None) return m == gitignore::Match::Ignored;
    }
    for (const auto* rules : {repo->info_exclude.get(), repo->global.get()}) {
      if (!rules) continue;
      auto m = rules->match(rel, is_dir);
      if (m != gitignore::Match::None) return m == gitignore::Match::Ignored;
    }
    return false;
  }
};

// The user's global excludes file as Git finds it: core.excludesFile, else "ignore" in the XDG
// configuration folder of Git.
std::string global_excludes(git_config* cfg) {
  std::string out;
  if (cfg) {
    git_buf buf = GIT_BUF_INIT;
    if (git_config_get_path(&buf, cfg, "core.excludesfile") == 0 && buf.ptr) out = buf.ptr;
    git_buf_dispose(&buf);
    if (!out.empty()) return out;
  }
  git_buf dirs = GIT_BUF_INIT;
  if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, GIT_CONFIG_LEVEL_XDG, &dirs) == 0 && dirs.ptr) {
    std::string_view list = dirs.ptr;
    while (!list.empty()) {
      std::size_t colon = list.find(':');
      std::string dir(list.substr(0, colon));
      list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
      if (dir.empty()) continue;
      std::string candidate = join(dir, "ignore");
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0) {
        out = candidate;
        break;
      }
    }
  }
  git_buf_dispose(&dirs);
  return out;
}

// The repository whose working folder is `dir`: its info/exclude (found by libgit2, which knows
// where a linked work tree keeps it) and the global excludes of its configuration. A ".git" that
// libgit2 cannot open still makes a repository: its ".gitignore" files and the user's global
// excludes apply.
std::shared_ptr<const Context::Repo> open_repo(const std::string& dir) {
  init_libgit2();
  auto r = std::make_shared<Context::Repo>();
  r->root = dir;
  if (r->root.empty() || r->root.back() != '/') r->root.push_back('/');
  git_repository* repo = nullptr;
  git_config* cfg = nullptr;
  if (git_repository_open_ext(&repo, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) == 0) {
    git_buf info = GIT_BUF_INIT;
    if (git_repository_item_path(&info, repo, GIT_REPOSITORY_ITEM_INFO) == 0 && info.ptr) {
      r->info_exclude = gitignore::Rules::load(join(info.ptr, "exclude"), "");
    }
    git_buf_dispose(&info);
    if (git_repository_config_snapshot(&cfg, repo) != 0) cfg = nullptr;
  } else if (git_config_open_default(&cfg) != 0) {
    cfg = nullptr;
  }
  std::string global = global_excludes(cfg);
  if (!global.empty()) r->global = gitignore::Rules::load(global, "");
  if (cfg) git_config_free(cfg);
  if (repo) git_repository_free(repo);
  return r;
}

// The rules in force at the start folder: the nearest of it and its ancestors holding ".git" is the
// repository, and the ".gitignore" files from there down to the start's parent apply.
Context context_above(const std::string& start) {
  Context c;
  std::string dir = start;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::vector<std::string> chain;  // the start's ancestors below the repository, nearest first
  std::string cur = dir;
  for (;;) {
    if (has_entry(cur, ".git")) {
      c.repo = open_repo(cur);
      break;
    }
    auto slash = cur.rfind('/');
    if (slash == std::string::npos || cur == "/") return c;
    cur = slash == 0 ? "/" : cur.substr(0, slash);
    chain.push_back(cur);
  }
  // chain holds the ancestors up to and including the repository's folder; the start's own
  // ".gitignore" is read with its names.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    std::string base = it->size() < c.repo->root.size() ? std::string() : it->substr(c.repo->root.size()) + "/";
    auto rules = gitignore::Rules::load(join(*it, ".gitignore"), base);
    if (!rules->empty()) c.files.push_back(std::move(rules));
  }
  return c;
}

struct Child {
  std::string name;
  unsigned char type;
};

class Walk {
 public:
  Walk(const Options& options, const std::function<bool(const Entry&)>& visit) : options_(options), visit_(visit) {}

  // Reads one folder and visits its entries; false when the walk ends.
  bool folder(const std::string& dir, std::size_t depth, Context ctx) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return true;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return true;
    }
    std::vector<Child> children;
    bool has_git = false;
    bool has_gitignore = false;
    std::size_t seen = 0;
    while (dirent* de = ::readdir(d)) {
      std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      if (name == ".git") has_git = true;
      if (name == ".gitignore") has_gitignore = true;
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
    if (has_git && depth > 0) {
      ctx.repo = open_repo(dir);
      ctx.files.clear();
    }
    if (has_gitignore && ctx.repo) {
      std::string base = dir.size() < ctx.repo->root.size() ? std::string() : dir.substr(ctx.repo->root.size()) + "/";
      auto rules = gitignore::Rules::load(join(dir, ".gitignore"), std::move(base));
      if (!rules->empty()) ctx.files.push_back(std::move(rules));
    }

    std::string path;
    for (const auto& c : children) {
      if (c.type == 0xff) continue;
      if (c.name == ".git" || c.name == "node_modules") continue;
      path = join(dir, c.name);
      const bool is_dir = c.type == DT_DIR;
      if (ctx.ignored(path, is_dir)) continue;
      if (!visit_(Entry{path, c.name, is_dir, depth + 1})) {
        outcome.stopped = true;
        return false;
      }
      if (is_dir && (!options_.max_depth || depth + 1 < *options_.max_depth)) {
        if (!folder(path, depth + 1, ctx)) return false;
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
  w.folder(start, 0, context_above(start));
  return w.outcome;
}

}  // namespace tarnwick::walker
