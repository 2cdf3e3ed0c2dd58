/*
 * Reserves a name beside the output path and later turns the finished file of that name into the
 * output. The constructor leaves no file behind: the caller creates one at temp_path(), reports it
 * with created(), then calls place() or lets the destructor unlink it.
 */
#include "tools/qvx-mpi/placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/qvx/errors.h"

namespace qvx_mpi {
namespace {

using qvx::Error;
using qvx::Exit;

// "out" gives ".", "/out" gives "/" and "a/b/out" gives "a/b".
std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

[[noreturn]] void failed(const std::string& path, int error) {
  if (error == ENOSPC || error == EDQUOT) throw Error(Exit::kDiskFull, "no space left on the device for " + path);
  throw Error(Exit::kFailure, "cannot write " + path + ": " + std::strerror(error));
}

}  // namespace

Placement::Placement(const std::string& path, const std::string& input, bool force) : path_(path) {
  struct stat out_st {}, in_st {};
  if (::stat(path.c_str(), &out_st) == 0) {
    // Device and inode also catch a link to the input, even with |force|.
    if (::stat(input.c_str(), &in_st) == 0 && out_st.st_dev == in_st.st_dev && out_st.st_ino == in_st.st_ino) {
      throw Error(Exit::kOutputRefused, path + " is the input file itself");
    }
    if (!force) throw Error(Exit::kOutputRefused, path + " exists (use --force to replace it)");
  }
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
  std::string temp = directory_of(path) + "/." + path.substr(path.rfind('/') + 1) + ".qvx-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) failed(path, errno);
  // Only the name is kept: MPI-IO creates the file again, exclusively.
  ::close(fd);
  ::unlink(temp.c_str());
  temp_path_ = temp;
}

Placement::~Placement() {
  if (created_ && !placed_) ::unlink(temp_path_.c_str());
}

void Placement::place(unsigned mode) {
  // The umask can only be read by setting it. Mode 0644 under umask 027 gives 0640.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::chmod(temp_path_.c_str(), static_cast<mode_t>(mode) & ~mask) != 0) failed(path_, errno);
  if (::rename(temp_path_.c_str(), path_.c_str()) != 0) failed(path_, errno);
  placed_ = true;
  const int dir = ::open(directory_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace qvx_mpi
