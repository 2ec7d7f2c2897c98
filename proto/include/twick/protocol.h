#pragma once
// The socket protocol between twick and the running application: one compact JSON object per
// line in each direction. The client writes Requests; the application answers each with one
// Response and, for an "open" with "wait", later sends an Event with the same id.
//
// Framing: every writer here returns the message followed by exactly one "\n" -- the bytes to
// put on the socket in one write. Readers take one line; whitespace (the line feed included)
// around the object is allowed, anything else after it is not.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "twick/fallible.h"

namespace twick {

// The one protocol version. The reader accepts any u32; the request handling refuses others.
inline constexpr std::uint32_t kProtoVersion = 1;

// The eleven commands, in index order ("cmd" may also be given as the index 0..10).
// Optional fields are nullopt when absent or null.
namespace cmd {
struct Open {  // 0 "open"
  std::string path;
  bool wait = false;  // may be absent (false), never null
  std::optional<std::string> source;
  bool operator==(const Open&) const = default;
};
struct OpenFolder {  // 1 "open_folder"
  std::string path;
  bool operator==(const OpenFolder&) const = default;
};
struct Reveal {  // 2 "reveal"
  std::string path;
  std::optional<std::string> heading;
  bool operator==(const Reveal&) const = default;
};
struct Status {  // 3 "status"
  bool operator==(const Status&) const = default;
};
struct GetContext {  // 4 "get_context"
  bool operator==(const GetContext&) const = default;
};
struct ExecuteCommand {  // 5 "execute_command"
  std::string command;
  bool operator==(const ExecuteCommand&) const = default;
};
struct ReadSection {  // 6 "read_section"
  std::string path;
  std::optional<std::string> heading;
  bool operator==(const ReadSection&) const = default;
};
struct WriteSection {  // 7 "write_section"
  std::string path;
  std::optional<std::string> heading;
  std::string operation;  // "append" / "prepend" / "replace": checked by the handler, not here
  std::string content;
  std::optional<std::string> base_hash;
  bool operator==(const WriteSection&) const = default;
};
struct WaitForChange {  // 8 "wait_for_change"
  std::optional<std::string> path;
  std::optional<std::string> workspace;
  std::optional<std::string> name;
  std::optional<std::uint64_t> timeout_secs;
  bool operator==(const WaitForChange&) const = default;
};
struct PostMessage {  // 9 "post_message"
  std::string text;
  bool operator==(const PostMessage&) const = default;
};
struct AttachSession {  // 10 "attach_session"
  std::string cwd;
  std::optional<std::string> token;
  bool operator==(const AttachSession&) const = default;
};
}  // namespace cmd

// The variant index equals the command's index on the wire.
using Cmd = std::variant<cmd::Open, cmd::OpenFolder, cmd::Reveal, cmd::Status, cmd::GetContext,
                         cmd::ExecuteCommand, cmd::ReadSection, cmd::WriteSection,
                         cmd::WaitForChange, cmd::PostMessage, cmd::AttachSession>;

// "open", "open_folder", ... of a command.
std::string_view cmd_name(const Cmd& cmd);

struct Request {
  std::uint64_t id = 0;
  std::uint32_t proto = kProtoVersion;
  std::optional<std::uint64_t> session;  // null on the wire reads as absent
  Cmd cmd = cmd::Status{};
  bool operator==(const Request&) const = default;
};

// Reads one request line. On failure (code "PROTO_ERROR") the message is a one-line English
// description naming the offending key or value. Failures are found in this order: a syntax
// error or an envelope key ("id", "proto", "session") of the wrong type or given twice, whichever
// comes first in the text; then a missing "id"; then a missing "proto"; then the command's
// failures ("cmd" missing, twice or unknown; a field missing, of the wrong type or twice).
// Keys the command does not define are ignored. Nesting deeper than kMaxNesting fails, and so does
// a line holding a NUL byte anywhere.
inline constexpr int kMaxNesting = 128;
Fallible<Request> read_request(std::string_view line);

// The request as one line: "id", "proto", "session" when present, "cmd", then the command's
// fields in table order; optional fields left out when absent; "wait" always written. Fails
// (code "PROTO_ERROR", the JSON writer's message) only when a string is not valid UTF-8: sending
// a different path than the caller gave would open the wrong file.
Fallible<std::string> write_request(const Request& request);

// How an open-and-wait edit session ended.
enum class Outcome { Done, Discarded };
std::string_view outcome_name(Outcome outcome);                 // "done" / "discarded"
std::optional<Outcome> parse_outcome(std::string_view text);   // nullopt for any other text

// The failure of one request. On the wire "params" is left out when empty.
struct ErrorBody {
  std::string code;
  std::map<std::string, std::string> params;  // written in ascending byte order of the names

  // {code, params {"detail": detail}}: the shape of every error of the server's own making.
  static ErrorBody with_detail(std::string code, std::string detail);
  nlohmann::ordered_json to_json() const;
  // Reads an error body from a parsed JSON value: "code" must be present and a string; "params",
  // when present (null reads as absent), must be an object whose values are all strings; other
  // keys are ignored. A parsed value can no longer show a repeated key (the parser kept the last
  // one); read_server_msg refuses repeats on the raw line.
  static Fallible<ErrorBody> read(const nlohmann::json& value);
  static Fallible<ErrorBody> read(const nlohmann::ordered_json& value);
  bool operator==(const ErrorBody&) const = default;
};

// The one answer to one request.
struct Response {
  std::uint64_t id = 0;  // 0 for a line that could not be read as a request
  bool ok = false;
  std::optional<nlohmann::ordered_json> data;  // keeps its key order on the wire
  std::optional<ErrorBody> error;

  static Response success(std::uint64_t id, std::optional<nlohmann::ordered_json> data = {});
  static Response failure(std::uint64_t id, ErrorBody error);
  bool operator==(const Response&) const = default;
};

// A later notice about an earlier request ("session-closed" with the edit session's outcome).
struct Event {
  std::uint64_t id = 0;
  std::string event;
  // Kept exactly as received: nullopt when the line had no "outcome" (or null). Use
  // outcome_or_done() where the reading rule "absent reads as done" applies.
  std::optional<Outcome> outcome;

  Outcome outcome_or_done() const { return outcome.value_or(Outcome::Done); }
  bool operator==(const Event&) const = default;
};

using ServerMsg = std::variant<Response, Event>;

// The message as one line. Response: "id", "ok", "data" when present (a null data counts as
// absent: nothing is ever written as null), "error" when present.
// Event: "id", "event", "outcome" when present. Compact, no spaces. Cannot fail: bytes that are
// not valid UTF-8 inside strings are written as U+FFFD.
std::string write_server_msg(const ServerMsg& msg);
nlohmann::ordered_json to_json(const ServerMsg& msg);

// Reads one line from the application (client side). It is a Response when it has an integer
// "id" and a boolean "ok" ("data" any value, null = absent; "error" an ErrorBody or null);
// otherwise an Event when it has an integer "id" and a string "event" ("outcome" "done",
// "discarded" or null). A member of the form given twice makes that form fail. Keys neither form
// defines are ignored. Failure (code "PROTO_ERROR"): the JSON reader's message for text that is
// not one JSON value (a NUL byte anywhere, or nesting deeper than kMaxNesting, included), else
// "data did not match any variant of untagged enum ServerMsg".
Fallible<ServerMsg> read_server_msg(std::string_view line);

}  // namespace twick
