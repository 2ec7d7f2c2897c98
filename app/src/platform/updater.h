#pragma once
// The updater's platform operations: manifests and payloads over HTTPS (libcurl, the system CA
// store unless a test gives its own), minisign signatures (libsodium Ed25519 over the payload's
// BLAKE2b-512 hash) and installation of the payload's tar.gz (libarchive) into a self-updating
// prefix: PREFIX/lib/tarnwick/versions/<version>/ and the relative link PREFIX/lib/tarnwick/current.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/update_sources.h"

namespace tarnwick::platform {

struct UpdaterOptions {
  std::filesystem::path prefix;      // the self-updating installation's prefix
  std::string pubkey;                // "plugins.updater.pubkey": base64 of the public key file's text
  std::optional<std::string> ca_file;  // a test's CA bundle; nothing: the system store
};

std::unique_ptr<update_sources::UpdaterOps> make_updater(UpdaterOptions options);

// Manages the updater state for the running executable: a self-updating installation gets the
// libcurl updater with the running configuration's public key; any other answers "unreachable".
// Without `ca_file` the build's own (none in a shipped build: the system store) is used.
void manage_updater(App& app, std::optional<std::string> ca_file = std::nullopt);

// Checks a minisign signature file's text against the BLAKE2b-512 hash of a payload: the key id,
// the pre-hashed ("ED") signature, the global signature over the signature and the trusted
// comment, and that the trusted comment reads `expected_comment`. Nothing when it holds, else why.
std::optional<std::string> verify_minisig(std::string_view pubkey_config, std::string_view minisig,
                                          const unsigned char (&hash)[64], std::string_view expected_comment);

// The limits on what an archive may unpack to.
struct UnpackCaps {
  std::uint64_t file_bytes = 512ull * 1024 * 1024;    // one unpacked file
  std::uint64_t total_bytes = 2048ull * 1024 * 1024;  // the whole unpacked archive
  std::size_t entries = 100000;
};
inline constexpr UnpackCaps kUnpackCaps{};

// Unpacks a verified tar.gz into versions/.stage-XXXXXX, requires bin/tarnwick and bin/twick, renames
// the stage to versions/<version> and a new link over `current`, holding an flock on
// PREFIX/lib/tarnwick/.lock. Refuses the whole archive for an absolute path, a ".." part, a link, a
// device or FIFO, set-id bits or sizes over the caps, and never replaces the folder `current`
// names. Nothing when done, else why.
std::optional<std::string> install_archive(const std::filesystem::path& prefix, const std::filesystem::path& archive,
                                           const std::string& version, const UnpackCaps& caps = kUnpackCaps);

// Removes what interrupted attempts left in PREFIX/lib/tarnwick/versions: the files of unfinished
// downloads (".download-" names) that no process holds locked, and install stages (".stage-"
// names) unless another process holds the install lock, when they stay for a later sweep. The
// folder `current` names is never removed. Answers the names removed.
std::vector<std::string> sweep_leftovers(const std::filesystem::path& prefix);

}  // namespace tarnwick::platform
