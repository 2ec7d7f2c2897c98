#pragma once
// The records carried in a Response's "data", written by the application and read by twick.
// Every record writes a JSON object with camelCase keys in a fixed order (to_json()):
//  - an optional value that is absent is left out, never written as null;
//  - a flag marked "only when true" is written only when true;
// Readers treat null like an absent key and ignore keys they do not know.
//
// SidebarMessage and MessageContext also arrive from the web interface (sidebar_send); their
// readers are strict: a wrong type anywhere fails. The other readers serve the client: an absent
// always-written key takes its empty value (false, "", []), but a present key of the wrong type
// still fails. Reader failures have the code "PROTO_ERROR" and name the key.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "twick/fallible.h"

namespace twick {

// The answer to "open": {} or {"waitId":N}.
struct OpenData {
  std::optional<std::uint64_t> wait_id;  // "waitId", only for an open with wait
  nlohmann::ordered_json to_json() const;
  static Fallible<OpenData> read(const nlohmann::ordered_json& value);
  bool operator==(const OpenData&) const = default;
};

// The answer to "status", and the last workspace state the web interface reported.
struct StatusData {
  bool running = true;                // "running", always
  std::optional<std::string> folder;  // "folder"
  std::vector<std::string> tabs;      // "tabs", always (possibly [])
  std::optional<std::string> active;  // "active"
  nlohmann::ordered_json to_json() const;
  static Fallible<StatusData> read(const nlohmann::ordered_json& value);
  bool operator==(const StatusData&) const = default;
};

struct ContextTab {
  std::string path;                    // "path", always
  std::optional<std::string> mode;     // "mode": "live", "source", "reading", "skill"
  std::optional<std::string> session;  // "session": edit-session source label ("cli" by default)
  nlohmann::ordered_json to_json() const;
  static Fallible<ContextTab> read(const nlohmann::ordered_json& value);
  bool operator==(const ContextTab&) const = default;
};

// The answer to "get_context".
struct ContextData {
  bool running = true;                          // "running", always
  std::optional<std::string> folder;            // "folder"
  std::vector<ContextTab> tabs;                 // "tabs", always
  std::optional<std::string> active;            // "active"
  std::optional<std::string> selection;         // "selection"
  std::optional<std::string> visible_heading;   // "visibleHeading"
  std::vector<std::string> available_commands;  // "availableCommands", always
  bool degraded = false;                        // "degraded", only when true

  // The answer built from the last reported workspace state when no live window answers:
  // running true, its folder and active, one path-only tab per tab, no selection, no visible
  // heading, no commands, degraded true. The state's own "running" is not looked at.
  static ContextData degraded_from(const StatusData& state);
  nlohmann::ordered_json to_json() const;
  static Fallible<ContextData> read(const nlohmann::ordered_json& value);
  bool operator==(const ContextData&) const = default;
};

// A section's lines, counted from 1, inclusive.
struct SectionRange {
  std::uint32_t from_line = 0;  // "fromLine"
  std::uint32_t to_line = 0;    // "toLine"
  nlohmann::ordered_json to_json() const;
  static Fallible<SectionRange> read(const nlohmann::ordered_json& value);
  bool operator==(const SectionRange&) const = default;
};

// The answer to "read_section".
struct SectionReadData {
  std::string content;                               // "content", always
  std::string base_hash;                             // "baseHash", always (16 lowercase hex)
  std::optional<SectionRange> range;                 // "range": reads with a heading
  std::optional<std::vector<std::string>> outline;   // "outline": whole-document reads
  nlohmann::ordered_json to_json() const;
  static Fallible<SectionReadData> read(const nlohmann::ordered_json& value);
  bool operator==(const SectionReadData&) const = default;
};

// The answer to "write_section".
struct SectionWriteData {
  bool applied = true;                   // "applied", always
  std::optional<std::string> base_hash;  // "baseHash": absent when the section is gone after it
  nlohmann::ordered_json to_json() const;
  static Fallible<SectionWriteData> read(const nlohmann::ordered_json& value);
  bool operator==(const SectionWriteData&) const = default;
};

// Where the user was when writing a sidebar message (positions only, never text).
struct MessageContext {
  std::optional<std::string> path;         // "path"
  std::optional<std::string> heading;      // "heading"
  std::optional<std::uint32_t> from_line;  // "fromLine"
  std::optional<std::uint32_t> to_line;    // "toLine"
  bool empty() const { return !path && !heading && !from_line && !to_line; }
  nlohmann::ordered_json to_json() const;
  // Strict: an object; each key absent or null or of its type; lines integers 0..2^32-1.
  static Fallible<MessageContext> read(const nlohmann::json& value);
  static Fallible<MessageContext> read(const nlohmann::ordered_json& value);
  bool operator==(const MessageContext&) const = default;
};

// One message the user sent from the agent sidebar.
struct SidebarMessage {
  std::string text;                       // "text", always
  std::optional<MessageContext> context;  // "context"
  nlohmann::ordered_json to_json() const;
  // Strict: an object with a string "text"; "context" absent, null, or a MessageContext.
  static Fallible<SidebarMessage> read(const nlohmann::json& value);
  static Fallible<SidebarMessage> read(const nlohmann::ordered_json& value);
  bool operator==(const SidebarMessage&) const = default;
};

// The answer to "wait_for_change". Build it with the three constructors.
struct ChangeWaitData {
  bool changed = false;                 // "changed", always
  std::optional<bool> exists;           // "exists": with a file change
  bool did_time_out = false;            // "timedOut", only when true
  std::optional<std::string> source;    // "source": "file", "message" or "timeout"
  std::optional<std::vector<SidebarMessage>> message_list;  // "messages", oldest first

  // changed true, that "exists", and source "file" when `name_source` (the wait named a
  // workspace).
  static ChangeWaitData file_changed(bool exists, bool name_source);
  // changed false, timedOut true, and source "timeout" when `name_source`.
  static ChangeWaitData timed_out(bool name_source);
  // changed false, source "message" and the messages.
  static ChangeWaitData messages(std::vector<SidebarMessage> messages);

  nlohmann::ordered_json to_json() const;
  static Fallible<ChangeWaitData> read(const nlohmann::ordered_json& value);
  bool operator==(const ChangeWaitData&) const = default;
};

}  // namespace twick
