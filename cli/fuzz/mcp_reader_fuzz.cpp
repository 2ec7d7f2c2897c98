// Fuzzes the MCP server's input path: splitting standard input into lines, the UTF-8 screen and
// cancellation test of the reader thread, and the answer to each line. HOME is unset, so tool
// calls fail before touching a socket or starting anything.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "mcp.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::unsetenv("HOME");
  return 0;
}

namespace {

void check_answer(const std::string& line) {
  auto response = twick::mcp::handle_line(line);
  if (!response) return;
  const std::string& text = *response;
  // One protocol message per line, and it reads back as a JSON-RPC response.
  if (text.find('\n') != std::string::npos) std::abort();
  auto back = nlohmann::json::parse(text, nullptr, false);
  if (!back.is_object() || back.size() != 3 || back["jsonrpc"] != "2.0") std::abort();
  if (!back.contains("id") || (back.contains("result") == back.contains("error"))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  twick::mcp::LineSplitter splitter;
  auto on_line = [](std::string line) {
    if (!twick::mcp::screen_input_line(line)) return false;
    twick::mcp::begin_call("1");
    twick::mcp::end_call();
    check_answer(line);
    return true;
  };
  if (splitter.feed(reinterpret_cast<const char*>(data), size, on_line))
    if (auto last = splitter.finish()) on_line(std::move(*last));
  return 0;
}
