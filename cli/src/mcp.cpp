#include "mcp.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "conn.h"
#include "fd.h"
#include "json_text.h"
#include "twick/utf8.h"
#include "twick/version.h"

namespace twick::mcp {

using json = nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Request ids as text. The JSON reader keeps a number only as a 64-bit integer or a double, so an
// id read through it may come back changed (18446744073709551616 as 1.8446744073709552e+19). Ids are
// therefore taken from the line's own text, which the JSON reader has already accepted as valid.

namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_space(std::string_view t, size_t i) {
  while (i < t.size() && json_space(t[i])) ++i;
  return i;
}

// One past the closing quote of the string token that opens at t[i].
size_t string_end(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return t.size();
}

// One past the end of the value that starts at t[i].
size_t value_end(std::string_view t, size_t i) {
  if (i >= t.size()) return t.size();
  if (t[i] == '"') return string_end(t, i);
  if (t[i] == '{' || t[i] == '[') {
    size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = string_end(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return t.size();
  }
  while (i < t.size() && !json_space(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

std::string decode_string(std::string_view token) {
  if (token.find('\\') == std::string_view::npos) return std::string(token.substr(1, token.size() - 2));
  return json::parse(token).get<std::string>();
}

// Calls on_member(key, value text) for each member of the object that opens at t[i].
template <class F>
void for_each_member(std::string_view t, size_t i, F&& on_member) {
  i = skip_space(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    const size_t key_end = string_end(t, i);
    std::string key = decode_string(t.substr(i, key_end - i));
    const size_t v = skip_space(t, skip_space(t, key_end) + 1);  // past the colon
    const size_t v_end = value_end(t, v);
    on_member(std::move(key), t.substr(v, v_end - v));
    i = skip_space(t, v_end);
    if (i < t.size() && t[i] == ',') i = skip_space(t, i + 1);
  }
}

enum class IdForm { Echo, Compare };

// Numbers compared by value: an integer (no fraction, no exponent) by its digits, exactly, however
// long; any other number by its double value. The two kinds never meet: 1 differs from 1.0.
std::string number_key(std::string_view n) {
  if (n.find_first_of(".eE") == std::string_view::npos) return "#" + std::string(n == "-0" ? "0" : n);
  double d = std::strtod(std::string(n).c_str(), nullptr);
  if (d == 0) d = 0;  // -0.0 equals 0.0
  char buf[40];
  std::snprintf(buf, sizeof buf, "~%.17g", d);
  return buf;
}

void write_id(std::string_view v, IdForm form, std::string& out) {
  if (v.empty()) return;
  switch (v[0]) {
    case '"': out += compact(json(decode_string(v))); return;
    case '{': {
      std::map<std::string, std::string_view> members;  // ascending byte order; a repeated key keeps its last value
      for_each_member(v, 0, [&](std::string key, std::string_view value) { members[std::move(key)] = value; });
      out += '{';
      for (auto it = members.begin(); it != members.end(); ++it) {
        if (it != members.begin()) out += ',';
        out += compact(json(it->first));
        out += ':';
        write_id(it->second, form, out);
      }
      out += '}';
      return;
    }
    case '[': {
      out += '[';
      size_t i = skip_space(v, 1);
      bool first = true;
      while (i < v.size() && v[i] != ']') {
        const size_t end = value_end(v, i);
        if (!first) out += ',';
        first = false;
        write_id(v.substr(i, end - i), form, out);
        i = skip_space(v, end);
        if (i < v.size() && v[i] == ',') i = skip_space(v, i + 1);
      }
      out += ']';
      return;
    }
    case 't':
    case 'f':
    case 'n': out += v; return;
    default: out += form == IdForm::Echo ? std::string(v) : number_key(v);
  }
}

}  // namespace

std::optional<std::string_view> raw_member(std::string_view object_text, std::string_view key) {
  // The JSON reader skips a byte order mark before the text.
  if (object_text.starts_with("\xEF\xBB\xBF")) object_text.remove_prefix(3);
  const size_t open = skip_space(object_text, 0);
  if (open >= object_text.size() || object_text[open] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  for_each_member(object_text, open, [&](const std::string& k, std::string_view value) {
    if (k == key) found = value;  // the last one counts, as when the line is parsed
  });
  return found;
}

std::string id_text(std::string_view raw_value) {
  std::string out;
  write_id(raw_value, IdForm::Echo, out);
  return out;
}

std::string id_key(std::string_view id) {
  std::string out;
  write_id(id, IdForm::Compare, out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// In-flight records: shared between the main loop (which opens one per tools/call and acts on
// cancellations), the call's own thread (which registers a socket duplicate and removes the record
// when done) and the reader thread (which reports the end of input).

namespace {

struct InFlight {
  std::string id_key;  // id_key() of the call's id
  bool cancellable = false;
  Fd socket;
  bool cancelled = false;
};

std::mutex g_in_flight_mu;
std::map<uint64_t, InFlight> g_in_flight;  // by token
uint64_t g_next_token = 0;
bool g_input_ended = false;
thread_local uint64_t t_call = 0;  // the token of the call this thread carries out; 0: none

// Marks `r` cancelled and cuts its registered socket, when it can be cancelled. Lock held.
bool cancel_locked(InFlight& r) {
  if (r.socket.valid()) {
    r.cancelled = true;
    ::shutdown(r.socket.get(), SHUT_RDWR);  // a failure to shut it down is ignored
    return true;
  }
  if (r.cancellable && !r.cancelled) {
    r.cancelled = true;  // found by register_cancellable before the request is sent
    return true;
  }
  return false;
}

}  // namespace

uint64_t open_call(const std::string& id, bool cancellable) {
  std::string key = id_key(id);
  std::lock_guard lock(g_in_flight_mu);
  const uint64_t token = ++g_next_token;
  InFlight& r = g_in_flight[token];
  r.id_key = std::move(key);
  r.cancellable = cancellable;
  return token;
}

void adopt_call(uint64_t token) { t_call = token; }

void begin_call(const std::string& id, bool cancellable) { adopt_call(open_call(id, cancellable)); }

void end_call() {
  std::lock_guard lock(g_in_flight_mu);
  g_in_flight.erase(t_call);  // closes a registered socket duplicate
  t_call = 0;
}

bool abort_if_matches(const std::string& id) {
  std::string key = id_key(id);
  std::lock_guard lock(g_in_flight_mu);
  bool any = false;
  for (auto& [token, r] : g_in_flight)
    if (r.id_key == key && cancel_locked(r)) any = true;
  return any;
}

bool was_cancelled() {
  std::lock_guard lock(g_in_flight_mu);
  auto it = g_in_flight.find(t_call);
  return it != g_in_flight.end() && it->second.cancelled;
}

void input_ended() {
  std::lock_guard lock(g_in_flight_mu);
  g_input_ended = true;
  for (auto& [token, r] : g_in_flight) cancel_locked(r);
}

bool register_cancellable(int fd) {
  std::lock_guard lock(g_in_flight_mu);
  auto it = g_in_flight.find(t_call);
  if (it == g_in_flight.end()) return !g_input_ended;
  InFlight& r = it->second;
  if (g_input_ended || r.cancelled) {
    // Cancelled before it was sent, or nobody is left to answer: the wait is not started.
    r.cancelled = true;
    return false;
  }
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  r.socket.reset(d >= 0 ? d : -1);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Agent session.

namespace {

// Tool calls on several threads ask for the session at once: one of them attaches while the others
// wait for its outcome instead of each making an attempt of its own.
std::atomic<uint64_t> g_session_id{0};  // written under g_session_mu
std::mutex g_session_mu;
std::condition_variable g_session_cv;
bool g_attaching = false;  // an attempt is under way (without the lock held)
Fd g_session_conn;         // under g_session_mu

// True when the application has closed the held session connection (it never writes on it). Lock
// held.
bool held_connection_closed() {
  if (!g_session_conn.valid()) return true;
  char c;
  ssize_t n = ::recv(g_session_conn.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  return false;
}

// One attempt: the session id and, in `held`, its connection; 0 when it failed.
uint64_t try_attach(Fd& held) {
  auto path = conn::socket_path();
  if (!path.ok()) return 0;
  auto c = conn::connect_to(path.value());
  if (!c.ok()) return 0;
  Fd sock = std::move(c.value());
  timeval tv{2, 0};
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return 0;
  char* cwd_raw = ::getcwd(nullptr, 0);
  if (!cwd_raw) return 0;
  std::string cwd = lossy_utf8(cwd_raw);
  std::free(cwd_raw);
  cmd::AttachSession attach{cwd, std::nullopt};
  if (const char* token = std::getenv("TWICK_SESSION_TOKEN"); token && *token && valid_utf8(token))
    attach.token = token;
  Request req{1, kProtoVersion, std::nullopt, std::move(attach)};
  auto w = conn::dup_fd(sock.get());
  auto r = conn::dup_fd(sock.get());
  if (!w.ok() || !r.ok()) return 0;
  if (!conn::send(w.value().get(), req).ok()) return 0;
  conn::Reader reader(std::move(r.value()));
  auto line = reader.read_line();
  if (!line.ok() || line.value().empty()) return 0;
  json reply;
  try {
    reply = json::parse(line.value());
  } catch (const json::exception&) {
    return 0;
  }
  if (!reply.is_object()) return 0;
  auto ok = reply.find("ok");
  if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) return 0;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) return 0;
  auto session = data->find("session");
  if (session == data->end() || !session->is_number_unsigned()) return 0;
  uint64_t id = session->get<uint64_t>();
  if (id == 0) return 0;
  timeval none{0, 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  held = std::move(sock);
  return id;
}

}  // namespace

void ensure_session() {
  std::unique_lock lock(g_session_mu);
  if (g_attaching) {
    // Another call is attaching: its outcome counts for this call too.
    g_session_cv.wait(lock, [] { return !g_attaching; });
    return;
  }
  if (g_session_id != 0) {
    if (!held_connection_closed()) return;
    // The application closed the session's connection (it quit or restarted): the old id may now
    // name another agent's session, so it is dropped and the session attached again.
    g_session_id = 0;
    g_session_conn.reset();
  }
  g_attaching = true;
  lock.unlock();
  Fd held;
  const uint64_t id = try_attach(held);
  lock.lock();
  if (id != 0) {
    g_session_conn = std::move(held);
    g_session_id = id;
  }
  g_attaching = false;
  g_session_cv.notify_all();
}

uint64_t session_id() { return g_session_id; }

// ---------------------------------------------------------------------------------------------
// Messages.

namespace {

// The responses are written by hand around the id's own text (see id_text), in the member order
// of the output form: "error" or "id" first, then "jsonrpc", then "result".
std::string rpc_result(const std::string& id, const json& result) {
  return "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":" + compact(result) + "}";
}

std::string rpc_error(const std::string& id, int code, std::string message) {
  return "{\"error\":" + compact(json{{"code", code}, {"message", std::move(message)}}) + ",\"id\":" + id +
         ",\"jsonrpc\":\"2.0\"}";
}

bool fits(const std::string& line) { return line.size() + 1 <= kMaxMessageBytes; }

std::string limit_text() { return std::to_string(kMaxMessageBytes) + " bytes a message may hold"; }

// The last guard of the message size, for answers that echo what the request carried (its id, a
// method or tool name, a protocol version): one too large becomes an error that fits; when even
// the id does not fit in a message, the error goes out with id null.
std::string capped(const std::string& id, std::string line) {
  if (fits(line)) return line;
  std::string err = rpc_error(id, -32603, "the answer is " + std::to_string(line.size() + 1) +
                                              " bytes, more than the " + limit_text());
  if (fits(err)) return err;
  return rpc_error("null", -32600, "invalid request: its id is " + std::to_string(id.size()) + " bytes long");
}

// The tool failure sent in place of a result of `bytes` bytes: its size and, when the document's
// outline is known, as many of its leading heading paths as keep the response within the limit.
std::string oversized_answer(const std::string& id, size_t bytes, const std::optional<json>& outline) {
  const RunErr base("RESULT_TOO_LARGE", "the result is " + std::to_string(bytes) + " bytes, more than the " +
                                            limit_text());
  if (!outline) return rpc_result(id, tool_err(base));
  const size_t total = outline->size();
  auto answer = [&](size_t k) {
    RunErr err = base;
    err.message += k == total ? "; read the document by heading: the outline lists its " + std::to_string(total) +
                                    " sections"
                              : "; read the document by heading: the outline lists the first " + std::to_string(k) +
                                    " of its " + std::to_string(total) + " sections";
    return rpc_result(id, tool_err(err, json{{"outline", json(outline->begin(), outline->begin() + k)}}));
  };
  std::string whole = answer(total);
  if (fits(whole)) return whole;
  // The longest prefix that fits. An entry adds its text and a comma to the tool text, and the tool
  // text is written escaped inside the response: the sizes add up entry by entry, so the prefix is
  // found by summing them; the count written in the detail may shift it by an entry or two.
  std::string line = answer(0);
  size_t size = line.size() + 1;
  size_t k = 0;
  for (; k < total; ++k) {
    const std::string piece = compact(json(compact((*outline)[k]) + (k ? "," : "")));
    const size_t grows = piece.size() - 2;  // without the quotes around the escaped text
    if (size + grows > kMaxMessageBytes) break;
    size += grows;
  }
  for (line = answer(k); !fits(line) && k > 0;) line = answer(--k);
  return line;
}

}  // namespace

bool is_blank(const std::string& line) { return twick::utf8::is_blank(line); }

bool nests_deeper_than(const std::string& text, size_t limit) {
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char ch : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (ch == '\\')
        escaped = true;
      else if (ch == '"')
        in_string = false;
      continue;
    }
    if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > limit) return true;
    } else if ((ch == ']' || ch == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

namespace {

// Parses one line as JSON, refusing nesting deep enough to exhaust the stack when the value is
// written back (an id is echoed) or destroyed.
bool parse_line(const std::string& line, json& out, std::string& fault) {
  // JSON text never holds a raw NUL byte, but the JSON reader takes one for the end of its input
  // and would accept what came before it.
  if (auto at = line.find('\0'); at != std::string::npos) {
    fault = "NUL byte at position " + std::to_string(at + 1) + "; a message must not contain one";
    return false;
  }
  if (nests_deeper_than(line, kMaxNesting)) {
    fault = "nesting deeper than " + std::to_string(kMaxNesting) + " levels";
    return false;
  }
  try {
    out = json::parse(line);
    return true;
  } catch (const json::parse_error& e) {
    fault = parse_fault_text(e);
  } catch (const json::exception& e) {
    fault = e.what();
  }
  return false;
}

}  // namespace

std::optional<std::string> cancelled_request_id(const std::string& line) {
  if (line.find("notifications/cancelled") == std::string::npos) return std::nullopt;
  json v;
  std::string fault;
  if (!parse_line(line, v, fault) || !v.is_object() || v.contains("id")) return std::nullopt;
  auto m = v.find("method");
  if (m == v.end() || !m->is_string() || m->get<std::string>() != "notifications/cancelled") return std::nullopt;
  auto p = v.find("params");
  if (p == v.end() || !p->is_object() || !p->contains("requestId")) return std::nullopt;
  auto params = raw_member(line, "params");
  auto request_id = params ? raw_member(*params, "requestId") : std::nullopt;
  if (!request_id) return std::nullopt;
  return id_text(*request_id);
}

namespace {

Message read_message_uncapped(const std::string& line, std::string& id);

}  // namespace

Message read_message(const std::string& line) {
  std::string id = "null";
  Message m = read_message_uncapped(line, id);
  if (m.response) m.response = capped(id, std::move(*m.response));
  return m;
}

namespace {

Message read_message_uncapped(const std::string& line, std::string& id) {
  if (is_blank(line)) return {};
  json msg;
  std::string fault;
  if (!parse_line(line, msg, fault)) return {rpc_error("null", -32700, "parse error: " + fault), std::nullopt};
  if (!msg.is_object() || !msg.contains("id")) return {};
  // The id goes back as it came, from the line's own text: the parsed value would turn an integer
  // beyond 64 bits into a float and rewrite 1e2 as 100.0.
  auto raw_id = raw_member(line, "id");
  if (!raw_id) return {};  // cannot happen: the parsed object has the member
  id = id_text(*raw_id);
  std::string method;
  if (auto m = msg.find("method"); m != msg.end() && m->is_string()) method = m->get<std::string>();
  json params = msg.contains("params") ? msg["params"] : json();

  if (method == "initialize") {
    json version = kDefaultProtocolVersion;
    if (params.is_object())
      if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string()) version = *v;
    return {rpc_result(id, json{{"capabilities", {{"tools", json::object()}}},
                                {"protocolVersion", version},
                                {"serverInfo", {{"name", "twick"}, {"version", kVersion}}}}),
            std::nullopt};
  }
  if (method == "ping") return {rpc_result(id, json::object()), std::nullopt};
  if (method == "tools/list") return {rpc_result(id, json{{"tools", tool_schemas()}}), std::nullopt};
  if (method == "tools/call") {
    ToolCall call{std::move(id), {}, json::object()};
    if (params.is_object()) {
      if (auto n = params.find("name"); n != params.end() && n->is_string()) call.name = n->get<std::string>();
      if (auto a = params.find("arguments"); a != params.end()) call.arguments = std::move(*a);
    }
    return {std::nullopt, std::move(call)};
  }
  return {rpc_error(id, -32601, "method not found: " + method), std::nullopt};
}

}  // namespace

std::string answer_call(const ToolCall& call) {
  CallOutcome out = call_tool(call.name, call.arguments);
  if (!out.result) return capped(call.id, rpc_error(call.id, out.code, std::move(out.message)));
  std::string line = rpc_result(call.id, *out.result);
  if (fits(line)) return line;
  const size_t bytes = line.size() + 1;
  line = std::string();
  out.result.reset();
  std::optional<json> outline;
  if (call.name == "read_section")
    outline = out.outline ? std::move(out.outline) : document_outline(call.arguments);
  return capped(call.id, oversized_answer(call.id, bytes, outline));
}

namespace {

bool is_wait(const ToolCall& call) { return call.name == "wait_for_change"; }

}  // namespace

std::optional<std::string> handle_line(const std::string& line) {
  Message m = read_message(line);
  if (!m.call) return std::move(m.response);
  begin_call(m.call->id, is_wait(*m.call));
  std::string response = answer_call(*m.call);
  end_call();
  return response;
}

// ---------------------------------------------------------------------------------------------
// The server process: a reader thread fills the line queue; the main thread takes the lines in
// order, acts on cancellations, answers every message but a tool call at once and starts a thread
// for each tool call, which writes its own response when it is done.

namespace {

struct LineQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool ended = false;

  void push(std::string line) {
    {
      std::lock_guard lock(mu);
      lines.push_back(std::move(line));
    }
    cv.notify_one();
  }
  void end() {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_one();
  }
  // The next line, or nothing once input has ended and every queued line was taken.
  std::optional<std::string> pop() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !lines.empty() || ended; });
    if (lines.empty()) return std::nullopt;
    std::string line = std::move(lines.front());
    lines.pop_front();
    return line;
  }
};

void write_err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Reads standard input line by line (no length limit; "\r\n" accepted) and queues each line. At
// the end of input, on a read error or on a line that is not valid UTF-8 it stops: waits in flight
// are cancelled, what is already queued is still answered, then the server ends.
void reader_main(std::shared_ptr<LineQueue> queue) {
  LineSplitter splitter;
  char buf[65536];
  auto deliver = [&](std::string line) -> bool {
    if (!valid_utf8(line)) {
      write_err("twick: standard input is not valid UTF-8; stopping\n");
      return false;
    }
    queue->push(std::move(line));
    return true;
  };
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      write_err(std::string("twick: reading standard input failed: ") + std::strerror(errno) + "\n");
      break;
    }
    if (n == 0) {
      if (auto last = splitter.finish()) deliver(std::move(*last));
      break;
    }
    if (!splitter.feed(buf, static_cast<size_t>(n), deliver)) break;
  }
  input_ended();
  queue->end();
}

}  // namespace

