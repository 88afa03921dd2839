// Files and folders: every call the program makes that touches the disk.
// Failures come back as errors (never as exceptions); a missing file is reported where the
// caller needs to tell it apart.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time_point.h"
#include "platform/write_kind.h"

namespace tl::platform {

// One name in a folder.
struct FolderEntry {
  std::filesystem::path name;  // the file name alone
  bool isFile = false;         // a regular file (links followed)
  bool isFolder = false;       // a folder (links followed)
};

// The names in a folder, in the order the system gives them. Fails when the folder cannot be read.
Result<std::vector<FolderEntry>> listFolder(const std::filesystem::path& dir);

bool isFolder(const std::filesystem::path& p);
bool isRegularFile(const std::filesystem::path& p);
// Whether anything (also a dangling link) has this name.
bool pathExists(const std::filesystem::path& p);
// Size of a file in bytes.
Result<uint64_t> fileSize(const std::filesystem::path& p);
// Last modification time of a file or folder (wall time).
Result<TimePoint> modifiedTime(const std::filesystem::path& p);

// Whether the name is a symbolic link, a junction or another redirection (not followed).
bool isLink(const std::filesystem::path& p);

// A regular file found in a folder without following links.
struct OwnFile {
  std::filesystem::path name;  // the file name alone
  TimePoint modified;          // last modification (wall time)
};
// The regular files of a folder, found without following links in it: links, folders and
// anything else in it are left out. A folder that is itself a link or junction (a big folder the
// player moved to another disk) is listed through it.
Result<std::vector<OwnFile>> listOwnFiles(const std::filesystem::path& dir);
// Removes the regular file `name` of `dir` without following it: a name that is a link or no
// regular file is left alone (an error). A missing name is success. As for listOwnFiles, a
// folder that is a link is reached through it.
Error removeOwnFile(const std::filesystem::path& dir, const std::filesystem::path& name);

// Creates a folder and its parents; an existing folder is success.
Error createFolders(const std::filesystem::path& dir);
// Removes a file or an empty folder; a name that does not exist is success.
Error removeFile(const std::filesystem::path& p);
// Renames a file or folder (replacing a file at `to`).
Error renamePath(const std::filesystem::path& from, const std::filesystem::path& to);
// Flushes a folder's entries (a rename or removal in it) to the disk. Best effort: where the
// system flushes renames by itself, or a file system refuses, it does nothing.
void flushFolder(const std::filesystem::path& dir);
// Copies the file src into a new file `tmp` (the first half of a move to another disk): `tmp` is
// created exclusively, never through a link (a leftover of an interrupted copy is removed first),
// written whole, flushed to the disk and closed. Nothing is left behind on failure.
Error copyToNewFile(const std::filesystem::path& src, const std::filesystem::path& tmp);

// Replaces `target` with `data` so that a reader sees the old or the new file whole, never a
// part: writes `tmp` (beside the target, created exclusively: a leftover of an interrupted write
// is removed first) and renames it over the target; a Durable write flushes the file before the
// rename and the folder after it. `perms` applies where the system has permission bits. Nothing
// is left behind on failure.
Error replaceFile(const std::filesystem::path& target, const std::filesystem::path& tmp, std::string_view data,
                  std::filesystem::perms perms, WriteKind kind);
// Reads a whole file; fails when it is larger than maxBytes.
Result<std::string> readWholeFile(const std::filesystem::path& p, uint64_t maxBytes);

// A file opened for streaming writes: created or truncated, or (Append) created or continued at
// its end. Closed by the destructor.
class OutputFile {
 public:
  enum Mode { Truncate, Append };
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  Error open(const std::filesystem::path& p, Mode mode = Truncate);
  bool isOpen() const { return f_ != nullptr; }
  Error write(std::string_view data);
  // Pushes what was written through to the disk (a kill or power cut after this keeps it).
  Error sync();
  // Flushes and closes; reports a failure of the last writes.
  Error close();

 private:
  std::FILE* f_ = nullptr;
  std::filesystem::path path_;
};

// A file opened for reading in steps (a header first, the rest only when it is wanted). Closed
// by the destructor.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  Error open(const std::filesystem::path& p);
  // Appends up to n more bytes to out; 0 at the end of the file.
  Result<size_t> read(std::string& out, size_t n);

 private:
  std::FILE* f_ = nullptr;
  std::filesystem::path path_;
};

// The path made absolute against the current folder (no links resolved).
Result<std::filesystem::path> absolutePath(const std::filesystem::path& p);
// The path with every link of its existing part resolved.
Result<std::filesystem::path> resolvedPath(const std::filesystem::path& p);

// This process's id.
unsigned processId();

}  // namespace tl::platform
