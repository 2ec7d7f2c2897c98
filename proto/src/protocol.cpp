// Reading and writing the lines of the socket protocol.

#include "twick/protocol.h"

#include <array>
#include <limits>
#include <unordered_set>
#include <vector>

#include "json_read.h"

namespace twick {
namespace {

using ojson = nlohmann::ordered_json;
constexpr const char* kProtoError = "PROTO_ERROR";
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Position carries meaning: a request may give a number in place of the name, read_cmd switches on
// the position, and cmd_name looks the name up by the index of the Cmd alternative. The order here
// must therefore match both the case labels and the order of the variant.
constexpr std::array<std::string_view, 11> kCmdNames = {
    "open",         "open_folder",   "reveal",          "status",
    "get_context",  "execute_command", "read_section",  "write_section",
    "wait_for_change", "post_message", "attach_session"};

Failure proto_error(std::string message) { return Failure{kProtoError, std::move(message)}; }

std::string in_quotes(std::string_view key) { return "\"" + std::string(key) + "\""; }

// JSON never holds a raw NUL byte (inside a string it must be escaped), but the JSON reader takes
// one for the end of its input and would accept "{...}\0anything". The line is refused instead.
std::optional<Failure> nul_byte(std::string_view text) {
  const auto at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  // Positions are counted from 1, so a NUL right after "{}" (offset 2) is named as position 3.
  return proto_error("NUL byte at position " + std::to_string(at + 1) + "; a message must not contain one");
}

// How a number token is named: its own text.
std::string float_text(const std::string& raw) { return raw; }

// ---------------------------------------------------------------------------------------------
// A parse that builds a tree (keeping key order) and notes every key met twice in one object.
// Duplicates are recorded by their path: "/error/params/detail".

class TreeSax {
 public:
  // Set by the first value placed. Frame::node pointers lead into this tree, so the object must
  // stay put while a parse is running.
  ojson root;
  std::vector<std::string> duplicates;
  std::string error;