void act_on_cancellation(const std::string& line) {
  if (auto rid = cancelled_request_id(line)) abort_if_matches(*rid);
}

bool screen_input_line(const std::string& line) {
  if (!valid_utf8(line)) return false;
  act_on_cancellation(line);
  return true;
}

namespace {

// Standard output carries whole lines only: one writer at a time. A write that fails ends the
// server (status 0), as the client is gone.
std::timed_mutex g_out_mu;

void write_response(const std::string& text) {
  std::lock_guard lock(g_out_mu);
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fputc('\n', stdout) == EOF ||
      std::fflush(stdout) != 0)
    ::_exit(0);
}

// Tool calls being carried out on their own threads.
std::mutex g_calls_mu;
std::condition_variable g_calls_cv;
size_t g_calls_running = 0;

void call_finished() {
  std::lock_guard lock(g_calls_mu);
  --g_calls_running;
  g_calls_cv.notify_all();
}

// Carries out one tool call on its own thread. The record is opened here, before the next line is
// looked at, so that a cancellation following the call always finds it.
void start_call(ToolCall call) {
  const uint64_t token = open_call(call.id, is_wait(call));
  {
    std::lock_guard lock(g_calls_mu);
    ++g_calls_running;
  }
  auto shared = std::make_shared<const ToolCall>(std::move(call));
  auto run_call = [token, shared] {
    adopt_call(token);
    std::string response = answer_call(*shared);
    end_call();
    write_response(response);
    call_finished();
  };
  try {
    std::thread(run_call).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the call is carried out here instead.
    run_call();
  }
}

