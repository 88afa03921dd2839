// File helpers: atomic replacement, capped reads, ages.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/clock.h"
#include "platform/write_kind.h"
#include "platform/paths.h"

namespace tl {

namespace fs = std::filesystem;

// Writes data to a unique temporary file beside path (its name starts with the target's name
// and ends in ".tmp"), then renames it over path, flushed as `kind` says. Nothing is left behind
// on failure.
Error writeFileAtomic(const fs::path& path, std::string_view data, WriteKind kind,
                      fs::perms perms = fs::perms(0644));
// The same through a given temporary file (callers serialise writes that share it).
Error writeFileVia(const fs::path& path, const fs::path& tmp, std::string_view data, fs::perms perms,
                   WriteKind kind);
// Where a test stops a file operation as a kill would: asked at each step of the operation; true
// stops it there and leaves everything on disk as it is.
using CutPoint = std::function<bool()>;
// The temporary name a move to another disk copies into: dst + ".yeltnew", beside dst.
fs::path moveTempOf(const fs::path& dst);
// Moves the file src to dst (replacing dst). A rename where both are on one disk; otherwise a copy
// into moveTempOf(dst), flushed to the disk and then renamed over dst, after which src is removed
// (which must succeed too). So dst is only ever missing, the old file or the whole new one, never
// a part. Both folders' entries are flushed. A move cut short by `cut` answers "cut short".
Error moveFile(const fs::path& src, const fs::path& dst, const CutPoint& cut = {});
// Reads a whole file; fails when it is larger than maxBytes.
Result<std::string> readFile(const fs::path& path, uint64_t maxBytes = 64ull << 20);
// Removes a file, ignoring a failure: what is left over is caught by its owner's next pass (a
// retry, a sweep, a check of its hash).
void removeQuietly(const fs::path& p);
// Creates a folder and its parents (0755); an existing folder is success.
Error makeDirs(const fs::path& dir);
// Age of a file by its modification time against the wall clock of `clock`, or an error when
// the time cannot be read.
Result<std::chrono::seconds> fileAge(const fs::path& path, const TimeSource& clock);
// Deletes the regular files of `dir` whose names `ours` accepts and whose modification time is
// more than maxAge ago (by the wall clock of `clock`), as sweepOwnFilesAt of core/own_files.h:
// no link in it is followed, and a folder that is itself a link is cleaned through it, of the
// same names only. A missing folder is success.
Error sweepOwnFiles(const fs::path& dir, const std::function<bool(std::string_view)>& ours, std::chrono::seconds maxAge,
                    const TimeSource& clock);
// Whether `name` is a temporary file of writeFileAtomic for a target whose name `target` accepts
// ("<target>.<hex>.<hex>.tmp").
bool isTempOf(std::string_view name, const std::function<bool(std::string_view)>& target);
bool isDir(const fs::path& p);
bool isFile(const fs::path& p);
// The platform's text for an OS error.
std::string osError(const std::error_code& ec);
// Turns a path to UTF-8 text with forward slashes.
using platform::slashPath;
// A path from UTF-8 text and back. Use these (not fs::path(std::string) or path.string()) for
// names that may hold non-ASCII letters: on Windows a plain std::string goes through the ANSI
// code page, which cannot hold every name. On Linux both are the bytes unchanged.
using platform::pathFromUTF8;
using platform::pathToUTF8;

}  // namespace tl
