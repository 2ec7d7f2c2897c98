// The opens-as table: parsed once from the compiled-in opens_as.json, then read without locks.

#include "twick/opens_as.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "json_read.h"
#include "twick/utf8.h"

namespace twick {
namespace embedded {
extern const std::string_view opens_as_json;
}

namespace {

constexpr const char* kTableCode = "OPENS_AS_TABLE";

void ascii_lower(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// The last component of a path after dropping trailing "/" and "." components; nullopt when the
// path ends in "..", is the root or is empty.
std::optional<std::string_view> file_name(std::string_view path) {
  while (true) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return std::nullopt;
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == ".") {
      path.remove_suffix(1);
      // "." alone (or "/.") leaves nothing before it: no file name.
      if (path.empty()) return std::nullopt;
      continue;
    }
    if (last == "..") return std::nullopt;
    return last;
  }
}

// Extension bytes (not yet lowered) or nullopt by the rule in the header.
std::optional<std::string_view> raw_extension(std::string_view path) {
  const auto name = file_name(path);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name->substr(dot + 1);
  if (!utf8::valid(ext)) return std::nullopt;
  return ext;
}

// Compares `ext` lower-cased (ASCII) with an already lower-cased entry, without copying.
bool equals_lowered(std::string_view ext, const std::string& entry) {
  if (ext.size() != entry.size()) return false;
  for (std::size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != entry[i]) return false;
  }
  return true;
}

bool in_list(std::string_view ext, const std::vector<std::string>& list) {
  for (const auto& entry : list) {
    if (equals_lowered(ext, entry)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> path_extension(std::string_view path_bytes) {
  const auto ext = raw_extension(path_bytes);
  if (!ext) return std::nullopt;
  std::string out(*ext);
  ascii_lower(out);
  return out;
}

Fallible<std::vector<std::string>> column(const nlohmann::json& table, std::string_view key) {
  static const nlohmann::json null_value;
  const nlohmann::json* value = &null_value;
  if (table.is_object()) {
    const auto it = table.find(std::string(key));
    if (it != table.end()) value = &*it;
  }
  if (!value->is_array()) {
    return Failure{kTableCode, "opens_as.json has a `" + std::string(key) + "` array"};
  }
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const auto& entry : *value) {
    if (!entry.is_string()) return Failure{kTableCode, "extensions are strings"};
    std::string s = entry.get<std::string>();
    ascii_lower(s);
    out.push_back(std::move(s));
  }
  return out;
}

Fallible<OpensAsTable> parse_opens_as_table(std::string_view text) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Failure{kTableCode, "opens_as.json is valid JSON: " + detail::reader_message(e)};
  }
  auto document = column(parsed, "document");
  if (!document) return document.failure();
  auto image = column(parsed, "image");
  if (!image) return image.failure();
  return OpensAsTable{std::move(document).value(), std::move(image).value()};
}

namespace {
std::atomic<int> parse_count{0};
}

OpensAsTable parse_opens_as_table_or_abort(std::string_view text) {
  auto parsed = parse_opens_as_table(text);
  if (!parsed) {
    std::fprintf(stderr, "%s\n", parsed.error().c_str());
    std::fflush(stderr);
    std::abort();
  }
  return std::move(parsed).value();
}

int opens_as_table_parse_count() { return parse_count.load(); }

const OpensAsTable& opens_as_table() {
  // The table is part of the build; a broken one is a build defect and stops the process at the
  // first use. call_once makes concurrent first callers wait for the one parse.
  static std::once_flag once;
  static const OpensAsTable* table = nullptr;
  std::call_once(once, [] {
    parse_count.fetch_add(1);
    table = new OpensAsTable(parse_opens_as_table_or_abort(embedded::opens_as_json));  // until exit
  });
  return *table;
}

OpensAs opens_as(std::string_view path_bytes) {
  const auto ext = raw_extension(path_bytes);
  if (!ext) return OpensAs::Document;
  return in_list(*ext, opens_as_table().image) ? OpensAs::Image : OpensAs::Document;
}

bool listed(std::string_view path_bytes) {
  const auto ext = raw_extension(path_bytes);
  if (!ext) return false;
  const auto& table = opens_as_table();
  return in_list(*ext, table.document) || in_list(*ext, table.image);
}

std::string_view opens_as_name(OpensAs kind) {
  return kind == OpensAs::Image ? "image" : "document";
}

}  // namespace twick