// After the end of input: how long calls still in flight (other than the cancelled waits, which
// answer at once) may take to answer before the server ends without them.
constexpr auto kExitGrace = std::chrono::seconds(3);

// Each call holds its own connection (and a duplicate or two) to the application: many calls at
// once need more descriptors than the usual soft limit.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

int run() {
  // A client that stops reading must not kill the server with SIGPIPE: a failed write ends it.
  ::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  auto queue = std::make_shared<LineQueue>();
  try {
    std::thread reader([queue] {
      pthread_setname_np(pthread_self(), "twick-stdin");
      reader_main(queue);
    });
    reader.detach();
  } catch (const std::system_error& e) {
    write_err(std::string("twick: cannot start the standard-input reader: ") + e.what() + "\n");
    return 1;
  }
  ensure_session();
  while (auto line = queue->pop()) {
    act_on_cancellation(*line);
    Message m = read_message(*line);
    if (m.call)
      start_call(std::move(*m.call));
    else if (m.response)
      write_response(*m.response);
  }
  // Input has ended and every line read was taken: waits in flight were cancelled and answer at
  // once; other calls get a short time to answer and are abandoned after it.
  {
    std::unique_lock lock(g_calls_mu);
    g_calls_cv.wait_for(lock, kExitGrace, [] { return g_calls_running == 0; });
  }
  // No line is cut short: a response being written is finished first (unless the client has
  // stopped reading altogether). The reader thread may still be blocked in read(); end the process
  // here without running static destructors underneath the threads.
  if (g_out_mu.try_lock_for(kExitGrace)) std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace twick::mcp
