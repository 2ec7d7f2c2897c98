// `twick mcp`: an MCP server speaking newline-delimited JSON-RPC 2.0 on standard input and output,
// offering nine tools that drive the running application over its socket.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "run_err.h"

namespace twick::mcp {

inline constexpr const char* kDefaultProtocolVersion = "2025-06-18";

// The tool catalogue: nine tool objects, the same on every call.
nlohmann::json tool_schemas();

// Runs the server until standard input ends or standard output fails. Always ends with status 0.
int run();

// The answer to one JSON-RPC message line as compact JSON text (without the line feed), or nothing
// when the line is not answered (blank lines, notifications, batches). Tool calls go through
// `call_tool`. The response's id is the request's id as written in the line (see id_text).
std::optional<std::string> handle_line(const std::string& line);

// Request ids travel as text so that they come back exactly as they were sent.
// The text of the member `key` of the JSON object `object_text` (already known to be valid JSON),
// white space around it excluded; the last one when the key is repeated; nothing when absent.
std::optional<std::string_view> raw_member(std::string_view object_text, std::string_view key);
// An id's value text as written back: compact, object members in ascending byte order of their
// keys, strings re-escaped like every other string of the output, numbers exactly as received.
std::string id_text(std::string_view raw_value);
// What two ids are compared by: equal keys for the same kind and value. Strings compare by their
// characters; an integer (no fraction or exponent) by its exact digits, a number written with a
// fraction or exponent by its value; the two kinds never equal each other (1 differs from 1.0).
std::string id_key(std::string_view id);

// A tools/call outcome: a tool result, or a protocol error (code and message).
struct CallOutcome {
  std::optional<nlohmann::json> result;
  int code = 0;
  std::string message;
};

CallOutcome call_tool(const std::string& name, const nlohmann::json& arguments);

nlohmann::json tool_ok(const nlohmann::json& payload);
nlohmann::json tool_err(const RunErr& err);
RunErr remote_err(const std::optional<nlohmann::json>& error_value, const char* default_code);

// The requestId of a "notifications/cancelled" line (its id_text), or nothing when the line is not
// one.
std::optional<std::string> cancelled_request_id(const std::string& line);

// The in-flight record of the tools/call being served, named by the call's id text.
void begin_call(const std::string& id);
void end_call();
// Cancels the in-flight call when its id equals `id` (same id_key) and it registered a socket;
// returns whether it did.
bool abort_if_matches(const std::string& id);
bool was_cancelled();
// Standard input has ended: a waiting wait_for_change is cancelled, and a later one answers as
// cancelled at once instead of blocking a server whose client is gone.
void input_ended();
// Registers a duplicate of `fd` as the cancellable socket of the call in flight. Returns false when
// standard input has already ended.
bool register_cancellable(int fd);

// The agent session: attaches once (retrying at each tool call until it succeeds, and again when
// the held connection has been closed by the application).
void ensure_session();
uint64_t session_id();

// Splits standard input into lines: a line ends at "\n", a "\r" right before it is removed, and
// a last line without "\n" ends at the end of input. No limit on a line's length.
class LineSplitter {
 public:
  // Appends bytes and calls `on_line` for each completed line; stops early (returning false) when
  // `on_line` returns false.
  template <class F>
  bool feed(const char* data, size_t n, F&& on_line) {
    size_t start = pending_.size();
    pending_.append(data, n);
    size_t from = 0;
    bool go = true;
    for (size_t nl = pending_.find('\n', start); nl != std::string::npos; nl = pending_.find('\n', from)) {
      go = on_line(take(from, nl));
      from = nl + 1;
      if (!go) break;
    }
    pending_.erase(0, from);
    return go;
  }
  // The last line when input ended without "\n" after it.
  std::optional<std::string> finish() {
    if (pending_.empty()) return std::nullopt;
    // No line feed ends it, so a final "\r" is part of the line.
    std::string line = std::move(pending_);
    pending_.clear();
    return line;
  }

 private:
  std::string take(size_t from, size_t end) {
    if (end > from && pending_[end - 1] == '\r') --end;
    return pending_.substr(from, end - from);
  }
  std::string pending_;
};

// The reader thread's test of one input line: false when it is not valid UTF-8 (reading stops
// there); otherwise a cancellation it carries is acted on and true is returned (the line is then
// queued).
bool screen_input_line(const std::string& line);

// True when `line` is empty or holds only Unicode white space.
bool is_blank(const std::string& line);

// True when the JSON text nests arrays/objects deeper than `limit` (outside strings).
bool nests_deeper_than(const std::string& text, size_t limit);
inline constexpr size_t kMaxNesting = 512;

}  // namespace twick::mcp
