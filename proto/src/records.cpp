// Writers and readers of the records carried in a response's "data".

#include "twick/records.h"

#include <limits>

#include "json_read.h"

namespace twick {
namespace {

using ojson = nlohmann::ordered_json;
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Builds the message for a wrong-typed member: for record status and key folder it begins status
// "folder" must be a string, not, with found supplying the ending.
Failure bad(std::string_view record, std::string_view key, std::string_view expected,
            const std::string& found) {
  return Failure{"PROTO_ERROR", std::string(record) + " \"" + std::string(key) + "\" must be " +
                                    std::string(expected) + ", not " + found};
}

Failure not_object(std::string_view record, const std::string& found) {
  return Failure{"PROTO_ERROR", std::string(record) + " must be an object, not " + found};
}

// Reads members of one object; the first failure is kept and later reads do nothing.
template <typename Json>
class Members {
 public:
  // Borrows both arguments, so the object and the record name must outlive the reader. Call order
  // decides which of several bad members is reported.
  Members(const Json& obj, std::string_view record) : obj_(obj), record_(record) {}
  std::optional<Failure> failure;

  // nullptr when absent or null.
  const Json* get(const char* key) {
    if (failure) return nullptr;
    const auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  // Absent and null give nullopt without a failure, so only a look at failure afterwards tells a
  // bad value from a missing one. The other opt_ readers follow the same rule.
  std::optional<std::string> opt_string(const char* key) {
    const Json* v = get(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) return fail(key, "a string"), std::nullopt;
    return v->template get<std::string>();
  }
  std::string string_or_empty(const char* key, bool required = false) {
    const Json* v = get(key);
    if (v == nullptr) {
      // get also returns nullptr after an earlier failure, so that must be ruled out before the
      // member is called missing.
      if (required && !failure) {
        failure = Failure{"PROTO_ERROR",
                          std::string(record_) + " is missing \"" + std::string(key) + "\""};
      }
      return {};
    }
    if (!v->is_string()) return fail(key, "a string"), std::string();
    return v->template get<std::string>();
  }
  std::optional<bool> opt_bool(const char* key) {
    const Json* v = get(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_boolean()) return fail(key, "a boolean"), std::nullopt;
    return v->template get<bool>();
  }
  std::optional<std::uint64_t> opt_unsigned(const char* key, std::uint64_t max,
                                            const char* expected) {
    const Json* v = get(key);
    if (v == nullptr) return std::nullopt;
    auto n = detail::as_unsigned(*v, max);
    if (!n) return fail(key, expected), std::nullopt;
    return n;
  }
  std::optional<std::vector<std::string>> opt_strings(const char* key) {
    const Json* v = get(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_array()) return fail(key, "a list of strings"), std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : *v) {
      // Passing e makes the message describe the offending element rather than the list; one bad
      // element fails the whole list.
      if (!e.is_string()) return fail(key, "a list of strings", e), std::nullopt;
      out.push_back(e.template get<std::string>());
    }
    return out;
  }
  // Reads a nested record (or a list of them) with its own reader.
  template <typename T>
  std::optional<T> opt_record(const char* key) {
    const Json* v = get(key);
    if (v == nullptr) return std::nullopt;
    // T::read checks the value itself, including that it is an object, and its failure is taken
    // over unchanged. A bad mode in a tab is therefore reported as context tab "mode", without
    // mention of "tabs".
    auto r = T::read(*v);
    if (!r) {
      failure = r.failure();
      return std::nullopt;
    }
    return std::move(r).value();
  }
  template <typename T>
  std::optional<std::vector<T>> opt_records(const char* key) {
    const Json* v = get(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_array()) return fail(key, "a list"), std::nullopt;
    std::vector<T> out;
    for (const auto& e : *v) {
      auto r = T::read(e);
      if (!r) {
        failure = r.failure();
        return std::nullopt;
      }
      out.push_back(std::move(r).value());
    }
    return out;
  }

 private:
  const Json& obj_;
  std::string_view record_;

