// The file operations of platform/files.h on POSIX descriptors, and the observer seam that the
// power-cut test records them through. Any thread enters; the only shared state is the
// observer pointer, set while no file operation runs.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/testing.h"

namespace platform {
namespace {

using testing::FileCall;
using Op = FileCall::Op;

std::atomic<testing::FileCallObserver*> observer{nullptr};

// Runs `operation` (returning 0 or an error code) between the observer's two looks at it.
template <class Operation>
int observed(FileCall& call, Operation operation) {
  testing::FileCallObserver* o = observer.load(std::memory_order_acquire);
  if (o != nullptr) {
    if (const int refused = o->before(call); refused != 0) return refused;
  }
  const int error = operation();
  if (o != nullptr) o->after(call, error);
  return error;
}

int retryInterrupted(int (*call)(int), int fd) {
  int rc;
  do rc = call(fd);
  while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace

FileKind fileKind(const char* path, int* error) {
  struct stat st;
  *error = 0;
  if (::lstat(path, &st) != 0) {
    if (errno != ENOENT) *error = errno;
    return FileKind::kAbsent;
  }
  if (S_ISREG(st.st_mode)) return FileKind::kRegular;
  return S_ISDIR(st.st_mode) ? FileKind::kDirectory : FileKind::kOther;
}

std::FILE* openRegularForReading(const char* path, int* error) {
  FileCall call{Op::kOpenForReading};
  call.path = path;
  std::FILE* stream = nullptr;
  *error = observed(call, [&] {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    int cause = 0;
    if (::fstat(fd, &st) != 0) cause = errno;
    else if (S_ISDIR(st.st_mode)) cause = EISDIR;
    else if (!S_ISREG(st.st_mode)) cause = EINVAL;
    if (cause != 0) {
      ::close(fd);
      return cause;
    }
    // Regular files never block; plain reads from here on.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    stream = ::fdopen(fd, "rb");
    if (stream == nullptr) {
      const int cause = errno;
      ::close(fd);
      return cause;
    }
    call.file = fd;
    return 0;
  });
  return stream;
}

FileNumber createForWriting(const char* path, bool exclusive, int* error) {
  FileCall call{Op::kCreate};
  call.path = path;
  call.exclusive = exclusive;
  FileNumber file = kNoFile;
  *error = observed(call, [&] {
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                      (exclusive ? O_EXCL : O_TRUNC);
    int fd;
    do fd = ::open(path, flags, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    struct stat st;
    // A FIFO with a reader, or a device, opens: it is never written through.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return EINVAL;
    }
    call.file = fd;
    file = fd;
    return 0;
  });
  return file;
}

int writeAll(FileNumber file, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    FileCall call{Op::kWrite};
    call.file = file;
    call.data = bytes;
    call.size = size;
    ssize_t written = 0;
    const int error = observed(call, [&] {
      do written = ::write(file, bytes, size);
      while (written < 0 && errno == EINTR);
      if (written < 0) return errno;
      if (written == 0) return EIO;
      call.size = static_cast<std::size_t>(written);  // what reached the file
      return 0;
    });
    if (error != 0) return error;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

int syncData(FileNumber file) {
  FileCall call{Op::kSyncData};
  call.file = file;
  return observed(call, [&] { return retryInterrupted(::fdatasync, file); });
}

int syncStream(std::FILE* stream) {
  if (std::fflush(stream) != 0) return errno;
  return syncData(::fileno(stream));
}

int closeFile(FileNumber file) {
  FileCall call{Op::kClose};
  call.file = file;
  // No retry on EINTR: the descriptor is released either way on Linux.
  return observed(call, [&] { return ::close(file) == 0 ? 0 : errno; });
}

int renameFile(const char* from, const char* to) {
  FileCall call{Op::kRename};
  call.path = from;
  call.to = to;
  return observed(call, [&] { return ::rename(from, to) == 0 ? 0 : errno; });
}

int removeFile(const char* path) {
  FileCall call{Op::kRemove};
  call.path = path;
  return observed(call, [&] { return ::unlink(path) == 0 ? 0 : errno; });
}

int syncDirectory(const char* path) {
  FileCall call{Op::kSyncDirectory};
  call.path = path;
  return observed(call, [&] {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int error = retryInterrupted(::fsync, fd);
    ::close(fd);
    return error;
  });
}

bool inMemoryFileSystem(const char* path) {
  struct statfs fs;
  if (::statfs(path, &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

const char* errorText(int error, char* buffer, std::size_t size) {
  if (size == 0) return buffer;
  // The GNU strerror_r returns its text, which may or may not be in the buffer.
  const char* text = ::strerror_r(error, buffer, size);
  if (text != buffer) {
    std::strncpy(buffer, text, size - 1);
    buffer[size - 1] = '\0';
  }
  return buffer;
}

namespace testing {
void setFileCallObserver(FileCallObserver* o) { observer.store(o, std::memory_order_release); }
}  // namespace testing

}  // namespace platform
