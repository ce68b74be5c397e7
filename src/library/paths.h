#pragma once

// The Library folder's path rules: which Library-relative paths are valid, how
// they map to paths on disk without ever leaving the folder, and the names the
// program makes up inside it (conflict copies, free names, the trash).
// Library-relative paths use "/" between segments, end in ".mdann", keep the
// bytes of the names on disk, and compare byte for byte; `same_document_name`
// tells names that only a normalisation sets apart.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "lib/app_error.h"

namespace library {

using Path = std::filesystem::path;

// parse "{quoted path} is not a valid document path in the Library: {reason}".
lib::Result<void> validate_rel_path(std::string_view rel_path);
// The folder joined with the relative path (not canonicalised), proven to stay inside the folder.
lib::Result<Path> resolve_library_path(const Path& library_folder, std::string_view rel_path);
// The validated Library-relative path of a path on disk inside the folder, spelled as on disk.
lib::Result<std::string> relative_document_path(const Path& library_folder, const Path& path);
// io "Could not resolve {}: {}" for a path that does not exist or cannot be resolved.
lib::Result<Path> canonical_path(const Path& path);

// Characters that cannot stand in a made-up file name become spaces, and runs
// of white space become one space; the result may be empty.
std::string clean_name_part(std::string_view text);
// The last segment without its ".mdann" (any case), cleaned; "Document" when nothing is left.
std::string clean_file_stem(std::string_view rel_path);
// The name without a ".mdann" ending in any ASCII case; none without that ending.
std::optional<std::string> strip_document_extension(std::string_view name);
// Unicode Normalization Form C; text that is not valid UTF-8 comes back unchanged.
std::string normalize_nfc(std::string_view text);
// Whether two paths read the same to a user: equal in Normalization Form C.
bool same_document_name(std::string_view a, std::string_view b);
// Whether every segment of the path fits a file system's name limit (bytes).
bool fits_name_limit(std::string_view rel_path, std::size_t name_limit);

std::int64_t now_ms();
// The UTC date of `time_ms`: "2026-03-07".
std::string format_conflict_time(std::int64_t time_ms);
// The first free of base + ".mdann", base + "-2.mdann" … base + "-999.mdann" in the folder.
lib::Result<Path> unique_name(const Path& folder, std::string_view base);
// The stem a conflict copy in `folder` carries: cut (between characters) so
// that the copy's name, numbered up to "-999", fits the folder's name limit.
std::string conflict_copy_stem(const Path& folder, std::string_view stem, std::string_view device_name);
// "{stem} (conflict from {device} {date}).mdann", made unique in the folder; the file name only.
lib::Result<std::string> conflict_copy_name(
    const Path& folder, std::string_view stem, std::string_view device_name, std::string_view date);
// Moves the document into ".trash" as "YYYYMMDDTHHMMSSZ-stem.mdann"; answers where it went.
lib::Result<Path> move_to_trash(const Path& library_folder, std::string_view rel_path, std::int64_t time_ms);
// Writes `bytes` as a new file named base + ".mdann" (or the first free
// "-N" form) in the folder, never over a file that appeared meanwhile;
// answers the file name.
lib::Result<std::string> write_new_document(const Path& folder, std::string_view base, std::string_view bytes);
// Renames only when nothing stands at `to`; file_exists otherwise.
std::error_code rename_no_replace(const Path& from, const Path& to);
// Something other than the source itself stands at the destination.
bool destination_occupied(const Path& source, const Path& destination);

lib::AppError path_unusable_error();
lib::AppError trash_move_error(std::string_view rel_path, std::string_view system_error);
// blocked: one of the Library's own files or folders ("name") is a symbolic link, which is never followed.
lib::AppError internal_link_error(std::string_view name);

// The text without Unicode white space at either end.
std::string trim_white_space(std::string_view text);
// The first `count` characters (code points, never a cut inside one).
std::string first_characters(std::string_view text, std::size_t count);

// A path as text, ill-formed sequences replaced.
std::string path_text(const Path& path);

} // namespace library

namespace cloud_sync {
// "folder/name", or the name alone in the Library's root.
std::string join_library_path(std::string_view rel_folder, std::string_view file_name);
} // namespace cloud_sync
