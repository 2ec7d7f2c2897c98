#include "json_text.h"

#include <cstdint>

#include "twick/utf8.h"

namespace twick {

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool valid_utf8(std::string_view bytes) { return utf8::valid(bytes); }

std::string lossy_utf8(std::string_view bytes) { return utf8::lossy(bytes); }

std::string parse_fault_text(const nlohmann::json::parse_error& e) {
  std::string text = e.what();
  if (!text.empty() && text[0] == '[') {
    auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  // The reader's own text begins with "parse error"; the caller says that already.
  const std::string lead = "parse error ";
  if (text.rfind(lead, 0) == 0) text.erase(0, lead.size());
  return text;
}

}  // namespace twick