  void fail(const char* key, std::string_view expected) {
    // at finds the key here, because the callers have already reached the member through get.
    fail(key, expected, obj_.at(key));
  }
  void fail(const char* key, std::string_view expected, const Json& found) {
    if (!failure) failure = bad(record_, key, expected, detail::describe(found));
  }
};

// No member is required, so {} is a valid context. Shared by both MessageContext::read overloads,
// because json and ordered_json are separate types.
template <typename Json>
Fallible<MessageContext> read_context(const Json& v) {
  if (!v.is_object()) return not_object("message context", detail::describe(v));
  Members<Json> m(v, "message context");
  MessageContext c;
  c.path = m.opt_string("path");
  c.heading = m.opt_string("heading");
  const char* line = "an integer from 0 to 4294967295";
  // kU32Max is the limit passed in, so the cast loses nothing. Absent lines stay unset, unlike in
  // SectionRange, which turns them into 0.
  if (auto n = m.opt_unsigned("fromLine", kU32Max, line)) c.from_line = static_cast<std::uint32_t>(*n);
  if (auto n = m.opt_unsigned("toLine", kU32Max, line)) c.to_line = static_cast<std::uint32_t>(*n);
  if (m.failure) return *m.failure;
  return c;
}

// Only "text" is required; null counts as missing, but an empty string is accepted.
template <typename Json>
Fallible<SidebarMessage> read_message(const Json& v) {
  if (!v.is_object()) return not_object("sidebar message", detail::describe(v));
  Members<Json> m(v, "sidebar message");
  SidebarMessage out;
  out.text = m.string_or_empty("text", /*required=*/true);
  // If text failed, get returns nullptr and the nested read is skipped, so the failure reported is
  // the one about text. A bad context returns at once with the nested reader's message.
  if (const Json* c = m.get("context")) {
    auto ctx = read_context(*c);
    if (!ctx) return ctx.failure();
    out.context = std::move(ctx).value();
  }
  if (m.failure) return *m.failure;
  return out;
}

template <typename Json>
ojson strings(const std::vector<std::string>& list) {
  // Starting from an array value makes an empty list come out as [] and not null.
  ojson a = ojson::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

}  // namespace

// --- OpenData -------------------------------------------------------------------------------

ojson OpenData::to_json() const {
  ojson o = ojson::object();
  // Without an id the record is an empty object, which read accepts.
  if (wait_id) o["waitId"] = *wait_id;
  return o;
}

// The readers below share this pattern: refuse a non-object, read the members in order, and test
// m.failure before handing out the result, since a failed read leaves a default value in out.
Fallible<OpenData> OpenData::read(const ojson& v) {
  if (!v.is_object()) return not_object("open data", detail::describe(v));
  Members<ojson> m(v, "open data");
  OpenData out;
  out.wait_id = m.opt_unsigned("waitId", kU64Max, "an integer from 0 to 18446744073709551615");
  if (m.failure) return *m.failure;
  return out;
}

// --- StatusData -----------------------------------------------------------------------------

ojson StatusData::to_json() const {
  ojson o = ojson::object();
  o["running"] = running;
  if (folder) o["folder"] = *folder;
  o["tabs"] = strings<ojson>(tabs);
  if (active) o["active"] = *active;
  return o;
}

Fallible<StatusData> StatusData::read(const ojson& v) {
  if (!v.is_object()) return not_object("status", detail::describe(v));
  Members<ojson> m(v, "status");
  StatusData out;
  // {} reads as not running with no tabs. A wrong type also ends as the default here, but the
  // failure test below then refuses the record.
  out.running = m.opt_bool("running").value_or(false);
  out.folder = m.opt_string("folder");
  out.tabs = m.opt_strings("tabs").value_or(std::vector<std::string>{});
  out.active = m.opt_string("active");
  if (m.failure) return *m.failure;
  return out;
}

// --- ContextTab / ContextData ---------------------------------------------------------------

ojson ContextTab::to_json() const {
  ojson o = ojson::object();
  o["path"] = path;
  if (mode) o["mode"] = *mode;
  if (session) o["session"] = *session;
  return o;
}

Fallible<ContextTab> ContextTab::read(const ojson& v) {
  if (!v.is_object()) return not_object("context tab", detail::describe(v));
  Members<ojson> m(v, "context tab");
  ContextTab out;
  // A tab without "path" is accepted with an empty one; only a wrong type fails.
  out.path = m.string_or_empty("path");
  out.mode = m.opt_string("mode");
  out.session = m.opt_string("session");
  if (m.failure) return *m.failure;
  return out;
}

// Turns a plain status into a context. running is set to true and not copied from state, each tab
// gets only its path, and selection, visible_heading and available_commands keep their initial
// values; degraded marks the result as this reduced form.
ContextData ContextData::degraded_from(const StatusData& state) {
  ContextData c;
  c.running = true;
  c.folder = state.folder;
  for (const auto& path : state.tabs) c.tabs.push_back(ContextTab{path, std::nullopt, std::nullopt});
  c.active = state.active;
  c.degraded = true;
  return c;
}

ojson ContextData::to_json() const {
  ojson o = ojson::object();
  o["running"] = running;
  if (folder) o["folder"] = *folder;
  ojson t = ojson::array();
  for (const auto& tab : tabs) t.push_back(tab.to_json());
  o["tabs"] = std::move(t);
  if (active) o["active"] = *active;
  if (selection) o["selection"] = *selection;
  if (visible_heading) o["visibleHeading"] = *visible_heading;
  o["availableCommands"] = strings<ojson>(available_commands);
  // Written only when true, since read takes a missing key as false.
  if (degraded) o["degraded"] = true;
  return o;
}

Fallible<ContextData> ContextData::read(const ojson& v) {
  if (!v.is_object()) return not_object("context", detail::describe(v));
  Members<ojson> m(v, "context");
  ContextData out;
  out.running = m.opt_bool("running").value_or(false);
  out.folder = m.opt_string("folder");
  // A missing "tabs" and an empty list give the same result. A single bad tab fails the whole
  // context.
  out.tabs = m.opt_records<ContextTab>("tabs").value_or(std::vector<ContextTab>{});
  out.active = m.opt_string("active");
  out.selection = m.opt_string("selection");
  out.visible_heading = m.opt_string("visibleHeading");
  out.available_commands = m.opt_strings("availableCommands").value_or(std::vector<std::string>{});
  out.degraded = m.opt_bool("degraded").value_or(false);
  if (m.failure) return *m.failure;
  return out;
}

// --- Sections -------------------------------------------------------------------------------

ojson SectionRange::to_json() const {
  ojson o = ojson::object();
  o["fromLine"] = from_line;
  o["toLine"] = to_line;
  return o;
}

Fallible<SectionRange> SectionRange::read(const ojson& v) {
  if (!v.is_object()) return not_object("section range", detail::describe(v));
  Members<ojson> m(v, "section range");
  const char* line = "an integer from 0 to 4294967295";
  SectionRange out;
  // A missing line becomes 0, so afterwards it cannot be told from a line sent as 0. The cast is
  // lossless because kU32Max caps the value.
  out.from_line = static_cast<std::uint32_t>(m.opt_unsigned("fromLine", kU32Max, line).value_or(0));
  out.to_line = static_cast<std::uint32_t>(m.opt_unsigned("toLine", kU32Max, line).value_or(0));
  if (m.failure) return *m.failure;
  return out;
}

ojson SectionReadData::to_json() const {
  ojson o = ojson::object();
  o["content"] = content;
  o["baseHash"] = base_hash;
  if (range) o["range"] = range->to_json();
  // An empty outline is still written as [], so read can tell it from one that was not given.
  if (outline) o["outline"] = strings<ojson>(*outline);
  return o;
}

Fallible<SectionReadData> SectionReadData::read(const ojson& v) {
  if (!v.is_object()) return not_object("section read", detail::describe(v));
  Members<ojson> m(v, "section read");
  SectionReadData out;
  // Neither string is required: a missing "content" or "baseHash" becomes an empty string.
  out.content = m.string_or_empty("content");
  out.base_hash = m.string_or_empty("baseHash");
  out.range = m.opt_record<SectionRange>("range");
  out.outline = m.opt_strings("outline");
  if (m.failure) return *m.failure;
  return out;
}

ojson SectionWriteData::to_json() const {
  ojson o = ojson::object();
  o["applied"] = applied;
  if (base_hash) o["baseHash"] = *base_hash;
  return o;
}

Fallible<SectionWriteData> SectionWriteData::read(const ojson& v) {
  if (!v.is_object()) return not_object("section write", detail::describe(v));
  Members<ojson> m(v, "section write");
  SectionWriteData out;
  // A missing "applied" counts as not applied.
  out.applied = m.opt_bool("applied").value_or(false);
  out.base_hash = m.opt_string("baseHash");
  if (m.failure) return *m.failure;
  return out;
}

// --- Sidebar messages -----------------------------------------------------------------------

ojson MessageContext::to_json() const {
  ojson o = ojson::object();
  if (path) o["path"] = *path;
  if (heading) o["heading"] = *heading;
  if (from_line) o["fromLine"] = *from_line;
  if (to_line) o["toLine"] = *to_line;
  return o;
}

Fallible<MessageContext> MessageContext::read(const nlohmann::json& v) { return read_context(v); }
Fallible<MessageContext> MessageContext::read(const ojson& v) { return read_context(v); }

ojson SidebarMessage::to_json() const {
  ojson o = ojson::object();
  o["text"] = text;
  // A context with nothing set is written as {} and reads back as set but empty, which differs
  // from having no context.
  if (context) o["context"] = context->to_json();
  return o;
}

Fallible<SidebarMessage> SidebarMessage::read(const nlohmann::json& v) { return read_message(v); }
Fallible<SidebarMessage> SidebarMessage::read(const ojson& v) { return read_message(v); }

// --- ChangeWaitData -------------------------------------------------------------------------

ChangeWaitData ChangeWaitData::file_changed(bool exists, bool name_source) {
  ChangeWaitData d;
  d.changed = true;
  // A change that left no file behind still counts as one and gives
  // {"changed":true,"exists":false}.
  d.exists = exists;
  // name_source decides whether the record names its cause; without it "source" is left out.
  if (name_source) d.source = "file";
  return d;
}

// Gives {"changed":false,"timedOut":true}, plus "source":"timeout" when name_source is set. exists
// stays unset, so nothing is said about the file.
ChangeWaitData ChangeWaitData::timed_out(bool name_source) {
  ChangeWaitData d;
  d.changed = false;
  d.did_time_out = true;
  if (name_source) d.source = "timeout";
  return d;
}

// Messages are not a file change, so changed is false. Unlike the other two makers, this one sets
// source unconditionally, and it keeps even an empty list, which is written as "messages":[].
ChangeWaitData ChangeWaitData::messages(std::vector<SidebarMessage> messages) {
  ChangeWaitData d;
  d.changed = false;
  d.source = "message";
  d.message_list = std::move(messages);
  return d;
}

ojson ChangeWaitData::to_json() const {
  ojson o = ojson::object();
  o["changed"] = changed;
  if (exists) o["exists"] = *exists;
  if (did_time_out) o["timedOut"] = true;
  if (source) o["source"] = *source;
  if (message_list) {
    ojson a = ojson::array();
    for (const auto& m : *message_list) a.push_back(m.to_json());
    o["messages"] = std::move(a);
  }
  return o;
}

Fallible<ChangeWaitData> ChangeWaitData::read(const ojson& v) {
  if (!v.is_object()) return not_object("change wait", detail::describe(v));
  Members<ojson> m(v, "change wait");
  ChangeWaitData out;
  out.changed = m.opt_bool("changed").value_or(false);
  out.exists = m.opt_bool("exists");
  out.did_time_out = m.opt_bool("timedOut").value_or(false);
  out.source = m.opt_string("source");
  // Each element goes through SidebarMessage::read, so one message without "text" fails the whole
  // record. A missing list stays unset, distinct from an empty one.
  out.message_list = m.opt_records<SidebarMessage>("messages");
  if (m.failure) return *m.failure;
  return out;
}

}  // namespace twick
