/*
 * Turns a path into checked UTF-8 text or an error string, and scans text for white space by
 * decoded character rather than by byte. The functions work from their arguments alone, except
 * that the home folder comes from the environment. Trimmed text is returned as a view, so the
 * caller's string must outlive it.
 */
#include "agents/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/error.h"
#include "twick/utf8.h"

namespace tarnwick::agents {

std::optional<std::filesystem::path> home_dir() {
  const char* h = ::getenv("HOME");
  if (!h || !*h || h[0] != '/') return std::nullopt;
  return std::filesystem::path(h);
}

FileText read_text(const std::filesystem::path& path) {
  FileText out;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
  // keeps a terminal device from becoming the controlling terminal; the kind of file can be
  // checked only after this.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return out;
    out.kind = FileText::Failed;
    out.error = render(OsError::from_errno(e));
    return out;
  }
  struct stat st {};
  // A folder passes this test and fails in read() below, which supplies the system's own error
  // text for it.
  if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    // A pipe or a device is nobody's start-up file: never read from it or written over.
    ::close(fd);
    out.kind = FileText::Failed;
    out.error = "not a regular file";
    return out;
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    out.kind = FileText::Failed;
    out.error = render(OsError::last());
    ::close(fd);
    return out;
  }
  ::close(fd);
  if (!twick::utf8::valid(data)) {
    out.kind = FileText::Failed;
    out.error = "stream did not contain valid UTF-8";
    return out;
  }
  out.kind = FileText::Text;
  out.text = std::move(data);
  return out;
}

std::string display(const std::filesystem::path& home, const std::filesystem::path& path) {
  auto rel = path.lexically_relative(home);
  // The comparison is lexical, so links are not resolved. With home /home/u, /home/u/.zshrc gives
  // "~/.zshrc", while /home/v/x becomes "../v/x" and is shown whole, as is the home folder itself
  // (".").
  if (!rel.empty() && rel.native() != "." && *rel.begin() != "..")
    return "~/" + lossy_utf8(rel.native());
  return lossy_utf8(path.native());
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    // `len` receives the byte length of the decoded character, so a multi-byte space is skipped
    // whole.
    if (!twick::utf8::is_white_space(twick::utf8::decode_at(s, i, len))) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim(std::string_view s) { return twick::utf8::trim_white_space(s); }

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    if (twick::utf8::is_white_space(twick::utf8::decode_at(s, i, len))) return true;
    i += len;
  }
  return false;
}

}  // namespace tarnwick::agents
