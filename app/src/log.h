#pragma once
// Logging: every line names its module as its target ("tarnwick_lib::watch"), its level and an
// English message. The sinks (standard output and the rotating log file) are set up at start-up;
// before that, and in tests, lines go to spdlog's default logger.

#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

namespace tarnwick::log {

template <typename... Args>
void write(spdlog::level::level_enum level, std::string_view target, spdlog::format_string_t<Args...> fmt,
           Args&&... args) {
  auto logger = spdlog::default_logger_raw();
  if (!logger->should_log(level)) return;
  logger->log(level, "{} {}", target, fmt::format(fmt, std::forward<Args>(args)...));
}

template <typename... Args>
void info(std::string_view target, spdlog::format_string_t<Args...> fmt, Args&&... args) {
  write(spdlog::level::info, target, fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, spdlog::format_string_t<Args...> fmt, Args&&... args) {
  write(spdlog::level::warn, target, fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void error(std::string_view target, spdlog::format_string_t<Args...> fmt, Args&&... args) {
  write(spdlog::level::err, target, fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, spdlog::format_string_t<Args...> fmt, Args&&... args) {
  write(spdlog::level::debug, target, fmt, std::forward<Args>(args)...);
}

}  // namespace tarnwick::log
