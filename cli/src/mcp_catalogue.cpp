// The nine tools that `twick mcp` offers, with the descriptions and argument schemas the agents
// read. The texts are part of the tools' contract and are kept character for character.
#include "mcp.h"

namespace twick::mcp {

namespace {

using json = nlohmann::json;

// Returns a JSON object, not finished text, so a caller can still add keywords to the property
// before it goes into a tool, as write_section does with `enum`. The JSON library reads each inner
// two-element list that starts with a string as a key and its value, which makes the outer braces
// an object instead of an array.
json prop(const char* type, const char* description) {
  return json{{"type", type}, {"description", description}};
}

// `required` has two different empty forms: `json()` is null and leaves the key out of the schema,
// while an empty array is not null and would be written as `"required":[]`. Tools without a
// mandatory argument therefore pass `json()`.
json tool(const char* name, const char* description, json properties, json required) {
  // An empty `properties` has to come in as `json::object()`, since a default `json()` would be
  // written as null, which is not a valid value for this schema keyword.
  json schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.is_null()) schema["required"] = std::move(required);
  return json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

}  // namespace

// The catalogue and the code that carries out the calls are tied together by strings alone: a tool
// name here must equal one compared in call_tool, and a property name one looked up there, in the
// same letter case. A property renamed on this side alone would be reported as missing or, if
// optional, ignored. Each block has its own `props`, so no tool picks up a property left over from
// the one before it.
nlohmann::json tool_schemas() {
  json tools = json::array();

  {
    json props = json::object();
    // The raw strings use the delimiter TW, so a text ends at its closing parenthesis followed by
    // TW and a quote, and no sooner. Quotes, parentheses and backslashes inside stand for
    // themselves: `\#` in a description is one backslash and a hash sign, and doubling the
    // backslash would change what the agent reads.
    props["path"] = prop("string",
                     R"TW(Path to the file (absolute preferred; relative resolves against the MCP server's cwd).)TW");
    // The schema informs the client and is not read back when a call arrives. call_tool asks for
    // `path` again through required_text, so a mandatory argument has to be kept in step in both
    // places.
    tools.push_back(tool("open_file",
                         R"TW(Open a markdown file in Tarnwick, the user's markdown app — use to put a file in front of the user. An image (png, jpg, gif, webp, svg) opens read-only in the viewer beside the document instead of as a tab — use it to show a chart or screenshot you produced. Launches the app if it is not running; creates a missing markdown file, but a missing image is an error.)TW",
                         std::move(props), json::array({"path"})));
  }

  {
    json props = json::object();
    props["path"] = prop("string",
                     R"TW(Path to an existing directory (absolute preferred; relative resolves against the MCP server's cwd).)TW");
    // The existing-directory condition is tested before the application is contacted, so a wrong
    // path comes back as NOT_A_DIRECTORY without launching anything.
    tools.push_back(tool("open_folder",
                         R"TW(Open a folder as a workspace in Tarnwick — use to put a whole project/notes directory in front of the user (a file tree in the sidebar), not a single file. Launches the app if it is not running. The path must be an existing directory.)TW",
                         std::move(props), json::array({"path"})));
  }

  {
    json props = json::object();
    props["path"] = prop("string",
                     R"TW(Path to an existing file (absolute preferred).)TW");
    // Not in the `required` list, so reveal works without it and its result then carries
    // `"heading":null`. A value that is not a string counts as left out, while an empty string is
    // passed on as a heading.
    props["heading"] = prop("string",
                     R"TW(Heading text or `::`-separated ancestor path, the same anchor read_section takes; matched exact then case-insensitive, never by prefix (several matches scroll to the first; a trailing #k picks the k-th when the rest names several sections; a literal #, : or \ in heading text is written \#, \: or \\).)TW");
    tools.push_back(tool("reveal",
                         R"TW(Scroll the user's Tarnwick view to a heading — use after editing a section the user should look at. Opens the file (launching the app if needed); omit heading to just open and activate.)TW",
                         std::move(props), json::array({"path"})));
  }

  {
    // Stays empty, which gives `"properties":{}`. call_tool does not look at the arguments of
    // get_context, so extra ones are ignored.
    json props = json::object();
    // `{"running":false}` is made by this program when it cannot connect, and it is a successful
    // result, not a tool failure. `version` is added by this program as well, both to that answer
    // and to the application's own.
    tools.push_back(tool("get_context",
                         R"TW(See what the user has open in Tarnwick: folder, tabs, active file, selected text, the heading currently in view (visibleHeading — its section anchor, pass it unchanged as read_section's heading), and executable command ids. Read-only — never launches the app; returns {"running":false} when it is not running. {"degraded":true} means the app is running without an open window (or the UI did not answer): only a possibly-stale folder/tabs/active snapshot is available, and live fields (selection, visibleHeading, availableCommands) stay unavailable until the user opens a window — retrying will not help. Every response includes version (the installed Tarnwick version).)TW",
                         std::move(props), json()));
  }

  {
    json props = json::object();
    props["id"] = prop("string",
                     R"TW(Command id, e.g. "file.openTodayNote".)TW");
    // The two failure codes have different sources. NOT_RUNNING is produced by plain_exchange when
    // no connection can be made, while NO_WINDOW has to come from the application's refusal, whose
    // code remote_err copies into the tool failure.
    tools.push_back(tool("execute_command",
                         R"TW(Run an Tarnwick command by id (pick from get_context's availableCommands) — the escape hatch for actions without a dedicated tool. Acts on the user's live window; fails with NOT_RUNNING when the app is not running and NO_WINDOW when it is running tray-resident without a window.)TW",
                         std::move(props), json::array({"id"})));
  }

  {
    json props = json::object();
    props["path"] = prop("string",
                     R"TW(Path to an existing markdown file (absolute preferred).)TW");
    // The heading texts of reveal, read_section and write_section describe one anchor syntax, so a
    // change to it has to be made in all three. Nothing in call_tool parses an anchor: `::`, `#k`
    // and the escapes go to the application as written.
    props["heading"] = prop("string",
                     R"TW(Heading text or `::`-separated ancestor path (e.g. "会议记录::行动项"); matched exact then case-insensitive, never by prefix; a trailing #k picks the k-th section when the rest names several, otherwise it is part of the text. A literal #, : or \ in heading text is written \#, \: or \\ (heading `a::b` is `a\::b`). Anchors from the outline, AMBIGUOUS_HEADING candidates and get_context are already escaped — pass them unchanged. Omit for outline + whole document.)TW");
    tools.push_back(tool("read_section",
                         R"TW(Read one section of a markdown note — use before editing a section, and to see the user's unsaved edits when the file is open in Tarnwick (your own file tools only see the stale disk copy). Returns the section content, its line range, and baseHash — the concurrency token write_section needs. Omit heading for the outline (each section's anchor, ready to pass as heading) plus whole content. Read-only; fails with NOT_RUNNING when the app is not running (then your own file tools are the right fallback).)TW",
                         std::move(props), json::array({"path"})));
  }

  {
    json props = json::object();
    props["path"] = prop("string",
                     R"TW(Path to an existing markdown file (absolute preferred). Never creates files.)TW");
    // call_tool does not test this against `operation`. A replace without a heading is sent like
    // any other write, and its rejection is a reply of the application that remote_err hands on.
    props["heading"] = prop("string",
                     R"TW(Target section: heading text or `::`-separated ancestor path, the same anchor read_section takes (pass its outline / candidate anchors unchanged); exact then case-insensitive, never by prefix; a trailing #k picks the k-th section when the rest names several; a literal #, : or \ in heading text is written \#, \: or \\. Omit to append/prepend at document level (prepend lands after YAML frontmatter; document-level replace is rejected).)TW");
    props["operation"] = prop("string",
                     R"TW(append/prepend = insert at body end/start; replace = swap the section body (children included), keeping the heading line.)TW");
    // Adds a key to the property that the assignment above created. It has to come second, because
    // that assignment replaces the whole property and would drop an `enum` set earlier. call_tool
    // itself asks for a nonempty string and leaves judging its value to the application.
    props["operation"]["enum"] = json::array({"append", "prepend", "replace"});
    // Required, yet allowed to be empty: `""` is sent on as the text to write, whereas an empty
    // `path` or `operation` counts as missing.
    props["content"] = prop("string",
                     R"TW(Markdown to write. Blank-line separation towards surrounding content is added automatically.)TW");
    // Cannot stand in the `required` list, which holds for every operation, while append and
    // prepend do without it. call_tool sends it along when it is a string and leaves the rule
    // about replace to the application.
    props["baseHash"] = prop("string",
                     R"TW(Concurrency token from read_section. Required for replace; optional for append/prepend.)TW");
    tools.push_back(tool("write_section",
                         R"TW(Update one section of a markdown note in place — prefer this over rewriting the whole file whenever Tarnwick may have it open: the change lands inside the user's live buffer without touching what they are typing elsewhere. append/prepend insert at the section body's end/start (no heading = document end/start); replace swaps the section body (heading line stays) and requires baseHash from read_section — on CONFLICT you get the current content and a fresh baseHash to retry with. Fails with NOT_RUNNING when the app is not running (then editing the file directly is safe — no live buffer to protect).)TW",
                         std::move(props), json::array({"path", "operation", "content"})));
  }

  {
    json props = json::object();
    props["path"] = prop("string",
                     R"TW(Path to an existing markdown file (absolute preferred). Wakes on that file's content changing.)TW");
    // Must name a directory, whereas `path` must not, and wait_for_change tests both before it
    // connects. An empty string counts as not given, so `{"path":"","workspace":"/notes"}` waits
    // on the workspace alone.
    props["workspace"] = prop("string",
                     R"TW(Workspace root directory (the folder the user has open; get_context's `folder`). Wakes on a message the user sends from that workspace's agent sidebar.)TW");
    props["name"] = prop("string",
                     R"TW(What you call yourself, e.g. "codex". Display only: the intercom names you by your terminal session (e.g. "cat"); for an agent the user started by hand in a shell tab this is shown after that name ("cat · codex"). The app stores nothing and infers nothing from it.)TW");
    // The default and the maximum are not applied on this side: 900 is sent as 900, and without a
    // usable value the request carries no timeout at all.
    props["timeout_seconds"] = prop("integer",
                     R"TW(Max seconds to block before returning timedOut (default 120, max 600).)TW");
    // No `required` list, because the rule is "at least one of two" and naming both would demand
    // both. The body of wait_for_change enforces it and raises a protocol error when neither is
    // given.
    tools.push_back(tool("wait_for_change",
                         R"TW(Block until the next thing happens, so you can react to the user's whiteboard without polling. TWO WAKE SOURCES, and you choose which by what you pass (at least one is required): path = that file's content changed (the user saved an edit, or another writer touched it); workspace = the user sent you a message from that workspace's agent sidebar (the intercom). Pass both to wait on either. WHO GETS A MESSAGE: each intercom message is assigned to the ONE agent session the user selected in the intercom — not to whoever waited first — and only agents running in Tarnwick's own in-app terminal (the sidebar terminal) can receive intercom messages at all. A wait from an agent anywhere else is never woken by the intercom (its file changes and timeouts work exactly as usual), so listening only makes sense from inside the app's terminal. The two are accounted separately — an auto-save NEVER wakes a workspace-only wait, which is the point: a sidebar send is the user's explicit "I'm done typing", so it wakes you immediately with no settle delay, while file changes are debounced until writing goes quiet. Use in a loop: wake → see which source → re-read the file (never act on what you cached before the wait) → act → wait again. Returns {"changed":true,"exists":true} on a real content change (a delete is a change with exists:false), {"messages":[{"text":…,"context":…}]} on sidebar messages, {"changed":false,"timedOut":true} on timeout, or {"changed":false,"cancelled":true} when the user interrupted you while you were waiting — all normal returns, not errors; when you passed a workspace, "source" also names the wake source outright ("file" / "message" / "timeout" / "cancelled"). TIMEOUT AND CANCELLED CALL FOR OPPOSITE THINGS: a timeout means nothing happened yet, so wait again; cancelled means the user reached in and stopped you, so LEAVE THE LOOP — waiting again would undo what they just did. `messages` is ALWAYS a list, and may hold MORE THAN ONE: anything the user said while you were busy is batched into a single wake, in the order they said it. Read them all before acting — consecutive lines usually amend each other ("change this bit" … "actually change that one instead"), so treat them as one request, not as N independent tasks. Each message's context carries POSITION ONLY (file path, section heading, selection line range) — never the quoted text, so read_section it yourself to see the current content rather than a stale snapshot. It does not hold up this server: other Tarnwick tool calls are answered while it waits. Make it the last call in a loop iteration. Fails with NOT_RUNNING when the app is not running (poll with your own file tools instead) and NOT_FOUND when a given path does not exist.)TW",
                         std::move(props), json()));
  }