  bool null() { return put(ojson(nullptr)); }
  bool boolean(bool v) { return put(ojson(v)); }
  bool number_integer(std::int64_t v) { return put(ojson(v)); }
  bool number_unsigned(std::uint64_t v) { return put(ojson(v)); }
  bool number_float(double v, const std::string&) { return put(ojson(v)); }
  bool string(std::string& v) { return put(ojson(std::move(v))); }
  bool binary(ojson::binary_t&) { return put(ojson()); }
  bool start_object(std::size_t) { return open(ojson::object()); }
  bool start_array(std::size_t) { return open(ojson::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // The reader calls this before each value of an object, so the frame carries the key, and
  // whether it was repeated, until place uses them. In {"a":1,"b":2,"a":3} the third call finds
  // "a" in keys and records "/a".
  bool key(std::string& k) {
    Frame& f = frames_.back();
    f.repeated = !f.keys.insert(k).second;
    if (f.repeated) duplicates.push_back(f.path + "/" + k);
    f.key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error.empty()) error = detail::reader_message(e);
    return false;
  }

 private:
  // One open object or array. node points into the parent's storage and stays valid because the
  // parent gains no further element until this frame is popped.
  struct Frame {
    ojson* node;
    std::string path;
    std::string key;                      // the key of the next value (objects)
    bool repeated = false;                // that key was met before in this object
    std::unordered_set<std::string> keys; // keys met so far (objects)
  };
  std::vector<Frame> frames_;

  // Attaches a value to the innermost open container, or makes it the root, and returns where it
  // now lives so that open can descend into it.
  ojson* place(ojson v) {
    if (frames_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = frames_.back();
    if (f.node->is_object()) {
      if (f.repeated) {  // the last value wins, in the first one's place
        // The slot exists already, since the earlier value was placed before this key came round
        // again: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
        ojson& slot = (*f.node)[f.key];
        slot = std::move(v);
        return &slot;
      }
      // A new key: append without the linear lookup of operator[].
      auto& obj = f.node->get_ref<ojson::object_t&>();
      // Skipping the lookup is valid only because key found the name unused in this object;
      // ordered_json keeps its members in a vector, which would take a second "a" without
      // complaint.
      obj.emplace_back(std::move(f.key), std::move(v));
      return &obj.back().second;
    }
    f.node->push_back(std::move(v));
    return &f.node->back();
  }
  bool put(ojson v) {
    place(std::move(v));
    return true;
  }
  bool open(ojson v) {
    // frames_ holds the containers already open, so exactly kMaxNesting levels pass and the next
    // one is refused.
    if (static_cast<int>(frames_.size()) >= kMaxNesting) {
      error = "nesting deeper than " + std::to_string(kMaxNesting) + " levels";
      return false;
    }
    // Built before place runs, because place moves f.key out. Array elements all get "#" in place
    // of an index, so the key repeated in {"data":[{"a":1,"a":2}]} is recorded as "/data/#/a".
    std::string path;
    if (!frames_.empty()) {
      const Frame& f = frames_.back();
      path = f.path + "/" + (f.node->is_object() ? f.key : std::string("#"));
    }
    // The parent must still be the last frame here, since place attaches to that one; the new
    // frame follows.
    ojson* node = place(std::move(v));
    frames_.push_back(Frame{node, std::move(path), {}, false, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }
};

// Parses exactly one JSON value (whitespace around it allowed). Error: the reader's message.
Fallible<TreeSax> parse_tree(std::string_view text) {
  if (auto nul = nul_byte(text)) return *nul;
  TreeSax sax;
  // strict makes text after the first value an error, so "{} {}" is refused.
  const bool ok = ojson::sax_parse(text, &sax, ojson::input_format_t::json, /*strict=*/true);
  if (!ok) {
    return proto_error(sax.error.empty() ? std::string("invalid JSON") : sax.error);
  }
  // A successful parse has closed all its frames, so no node pointer into the old root survives
  // the move.
  return sax;
}

bool has_duplicate(const std::vector<std::string>& dups, std::string_view path) {
  for (const auto& d : dups) {
    if (d == path) return true;
  }
  return false;
}

// Matches whole path steps below prefix: for "/error" it accepts "/error/params" but not
// "/errors/x", nor "/error" itself, which has_duplicate covers.
bool has_duplicate_under(const std::vector<std::string>& dups, std::string_view prefix) {
  for (const auto& d : dups) {
    if (d.size() > prefix.size() && d.compare(0, prefix.size(), prefix) == 0 &&
        d[prefix.size()] == '/') {
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Request reading: a streaming pass that checks the envelope keys as they are met (so a bad
// envelope key is reported before a syntax error later in the text) and sets every other key
// aside, in order and with repeats, for the command.

struct SetAside {
  std::string key;
  ojson value;
  std::string raw;  // the token's text when the value is a number with a fraction/exponent
};

// Driven by the reader one token at a time. key picks the slot for a top-level name, then scalar
// or open delivers its value to envelope or to the last entry of fields. Returning false from a
// handler ends the parse, with the reason in error. Keys below the top level are ignored, so
// {"id":1,"x":{"id":2}} holds one id.
class RequestSax {
 public:
  std::string error;
  // These mark that the key was met, whatever its value: "session":null sets seen_session while
  // session stays empty.
  bool seen_id = false, seen_proto = false, seen_session = false;
  std::uint64_t id = 0;
  std::uint32_t proto = 0;
  std::optional<std::uint64_t> session;
  std::vector<SetAside> fields;

  bool null() { return scalar(ojson(nullptr), {}); }
  bool boolean(bool v) { return scalar(ojson(v), {}); }
  bool number_integer(std::int64_t v) { return scalar(ojson(v), {}); }
  bool number_unsigned(std::uint64_t v) { return scalar(ojson(v), {}); }
  bool number_float(double v, const std::string& raw) { return scalar(ojson(v), raw); }
  bool string(std::string& v) { return scalar(ojson(std::move(v)), {}); }
  bool binary(ojson::binary_t&) { return scalar(ojson(), {}); }
  bool start_object(std::size_t) { return open(ojson::object()); }
  bool start_array(std::size_t) { return open(ojson::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    if (depth_ == 1) {
      slot_ = Slot::Other;
      if (k == "id") slot_ = Slot::Id;
      if (k == "proto") slot_ = Slot::Proto;
      if (k == "session") slot_ = Slot::Session;
      const bool seen = (slot_ == Slot::Id && seen_id) || (slot_ == Slot::Proto && seen_proto) ||
                        (slot_ == Slot::Session && seen_session);
      // Refused when the second key appears, before its value is read. Repeats of other keys are
      // kept in fields and judged later by command_index or FieldReader.
      if (seen) return fail(in_quotes(k) + " is given twice");
      if (slot_ == Slot::Id) seen_id = true;
      if (slot_ == Slot::Proto) seen_proto = true;
      if (slot_ == Slot::Session) seen_session = true;
      // The value is filled in by the scalar or open call that follows, through fields.back().
      if (slot_ == Slot::Other) fields.push_back(SetAside{std::move(k), ojson(), {}});
      return true;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error.empty()) error = detail::reader_message(e);
    return false;
  }

 private:
  enum class Slot { Id, Proto, Session, Other };
  int depth_ = 0;
  Slot slot_ = Slot::Other;

  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  // Numbers that came with their token text are shown as written, so 1.50 appears as "1.50"; the
  // rest are left to describe.
  static std::string name_of(const ojson& v, const std::string& raw) {
    return raw.empty() ? detail::describe(v) : float_text(raw);
  }

  // Checks a top-level id, proto or session value and stores it. Objects and arrays come here from
  // open as empty values, just so the refusal can name their type.
  bool envelope(const ojson& v, const std::string& raw) {
    switch (slot_) {
      case Slot::Id: {
        auto n = detail::as_unsigned(v, kU64Max);
        if (!n) {
          return fail("\"id\" must be an integer from 0 to 18446744073709551615, not " +
                      name_of(v, raw));
        }
        id = *n;
        return true;
      }
      case Slot::Proto: {
        auto n = detail::as_unsigned(v, kU32Max);
        if (!n) {
          return fail("\"proto\" must be an integer from 0 to 4294967295, not " +
                      name_of(v, raw));
        }
        proto = static_cast<std::uint32_t>(*n);
        return true;
      }
      case Slot::Session: {
        // null and an absent key end the same way, with session empty.
        if (v.is_null()) {
          session.reset();
          return true;
        }
        auto n = detail::as_unsigned(v, kU64Max);
        if (!n) {
          return fail(
              "\"session\" must be null or an integer from 0 to 18446744073709551615, not " +
              name_of(v, raw));
        }
        session = *n;
        return true;
      }
      case Slot::Other: break;
    }
    return true;
  }

  bool scalar(ojson v, const std::string& raw) {
    if (depth_ == 0) return fail("a request must be a JSON object, not " + name_of(v, raw));
    if (depth_ == 1) {
      if (slot_ != Slot::Other) return envelope(v, raw);
      fields.back().value = std::move(v);
      fields.back().raw = raw;
    }
    // Deeper values belong to a set-aside key's object or array. Every command field is a
    // string, boolean or integer, so their contents are never needed: only the nesting counts.
    return true;
  }

  bool open(ojson v) {
    if (depth_ == 0) {
      if (!v.is_object()) return fail("a request must be a JSON object, not an array");
      depth_ = 1;
      return true;
    }
    // The request object counts as level 1, so the limit agrees with TreeSax: kMaxNesting levels
    // pass, one more fails.
    if (depth_ >= kMaxNesting) {
      return fail("nesting deeper than " + std::to_string(kMaxNesting) + " levels");
    }
    if (depth_ == 1) {
      // An object or array fits no envelope key. The "&& false" ends the parse whatever envelope
      // returned; going on without raising depth_ would make the matching close count one level
      // too many.
      if (slot_ != Slot::Other) return envelope(v, {}) && false;
      fields.back().value = std::move(v);  // an empty object or array: enough to name its type
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }
};

// Reads the command's fields from the keys set aside. The first failure is kept; later calls
// then do nothing.
class FieldReader {
 public:
  FieldReader(const std::vector<SetAside>& fields) : fields_(fields) {}
  std::optional<Failure> failure;

  // Absent, null and wrong-typed values all fail here. The empty string returned then is a
  // placeholder that read_cmd throws away once it sees failure.
  std::string required_string(std::string_view name, std::string_view cmd) {
    const SetAside* f = find(name);
    // find returns nullptr for a repeated field too, so nullptr means absent only while failure is
    // unset.
    if (failure) return {};
    if (f == nullptr) {
      fail("missing " + in_quotes(name) + " for command " + in_quotes(cmd));
      return {};
    }
    if (!f->value.is_string()) {
      fail(in_quotes(name) + " must be a string, not " + name_of(*f));
      return {};
    }
    return f->value.get<std::string>();
  }

  // Unlike in required_string, null counts as absent here, so "source":null and no "source" give
  // the same result.
  std::optional<std::string> optional_string(std::string_view name) {
    const SetAside* f = find(name);
    if (failure || f == nullptr || f->value.is_null()) return std::nullopt;
    if (!f->value.is_string()) {
      fail(in_quotes(name) + " must be a string or null, not " + name_of(*f));
      return std::nullopt;
    }
    return f->value.get<std::string>();
  }

  // "wait": absent means false; null is refused.
  bool flag(std::string_view name) {
    const SetAside* f = find(name);
    if (failure || f == nullptr) return false;
    if (!f->value.is_boolean()) {
      fail(in_quotes(name) + " must be true or false, not " + name_of(*f));
      return false;
    }
    return f->value.get<bool>();
  }

  std::optional<std::uint64_t> optional_u64(std::string_view name) {
    const SetAside* f = find(name);
    if (failure || f == nullptr || f->value.is_null()) return std::nullopt;
    auto n = detail::as_unsigned(f->value, kU64Max);
    // raw is set when the reader delivered the number as a double, which happens for 3.0 and also
    // for integers too large for 64 bits, such as 18446744073709551616. Such a value is refused
    // even if as_unsigned would take it.
    if (!n || !f->raw.empty()) {
      fail(in_quotes(name) + " must be null or an integer from 0 to 18446744073709551615, not " +
           name_of(*f));
      return std::nullopt;
    }
    return n;
  }

 private:
  const std::vector<SetAside>& fields_;

  void fail(std::string message) {
    if (!failure) failure = proto_error(std::move(message));
  }
  static std::string name_of(const SetAside& f) {
    return f.raw.empty() ? detail::describe(f.value) : float_text(f.raw);
  }
  // Scans the whole list instead of stopping at the first hit, because a later repeat must be
  // reported. Only names that read_cmd asks for are checked, so an unrelated key is ignored even
  // when repeated.
  const SetAside* find(std::string_view name) {
    if (failure) return nullptr;
    const SetAside* found = nullptr;
    for (const auto& f : fields_) {
      if (f.key != name) continue;
      if (found != nullptr) {
        fail(in_quotes(name) + " is given twice");
        return nullptr;
      }
      found = &f;
    }
    return found;
  }
};

// Finds which command is asked for, given by name or by position in kCmdNames: "status" and 3 both
// return 3. It runs before the command's fields are read, since the command decides which of them
// matter.
Fallible<std::size_t> command_index(const std::vector<SetAside>& fields) {
  const SetAside* cmd = nullptr;
  for (const auto& f : fields) {
    if (f.key != "cmd") continue;
    if (cmd != nullptr) return proto_error("\"cmd\" is given twice");
    cmd = &f;
  }
  if (cmd == nullptr) return proto_error("missing \"cmd\"");
  if (cmd->value.is_string()) {
    const auto& name = cmd->value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kCmdNames.size(); ++i) {
      if (kCmdNames[i] == name) return i;
    }
    return proto_error("unknown command \"" + name + "\"");
  }
  // A number with token text, such as 3.0, is not taken as an index; it falls through to the
  // error, shown as written.
  if (cmd->raw.empty()) {
    if (auto n = detail::as_unsigned(cmd->value, kCmdNames.size() - 1)) {
      return static_cast<std::size_t>(*n);
    }
  }
  const std::string shown = cmd->raw.empty() ? detail::describe(cmd->value) : cmd->raw;
  // The 10 is kCmdNames.size() - 1 spelled out; a longer table needs this text changed too.
  return proto_error("\"cmd\" must be a command name or an index from 0 to 10, not " + shown);
}

// Builds the command for an index below kCmdNames.size(), which command_index ensures. A failed
// field does not stop the initialiser: the remaining calls return empty values, and the failure
// test at the end discards the half-filled command.
Fallible<Cmd> read_cmd(std::size_t index, const std::vector<SetAside>& fields) {
  FieldReader r(fields);
  const std::string_view name = kCmdNames[index];
  Cmd out;
  // Braced initialisers run left to right, so fields are checked in table order.
  switch (index) {
    case 0:
      out = cmd::Open{r.required_string("path", name), r.flag("wait"),
                      r.optional_string("source")};
      break;
    case 1: out = cmd::OpenFolder{r.required_string("path", name)}; break;
    case 2:
      out = cmd::Reveal{r.required_string("path", name), r.optional_string("heading")};
      break;
    // Fields sent along with status or get_context are not looked at.
    case 3: out = cmd::Status{}; break;
    case 4: out = cmd::GetContext{}; break;
    case 5: out = cmd::ExecuteCommand{r.required_string("command", name)}; break;
    case 6:
      out = cmd::ReadSection{r.required_string("path", name), r.optional_string("heading")};
      break;
    case 7:
      out = cmd::WriteSection{r.required_string("path", name), r.optional_string("heading"),
                              r.required_string("operation", name),
                              r.required_string("content", name),
                              r.optional_string("base_hash")};
      break;
    case 8:
      out = cmd::WaitForChange{r.optional_string("path"), r.optional_string("workspace"),
                               r.optional_string("name"), r.optional_u64("timeout_secs")};
      break;
    case 9: out = cmd::PostMessage{r.required_string("text", name)}; break;
    case 10:
      out = cmd::AttachSession{r.required_string("cwd", name), r.optional_string("token")};
      break;
  }
  if (r.failure) return *r.failure;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writing.

ojson cmd_fields(const Cmd& c, ojson& o) {
  auto opt = [&o](const char* key, const std::optional<std::string>& v) {
    if (v) o[key] = *v;
  };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, cmd::Open>) {
          o["path"] = x.path;
          o["wait"] = x.wait;
          opt("source", x.source);
        } else if constexpr (std::is_same_v<T, cmd::OpenFolder>) {
          o["path"] = x.path;
        } else if constexpr (std::is_same_v<T, cmd::Reveal>) {
          o["path"] = x.path;
          opt("heading", x.heading);
        } else if constexpr (std::is_same_v<T, cmd::ExecuteCommand>) {
          o["command"] = x.command;
        } else if constexpr (std::is_same_v<T, cmd::ReadSection>) {
          o["path"] = x.path;
          opt("heading", x.heading);
        } else if constexpr (std::is_same_v<T, cmd::WriteSection>) {
          o["path"] = x.path;
          opt("heading", x.heading);
          o["operation"] = x.operation;
          o["content"] = x.content;
          opt("base_hash", x.base_hash);
        } else if constexpr (std::is_same_v<T, cmd::WaitForChange>) {
          opt("path", x.path);
          opt("workspace", x.workspace);
          opt("name", x.name);
          if (x.timeout_secs) o["timeout_secs"] = *x.timeout_secs;
        } else if constexpr (std::is_same_v<T, cmd::PostMessage>) {
          o["text"] = x.text;
        } else if constexpr (std::is_same_v<T, cmd::AttachSession>) {
          o["cwd"] = x.cwd;
          opt("token", x.token);
        }
      },
      c);
  return o;
}

// Serves both ErrorBody::read overloads and as_response, since json and ordered_json are separate
// types. "code" is required; absent or null "params" leaves the map empty. Parameters must be
// strings, and the first that is not fails the whole body.
template <typename Json>
Fallible<ErrorBody> read_error_body(const Json& v) {
  if (!v.is_object()) return proto_error("an error body must be an object, not " + detail::describe(v));
  const auto code = v.find("code");
  if (code == v.end()) return proto_error("missing \"code\" in the error body");
  if (!code->is_string()) {
    return proto_error("error \"code\" must be a string, not " + detail::describe(*code));
  }
  ErrorBody out;
  out.code = code->template get<std::string>();
  const auto params = v.find("params");
  if (params != v.end() && !params->is_null()) {
    if (!params->is_object()) {
      return proto_error("error \"params\" must be an object, not " + detail::describe(*params));
    }
    for (auto it = params->begin(); it != params->end(); ++it) {
      if (!it.value().is_string()) {
        return proto_error("error parameter " + in_quotes(it.key()) + " must be a string, not " +
                           detail::describe(it.value()));
      }
      out.params[it.key()] = it.value().template get<std::string>();
    }
  }
  return out;
}

std::optional<std::uint64_t> u64_member(const ojson& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  return detail::as_unsigned(*it, kU64Max);
}

// Tries the tree as a response. An empty result only means it is not one, and read_server_msg goes
// on to as_event. "id" must be unsigned and "ok" a boolean; unknown keys are ignored.
std::optional<Response> as_response(const ojson& o, const std::vector<std::string>& dups) {
  // These four must not be repeated, even though the tree has already settled on the last value. A
  // repeat inside data, such as "/data/a", is let through.
  for (const char* k : {"/id", "/ok", "/data", "/error"}) {
    if (has_duplicate(dups, k)) return std::nullopt;
  }
  const auto id = u64_member(o, "id");
  const auto ok = o.find("ok");
  if (!id || ok == o.end() || !ok->is_boolean()) return std::nullopt;
  Response r;
  r.id = *id;
  r.ok = ok->get<bool>();
  if (const auto d = o.find("data"); d != o.end() && !d->is_null()) r.data = *d;
  if (const auto e = o.find("error"); e != o.end() && !e->is_null()) {
    // Inside the error body a repeat at any depth refuses the message, but only when error is
    // present and not null.
    if (has_duplicate_under(dups, "/error")) return std::nullopt;
    auto body = read_error_body(*e);
    if (!body) return std::nullopt;
    r.error = std::move(body).value();
  }
  return r;
}

// The counterpart of as_response for events, treating repeats and null in the same way. An outcome
// that parse_outcome does not know refuses the event instead of leaving outcome empty.
std::optional<Event> as_event(const ojson& o, const std::vector<std::string>& dups) {
  for (const char* k : {"/id", "/event", "/outcome"}) {
    if (has_duplicate(dups, k)) return std::nullopt;
  }
  const auto id = u64_member(o, "id");
  const auto ev = o.find("event");
  if (!id || ev == o.end() || !ev->is_string()) return std::nullopt;
  Event e;
  e.id = *id;
  e.event = ev->get<std::string>();
  if (const auto oc = o.find("outcome"); oc != o.end() && !oc->is_null()) {
    if (!oc->is_string()) return std::nullopt;
    e.outcome = parse_outcome(oc->get_ref<const std::string&>());
    if (!e.outcome) return std::nullopt;
  }
  return e;
}

std::string dump_line(const ojson& j) {
  // Bytes that are not valid UTF-8 become U+FFFD instead of making dump throw, so bad text does
  // not stop a server message. The output is compact and newlines inside strings are escaped,
  // which leaves the one added below as the only line break.
  std::string s = j.dump(-1, ' ', false, ojson::error_handler_t::replace);
  s.push_back('\n');
  return s;
}

}  // namespace

std::string_view cmd_name(const Cmd& c) { return kCmdNames[c.index()]; }

// Problems are reported in a fixed order: a NUL byte, then envelope and syntax errors as the text
// streams by, then a missing "id" or "proto", then the command, then its fields. So {"cmd":"nope"}
// is refused for its missing "id", not for the unknown command.
Fallible<Request> read_request(std::string_view line) {
  if (auto nul = nul_byte(line)) return *nul;
  RequestSax sax;
  const bool ok = ojson::sax_parse(line, &sax, ojson::input_format_t::json, /*strict=*/true);
  if (!ok) return proto_error(sax.error.empty() ? std::string("invalid JSON") : sax.error);
  if (!sax.seen_id) return proto_error("missing \"id\"");
  if (!sax.seen_proto) return proto_error("missing \"proto\"");
  auto index = command_index(sax.fields);
  if (!index) return index.failure();
  auto c = read_cmd(*index, sax.fields);
  if (!c) return c.failure();
  return Request{sax.id, sax.proto, sax.session, std::move(c).value()};
}

Fallible<std::string> write_request(const Request& request) {
  ojson o = ojson::object();
  o["id"] = request.id;
  o["proto"] = request.proto;
  if (request.session) o["session"] = *request.session;
  o["cmd"] = std::string(cmd_name(request.cmd));
  cmd_fields(request.cmd, o);
  try {
    // With its default handler dump throws on strings that are not valid UTF-8. Unlike in
    // dump_line nothing is replaced, so a path or content reaches the line unaltered or not at
    // all.
    std::string s = o.dump();
    s.push_back('\n');
    return s;
  } catch (const nlohmann::json::exception& e) {
    return proto_error(detail::reader_message(e));
  }
}

std::string_view outcome_name(Outcome outcome) {
  return outcome == Outcome::Discarded ? "discarded" : "done";
}

std::optional<Outcome> parse_outcome(std::string_view text) {
  if (text == "done") return Outcome::Done;
  if (text == "discarded") return Outcome::Discarded;
  return std::nullopt;
}

ErrorBody ErrorBody::with_detail(std::string code, std::string detail) {
  ErrorBody b;
  b.code = std::move(code);
  b.params.emplace("detail", std::move(detail));
  return b;
}

nlohmann::ordered_json ErrorBody::to_json() const {
  ojson o = ojson::object();
  o["code"] = code;
  // An empty map is left out; read_error_body gives an empty map back for the missing key.
  if (!params.empty()) {
    ojson p = ojson::object();
    for (const auto& [k, v] : params) p[k] = v;  // std::map: ascending byte order
    o["params"] = std::move(p);
  }
  return o;
}

Fallible<ErrorBody> ErrorBody::read(const nlohmann::json& value) { return read_error_body(value); }
Fallible<ErrorBody> ErrorBody::read(const nlohmann::ordered_json& value) {
  return read_error_body(value);
}

Response Response::success(std::uint64_t id, std::optional<nlohmann::ordered_json> data) {
  Response r;
  r.id = id;
  r.ok = true;
  r.data = std::move(data);
  return r;
}

Response Response::failure(std::uint64_t id, ErrorBody error) {
  Response r;
  r.id = id;
  r.ok = false;
  r.error = std::move(error);
  return r;
}

nlohmann::ordered_json to_json(const ServerMsg& msg) {
  ojson o = ojson::object();
  if (const auto* r = std::get_if<Response>(&msg)) {
    o["id"] = r->id;
    o["ok"] = r->ok;
    // Null data is dropped, matching as_response, which reads null as absent.
    if (r->data && !r->data->is_null()) o["data"] = *r->data;
    if (r->error) o["error"] = r->error->to_json();
  } else {
    const auto& e = std::get<Event>(msg);
    o["id"] = e.id;
    o["event"] = e.event;
    if (e.outcome) o["outcome"] = std::string(outcome_name(*e.outcome));
  }
  return o;
}

std::string write_server_msg(const ServerMsg& msg) { return dump_line(to_json(msg)); }

// The line does not name its kind, so shape decides, response first:
// {"id":1,"ok":true,"event":"x"} is a Response, while {"id":1,"ok":1,"event":"x"} falls to Event
// because "ok" is not a boolean.
Fallible<ServerMsg> read_server_msg(std::string_view line) {
  auto tree = parse_tree(line);
  if (!tree) return tree.failure();
  const ojson& o = tree->root;
  if (o.is_object()) {
    if (auto r = as_response(o, tree->duplicates)) return ServerMsg{std::move(*r)};
    if (auto e = as_event(o, tree->duplicates)) return ServerMsg{std::move(*e)};
  }
  // Values that are not objects end here too; why each attempt was refused is not kept.
  return proto_error("data did not match any variant of untagged enum ServerMsg");
}

}  // namespace twick
