/*
 * Opens a regular file for reads at given offsets, and builds an output in a hidden temporary file
 * that takes the target's name only at commit. The OutputFile constructor makes its refusals first
 * and creates the temporary file last; write_at then fills it, and commit sets the mode, syncs and
 * renames. Destroying the object without a commit unlinks the temporary file. Errors in reading
 * and writing leave as qvx::Error, with a full disk or quota kept apart from other write errors.
 */
#include "tools/qvx/files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/qvx/errors.h"

namespace qvx {
namespace {

// "a.bin" gives ".", "/a.bin" gives "/" and "out/a.bin" gives "out"; without the case for slash 0
// the root would come out as an empty string.
std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

[[noreturn]] void write_failed(const std::string& path, int error) {
  if (error == ENOSPC || error == EDQUOT) {
    throw Error(Exit::kDiskFull, "no space left on the device for " + path);
  }
  throw Error(Exit::kFailure, "cannot write " + path + ": " + std::strerror(error));
}

// resolved is |path| with every symlink followed, for an existing file.
std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) {
    throw Error(Exit::kOutputRefused, "cannot follow " + path + ": " + std::strerror(errno));
  }
  return buffer;
}

}  // namespace

InputFile::InputFile(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  std::string refusal;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    refusal = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    refusal = "not a regular file";
  }
  if (!refusal.empty()) {
    // A constructor that throws runs no destructor: the descriptor is
    // closed here or never.
    if (fd_ >= 0) ::close(fd_);
    throw Error(Exit::kUnreadableInput, "cannot read " + path + ": " + refusal);
  }
  // Taken once, at opening: size() does not follow a file that grows or shrinks later.
  size_ = static_cast<unsigned long>(st.st_size);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

unsigned long InputFile::read_at(void* buf, unsigned long n, unsigned long offset) const {
  auto* p = static_cast<unsigned char*>(buf);
  unsigned long done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd_, p + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw Error(Exit::kUnreadableInput, "cannot read " + path_ + ": " + std::strerror(errno));
    // Zero bytes is the end of the file, so a read across the end returns a short count and does
    // not throw.
    if (got == 0) break;
    done += static_cast<unsigned long>(got);
  }
  return done;
}

OutputFile::OutputFile(const std::string& path, int input_fd, bool force, unsigned mode)
    : path_(path), target_(path), mode_(mode) {
  struct stat link_st {};
  if (::lstat(path.c_str(), &link_st) == 0) {
    // A device, a directory, a pipe or a socket is never replaced by a
    // regular file, with or without --force.
    struct stat st {}, in_st {};
    if (::stat(path.c_str(), &st) != 0) {
      throw Error(Exit::kOutputRefused, path + " is not a regular file (a symlink to nothing)");
    }
    if (!S_ISREG(st.st_mode)) throw Error(Exit::kOutputRefused, path + " is not a regular file");
    if (S_ISLNK(link_st.st_mode)) target_ = resolved(path);
    // Device and inode together identify a file, so a hard link to the input is caught as well as
    // a symlink. The test stands before the one for |force|, which therefore cannot lift it.
    if (::fstat(input_fd, &in_st) == 0 && st.st_dev == in_st.st_dev && st.st_ino == in_st.st_ino) {
      throw Error(Exit::kOutputRefused, path + " is the input file itself");
    }
    if (!force) throw Error(Exit::kOutputRefused, path + " exists (use --force to replace it)");
    mode_ = st.st_mode & 07777;
    keep_mode_ = true;
  }
  // In the target's own directory, so that the rename stays within one filesystem. "out/a.bin"
  // gives "out/.a.bin.qvx-XXXXXX"; without a slash, npos + 1 wraps to 0 and substr takes the whole
  // name.
  temp_path_ = directory_of(target_) + "/." + target_.substr(target_.rfind('/') + 1) + ".qvx-XXXXXX";
  fd_ = remove_on_signal_.create(temp_path_);
  if (fd_ < 0) {
    const int error = errno;
    temp_path_.clear();
    write_failed(path, error);
  }
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_path_.empty()) ::unlink(temp_path_.c_str());
  remove_on_signal_.release();
}

void OutputFile::write_at(const void* buf, unsigned long n, unsigned long offset) {
  const auto* p = static_cast<const unsigned char*>(buf);
  unsigned long done = 0;
  while (done < n) {
    const ssize_t put = ::pwrite(fd_, p + done, n - done, static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    // A write that puts 0 bytes sets no errno and would be retried forever, so it counts as a full
    // disk.
    if (put <= 0) write_failed(path_, put < 0 ? errno : ENOSPC);
    done += static_cast<unsigned long>(put);
  }
}

void OutputFile::sync() {
  if (::fsync(fd_) != 0) write_failed(path_, errno);
}

void OutputFile::commit() {
  mode_t file_mode = static_cast<mode_t>(mode_);
  if (!keep_mode_) {
    // The umask can only be read by setting it, so it is put back at once. Mode 0644 under mask
    // 077 becomes 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    file_mode &= ~mask;
  }
  if (::fchmod(fd_, file_mode) != 0) write_failed(path_, errno);
  // The data has to be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  sync();
  if (::rename(temp_path_.c_str(), target_.c_str()) != 0) write_failed(path_, errno);
  committed_ = true;
  remove_on_signal_.release();
  // Syncing the directory makes the rename itself durable. A failure is ignored here, because the
  // new file is already in place.
  const int dir = ::open(directory_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace qvx