  {
    json props = json::object();
    props["text"] = prop("string",
                     R"TW(The line to show, plain text. Only inline `code` and line breaks render; every other markdown mark shows as literal text.)TW");
    // The drop does show in the result: with no application to connect to, or a refusal from it,
    // the answer holds `"delivered":false` beside `"ok":true` and is not marked as an error. An
    // empty `text` is a protocol error instead, as a missing argument.
    tools.push_back(tool("post_message",
                         R"TW(Say one line back to the user in Tarnwick's agent sidebar — for answers that do NOT change a file ("that syntax is fine", "done, but the third item needs your call"), which would otherwise have nowhere to go but the document. Touches no file. It lands in the intercom of the home whose in-app terminal you are running in, attributed to your session — never in whatever the user happens to be looking at. Fire-and-forget with NO delivery guarantee: if the app is not running, the sidebar is unavailable, or you are not running in Tarnwick's own terminal (an agent outside the app is not on the intercom), the message is dropped silently and this still succeeds — never retry, and if it truly matters, write it into the file instead. Say the RESULT, not the work: no tool names, no step-by-step, no thinking, no restating the text you just wrote (the user can see the document). One or two sentences; if you need a decision from the user, ask for it and stop.)TW",
                         std::move(props), json::array({"text"})));
  }
  return tools;
}

}  // namespace twick::mcp
