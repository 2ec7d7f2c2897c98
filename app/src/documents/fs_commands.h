#pragma once
// fs_commands: the web interface's file and folder commands (read, save, create, rename, trash,
// existence tests, the Git root), the default home folder with its daily and welcome notes, image
// attachments, and the run-time grants of local files to the web view's asset scheme.
//
// Each command is a plain function; the dispatcher binds them to the command names and hands in
// what they need from the application (the own-write announcements, the asset grants, the Trash).
// Paths arrive as text and are used as given: no "~" expansion, no trimming. Every path returned to
// the web interface is a canonical wire path. Nothing here logs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "documents/disk.h"
#include "base/error.h"

namespace tarnwick::fs_commands {

// Run-time grants of local files to the asset scheme. Grants accumulate for the life of the process.
class AssetGrants {
 public:
  virtual ~AssetGrants() = default;
  virtual void grant_folder(const std::filesystem::path& folder) = 0;
  virtual void grant_file(const std::filesystem::path& file) = 0;
};

// The grant table the asset scheme asks (`serve`). It serves image files only: a file inside a
// granted folder (never through a folder whose name starts with ".", such as .git or .ssh) or a
// granted file, whose name and whose final target both classify as images, and which is a regular
// file. The answer is the canonical path to read.
class AssetScope : public AssetGrants {
 public:
  void grant_folder(const std::filesystem::path& folder) override;
  void grant_file(const std::filesystem::path& file) override;
  std::optional<std::string> serve(std::string_view requested_path) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> folders_;
  std::set<std::string> files_;
};

// Moves an item to the user's Trash; never deletes. Returns the failure's text, or nothing.
class Trash {
 public:
  virtual ~Trash() = default;
  virtual std::optional<std::string> move_to_trash(const std::filesystem::path& path) = 0;
};

// A document as read for the editor: {"path": canonical wire path, "content": text as stored}.
struct FileContent {
  std::string path;
  std::string content;
  nlohmann::ordered_json to_json() const;
  bool operator==(const FileContent&) const = default;
};

// Grants the parent folder of `path`, when it has one, to the asset scheme.
void allow_asset_dir(AssetGrants* grants, const std::filesystem::path& path);

Result<FileContent> read_file(std::string_view path, AssetGrants* grants);
// With `guard`, the file is replaced only while it still holds the version last read or written
// here; otherwise FILE_CHANGED {path} and nothing is written (the caller brings the change in first).
Status write_file(std::string_view path, std::string_view content, ExpectedWrites* expected, bool guard = false);
Status create_note(std::string_view path);
Status create_folder(std::string_view path);
Result<std::string> rename_path(std::string_view path, std::string_view new_name);
Status trash_path(std::string_view path, Trash& trash);
// {"path": canonical wire path of the probed path, "root": wire path of the repository's top folder or null}
nlohmann::ordered_json git_root_of(std::string_view path);
std::vector<bool> paths_exist(const std::vector<std::string>& paths);
bool is_dir(std::string_view path);

// ---- notes, welcome note, attachments, images ----

// What the note commands need from the application.
struct NotesEnv {
  std::optional<std::string> scratch_dir;             // the `scratch_dir` setting, copied under its lock
  std::optional<std::filesystem::path> user_home;     // the user's home folder, when known
  ExpectedWrites* expected = nullptr;                 // the file watcher's own-write record
  AssetGrants* grants = nullptr;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // SHA-256 digests (64 lower-case hex digits) of Welcome.md texts that earlier releases shipped: a
  // Welcome.md on disk with one of them is replaced by the current text.
  std::vector<std::string> earlier_welcome_digests;
};

// The digests of earlier shipped welcome texts (see NotesEnv::earlier_welcome_digests).
std::vector<std::string> shipped_earlier_welcome_digests();
// The user's home folder as the platform reports it (HOME, else the password database).
std::optional<std::filesystem::path> platform_home();

std::string sha256_hex(std::string_view bytes);

Result<std::filesystem::path> welcome_dir(const NotesEnv& env);
Result<std::string> default_home_dir(const NotesEnv& env);
Result<FileContent> open_scratch_note(const NotesEnv& env);
Result<FileContent> open_welcome_note(const NotesEnv& env);
// Null (nullopt) when the welcome note was already seeded (revision 2 or more).
Result<std::optional<FileContent>> welcome_startup(std::uint32_t welcome_seed_rev, const NotesEnv& env);
// Sets `welcome_seed_rev` to 2 through the settings patch handed in.
Status mark_welcome_seeded(const std::function<Status(const nlohmann::json& patch)>& apply_patch);

// The extension an attachment gets from the type hint (a MIME type or a file name); "png" when the
// hint gives none that is safe to use in a file name.
std::string attachment_extension(const std::optional<std::string>& hint);
// Saves image bytes in "attachments" beside the document; answers "attachments/<name>".
Result<std::string> write_attachment(std::string_view doc_path, std::span<const std::uint8_t> bytes,
                                     const std::optional<std::string>& hint, const NotesEnv& env);
// {"path": canonical wire path}; grants exactly that file. NOT_AN_IMAGE / READ_FAILED "not found".
Result<nlohmann::ordered_json> open_image(std::string_view path, AssetGrants* grants);

}  // namespace tarnwick::fs_commands
