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

// No message written on standard output is longer than this, its line feed included: clients
// cap the size of one message and drop the connection over a longer one.
inline constexpr size_t kMaxMessageBytes = size_t{8} << 20;

// Runs the server until standard input ends or standard output fails. Always ends with status 0.
// Tool calls run concurrently, each on its own thread; every other message is answered at once.
int run();

// A tools/call taken from a request line: the id's text (see id_text), the tool's name and its
// arguments.
struct ToolCall {
  std::string id;
  std::string name;
  nlohmann::json arguments;
};

// One message line read: either its answer (none for lines that are not answered: blank lines,
// notifications, batches) or a tool call still to be carried out.
struct Message {
  std::optional<std::string> response;
  std::optional<ToolCall> call;
};
Message read_message(const std::string& line);

// Carries out a tool call through `call_tool` and returns its response line (without the line
// feed), never longer than kMaxMessageBytes: a result too large to be sent is replaced by the tool
// failure RESULT_TOO_LARGE, which names its size and, for read_section, carries the document's
// outline. The caller has opened the call's in-flight record.
std::string answer_call(const ToolCall& call);

// The answer to one JSON-RPC message line as compact JSON text (without the line feed), or nothing
// when the line is not answered (blank lines, notifications, batches). Tool calls are carried out
// before it returns. The response's id is the request's id as written in the line (see id_text).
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

// A tools/call outcome: a tool result, or a protocol error (code and message). A whole-document
// read_section also hands on the document's outline, in case its result is too large to be sent.
struct CallOutcome {
  std::optional<nlohmann::json> result;
  int code = 0;
  std::string message;
  std::optional<nlohmann::json> outline;
};

CallOutcome call_tool(const std::string& name, const nlohmann::json& arguments);

// The outline of the document that read_section's `arguments` name, from a whole-document read;
// nothing when it cannot be had.
std::optional<nlohmann::json> document_outline(const nlohmann::json& arguments);

nlohmann::json tool_ok(const nlohmann::json& payload);
nlohmann::json tool_err(const RunErr& err);
// A failure result whose params hold `extra` members beside the detail.
nlohmann::json tool_err(const RunErr& err, const nlohmann::json& extra);
RunErr remote_err(const std::optional<nlohmann::json>& error_value, const char* default_code);

// The requestId of a "notifications/cancelled" line (its id_text), or nothing when the line is not
// one.
std::optional<std::string> cancelled_request_id(const std::string& line);

// In-flight records: one per tools/call being carried out, named by the call's id text. Several
// calls may be in flight at once (even under one id); each thread knows the record of the call it
// runs. `cancellable` marks a wait_for_change, which a cancellation reaches even before it has
// registered its socket.
// Opens a record and returns its token; `adopt_call` makes it the record of the calling thread.
uint64_t open_call(const std::string& id, bool cancellable);
void adopt_call(uint64_t token);
// open_call and adopt_call in one.
void begin_call(const std::string& id, bool cancellable = false);
// Removes the calling thread's record, closing its registered socket.
void end_call();
// Cancels every call in flight whose id equals `id` (same id_key) and that registered a socket (or
// is a cancellable call that has not registered one yet); returns whether it cancelled one.
bool abort_if_matches(const std::string& id);
// Whether the calling thread's call was cancelled.
bool was_cancelled();
// Standard input has ended: every waiting wait_for_change is cancelled, and a later one answers as
// cancelled at once instead of blocking a server whose client is gone.
void input_ended();
// Registers a duplicate of `fd` as the cancellable socket of the calling thread's call. Returns
// false when the call was already cancelled or standard input has ended.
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

// Acts on the cancellation that `line` carries, if it is one. Lines are screened in input order,
// so a cancellation always finds the record of a call that came before it.
void act_on_cancellation(const std::string& line);

// The test of one input line before it is answered: false when it is not valid UTF-8 (reading
// stops there); otherwise a cancellation it carries is acted on and true is returned.
bool screen_input_line(const std::string& line);

// True when `line` is empty or holds only Unicode white space.
bool is_blank(const std::string& line);

// True when the JSON text nests arrays/objects deeper than `limit` (outside strings).
bool nests_deeper_than(const std::string& text, size_t limit);
inline constexpr size_t kMaxNesting = 512;

}  // namespace twick::mcp
