#include "platform/logging.h"

#include <fcntl.h>

#include <cstdio>

#include <memory>
#include <vector>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace tarnwick::platform {

void init_logging(const std::optional<std::filesystem::path>& log_dir) {
  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  if (log_dir) {
    std::error_code ec;
    std::filesystem::create_directories(*log_dir, ec);
    // The log file is opened again at every rotation; each opening is marked close-on-exec so
    // that terminal sessions and other child programs never inherit it.
    spdlog::file_event_handlers handlers;
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
      if (file) ::fcntl(::fileno(file), F_SETFD, ::fcntl(::fileno(file), F_GETFD) | FD_CLOEXEC);
    };
    try {
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          (*log_dir / "tarnwick.log").string(), kLogFileMaxBytes, kLogFilesKept, false, handlers));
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
