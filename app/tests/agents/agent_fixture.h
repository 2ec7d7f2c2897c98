#pragma once
// A throw-away home folder for the agent setup tests: files written into it, fake programs, and an
// environment that points HOME (and the XDG folders) at it, so no test reaches the real user's files.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "terminal/launch.h"

namespace twtest {

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tw-agents-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
  }
  ~TempHome() {
    std::error_code ec;
    // Make every folder writable again first, so that tests which take permissions away clean up.
    for (auto it = std::filesystem::recursive_directory_iterator(dir_, ec); !ec && it != decltype(it)(); it.increment(ec))
      if (!it->is_symlink() && it->is_directory()) ::chmod(it->path().c_str(), 0755);
    ::chmod(dir_.c_str(), 0755);
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& path() const { return dir_; }
  std::filesystem::path operator/(const std::string& rel) const { return dir_ / rel; }

  void write(const std::string& rel, const std::string& bytes, mode_t mode = 0644) const {
    auto p = dir_ / rel;
    std::filesystem::create_directories(p.parent_path());
    {
      std::ofstream f(p, std::ios::binary | std::ios::trunc);
      f << bytes;
    }
    ::chmod(p.c_str(), mode);
  }
  std::string read(const std::string& rel) const { return read_abs(dir_ / rel); }
  static std::string read_abs(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool exists(const std::string& rel) const {
    struct stat st {};
    return ::lstat((dir_ / rel).c_str(), &st) == 0;
  }

  // HOME and the XDG folders inside the temporary folder, a plain PATH.
  tarnwick::terminal::EnvList env() const {
    return {{"HOME", dir_.string()},
            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"XDG_CONFIG_HOME", (dir_ / ".config").string()},
            {"XDG_DATA_HOME", (dir_ / ".local/share").string()},
            {"LANG", "C.UTF-8"}};
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace twtest
