#include "shell/shell.h"

#include <sodium.h>

namespace tarnwick::shell {

Json Answer::envelope() const {
  switch (kind) {
    case Kind::Value:
      return {{"ok", true}, {"value", value}};
    case Kind::Bytes:
      return {{"ok", true}, {"bytes", base64_encode(data)}};
    case Kind::Error:
      return {{"ok", false}, {"error", value}};
    case Kind::Text:
      return {{"ok", false}, {"error", data}};
  }
  return nullptr;
}

void Reply::send(Answer a) const {
  if (!state_) return;
  if (state_->done.exchange(true)) return;
  if (state_->responder) state_->responder->deliver(std::move(a));
}

std::string base64_encode(std::string_view bytes) {
  if (bytes.empty()) return {};
  const std::size_t len = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);  // drop the terminating NUL
  return out;
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

}  // namespace tarnwick::shell
