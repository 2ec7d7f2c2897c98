#include "json_text.h"

#include <cstdint>

#include "twick/utf8.h"

namespace twick {

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool valid_utf8(std::string_view bytes) { return utf8::valid(bytes); }

std::string lossy_utf8(std::string_view bytes) { return utf8::lossy(bytes); }

bool same_id(const nlohmann::json& a, const nlohmann::json& b) {
  using V = nlohmann::json::value_t;
  const auto integral = [](const nlohmann::json& j) {
    return j.type() == V::number_integer || j.type() == V::number_unsigned;
  };
  if (integral(a) || integral(b)) {
    if (!integral(a) || !integral(b)) return false;
    return a == b;  // signed and unsigned integers compare by value
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_id(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_id(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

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
