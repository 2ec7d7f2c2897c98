#include "platform/logging.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include <memory>
#include <vector>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "twick/socket_path.h"

namespace tarnwick::platform {

void init_logging(const std::optional<std::filesystem::path>& log_dir) {
  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  if (log_dir) {
    // The log names documents and folders: its folder is the user's alone (0700), and so is each
    // file (0600), including the set-aside files an earlier version may have left readable.
    (void)twick::make_private_dir(*log_dir);
    const std::string base = (*log_dir / "tarnwick.log").string();
    for (std::size_t i = 0; i <= kLogFilesKept; ++i) {
      const auto name = spdlog::sinks::rotating_file_sink_mt::calc_filename(base, i);
      struct stat st {};
      if (::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600)
        ::chmod(name.c_str(), 0600);
    }
    // The log file is opened again at every rotation; each opening is marked close-on-exec so
    // that terminal sessions and other child programs never inherit it, and set to 0600 (a new
    // file is made with the umask's mode).
    spdlog::file_event_handlers handlers;
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
      if (!file) return;
      const int fd = ::fileno(file);
      ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
      struct stat st {};
      if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
    };
    try {
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          base, kLogFileMaxBytes, kLogFilesKept, false, handlers));
    } catch (const spdlog::spdlog_ex& e) {
      std::fprintf(stderr, "log file unavailable: %s\n", e.what());
    }
  }
  auto logger = std::make_shared<spdlog::logger>("tarnwick", sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(logger);
}

}  // namespace tarnwick::platform
