// The few file operations the retained values need: opening a file for reading only when it
// is a regular file (never blocking on a FIFO), writing a file whole, syncing its data and its
// directory, renaming and removing, and telling whether a directory lives in memory only.
// Threads: any; each call blocks only on the file system. No system header here: the runtime
// sees a file as an opaque number.
#pragma once

#include <cstddef>
#include <cstdio>

namespace platform {

// An open file for writing; kNoFile when none.
using FileNumber = int;
constexpr FileNumber kNoFile = -1;

// What a name in a directory stands for, without following a final symbolic link.
enum class FileKind { kAbsent, kRegular, kDirectory, kOther };
// kAbsent also when the name cannot be looked up at all (then *error tells why, else 0).
FileKind fileKind(const char* path, int* error);

// Opens `path` for reading as a buffered stream ("rb"), only if it is a regular file (a
// symbolic link to one counts). The open never waits for a writer, so a FIFO, a directory or a
// link loop at `path` gives null at once. Null on failure, with the cause in *error.
std::FILE* openRegularForReading(const char* path, int* error);

// Creates `path` for writing (mode 0666 less the umask), emptied if it exists. Never follows a
// final symbolic link and never waits on a FIFO; anything there that is not a regular file is
// refused (*error EINVAL for a FIFO or device that opened). `exclusive`: fail with EEXIST if
// anything is there. kNoFile on failure, with the cause in *error.
FileNumber createForWriting(const char* path, bool exclusive, int* error);
// Writes all `size` bytes at the file's position. 0, or the cause of the failure.
int writeAll(FileNumber file, const void* data, std::size_t size);
// Makes the file's data (and the size it needs) durable: fdatasync. 0 or the cause.
int syncData(FileNumber file);
// The same for the file underneath an open stream (any mode), after flushing the stream.
int syncStream(std::FILE* stream);
// 0 or the cause (the file is closed either way).
int closeFile(FileNumber file);

// rename(2): replaces `to` atomically if it exists. 0 or the cause.
int renameFile(const char* from, const char* to);
// Removes a name that is not a directory. 0 or the cause (ENOENT when there was none).
int removeFile(const char* path);
// Makes the directory's entries durable (created, renamed and removed names): fsync of the
// directory. 0 or the cause.
int syncDirectory(const char* path);

// True when `path` is a directory of a file system held in memory only (tmpfs, ramfs), whose
// contents cannot survive a power cut anyway.
bool inMemoryFileSystem(const char* path);

// The system's text for an error code, copied into `buffer` (always terminated); returns it.
const char* errorText(int error, char* buffer, std::size_t size);

}  // namespace platform
