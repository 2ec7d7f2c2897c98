// The client end of the socket protocol: finding the socket, launching the application when nobody
// answers, writing requests and reading replies and events.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fd.h"
#include "twick/protocol.h"
#include "run_err.h"

namespace twick::conn {

inline constexpr const char* kAppName = "Tarnwick";
inline constexpr std::size_t kReadBuffer = 8192;

// The socket path under HOME (and XDG_CONFIG_HOME). NO_HOME "HOME is not set" when HOME is unset.
Res<std::string> socket_path();

// One connection attempt to the socket at `path`; the error carries the system's text.
Res<Fd> connect_to(const std::string& path);

struct Connection {
  Fd fd;
  bool launched = false;
};

// Connects, or starts the application and waits up to 10 s (polling every 50 ms) for its socket.
Res<Connection> connect_or_launch();

// Asks the application to come to the front; not waited for, failures ignored.
void perform_activation();

// The application's executable: `tarnwick` in the folder of this program's own executable.
std::string app_executable();

// Starts `exe` fully detached: its own session and process group, standard streams on /dev/null,
// no inherited descriptors, default signal handling. Returns 0 once the program has been
// executed, or the errno value that kept it from starting.
int spawn_detached(const std::string& exe);

// A duplicate of `fd` (close-on-exec); SOCKET_ERROR on failure.
Res<Fd> dup_fd(int fd);

// Line reader over a socket with an 8192-byte buffer.
class Reader {
 public:
  explicit Reader(Fd fd) : fd_(std::move(fd)) {}
  // The next line with its line break, or the last bytes before the end of the stream (no line
  // break), or an empty string at the end of the stream. The error carries errno.
  Res<std::string> read_line();
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  char buf_[kReadBuffer];
  size_t pos_ = 0, len_ = 0;
};

// Writes the request as one line in one complete write. PROTO_ERROR / SOCKET_ERROR.
Status send(int fd, const Request& req);

// Reads and parses the next server line. SOCKET_ERROR / CHANNEL_CLOSED / PROTO_ERROR.
Res<ServerMsg> next_msg(Reader& r);

// What read_response hands back: ok and the data, or not ok and the error value (if any).
struct Reply {
  bool ok = false;
  std::optional<nlohmann::json> value;
};

// Reads until the response with `id`, skipping events and other responses.
Res<Reply> read_response(Reader& r, uint64_t id);

// Reads until the first event for request 1 and returns its outcome. An event that carries no
// outcome is not taken as a finished edit: PROTO_ERROR.
Res<Outcome> read_event(Reader& r);

}  // namespace twick::conn
