// Fuzzes what the socket server does with the bytes a client sends: the input is cut into chunks as
// recv would deliver them, framed into lines, checked, trimmed and read as requests; every request
// read and every refusal is written back as a reply line, which must be one line of valid JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/line_reader.h"
#include "twick/protocol.h"
#include "twick/utf8.h"

namespace {

void check_reply(const twick::ServerMsg& msg) {
  std::string line = twick::write_server_msg(msg);
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
  if (!nlohmann::json::accept(std::string_view(line).substr(0, line.size() - 1))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size, so line ends fall anywhere within a recv.
  const size_t chunk = 1 + data[0] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  tarnwick::socket::LineReader reader(4096);
  size_t off = 0;
  for (;;) {
    switch (reader.next()) {
      case tarnwick::socket::LineReader::Status::Line: {
        std::string_view line = reader.line();
        if (line.empty() || !twick::utf8::valid(line)) std::abort();
        auto req = twick::read_request(line);
        if (req) {
          // What a request reads as can be written back and read again the same.
          auto again = twick::write_request(*req);
          if (again) {
            auto back = twick::read_request(*again);
            if (!back || !(*back == *req)) std::abort();
          }
          check_reply(twick::Response::success(req->id));
        } else {
          check_reply(twick::Response::failure(0, twick::ErrorBody::with_detail("PROTO_ERROR", req.error())));
        }
        break;
      }
      case tarnwick::socket::LineReader::Status::NeedMore:
        if (off < bytes.size()) {
          size_t n = std::min(chunk, bytes.size() - off);
          reader.feed(bytes.substr(off, n));
          off += n;
        } else {
          reader.finish();
        }
        break;
      default:
        return 0;
    }
  }
}
