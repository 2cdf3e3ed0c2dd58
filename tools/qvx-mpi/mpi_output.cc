#include "tools/qvx-mpi/mpi_output.h"

#include <sys/stat.h>

#include "tools/qvx-mpi/agreement.h"
#include "tools/qvx-mpi/shared_key.h"

namespace qvx_mpi {

MpiOutput::MpiOutput(const Job& job, const std::string& path, const std::string& input, bool force, unsigned mode)
    : job_(job), mode_(mode) {
  std::string temp;
  agreed(job.comm, [&] {
    if (!job.leader()) return;
    placement_ = std::make_unique<Placement>(path, input, force);
    temp = placement_->temp_path();
  });
  broadcast(job.comm, 0, temp);
  // Until it is committed, only its owner may read the file, whatever the
  // umask: MPI-IO creates it with the process's umask.
  const mode_t umask = ::umask(077);
  bool opened = false;
  try {
    file_ = MpiFile::open(job.comm, temp, MPI_MODE_WRONLY | MPI_MODE_CREATE | MPI_MODE_EXCL, job.hints, path,
                          job.serialized, &opened);
  } catch (...) {
    ::umask(umask);
    if (placement_ && opened) placement_->created();  // made here, then refused elsewhere
    throw;
  }
  ::umask(umask);
  if (placement_) placement_->created();
}

MpiOutput::~MpiOutput() = default;

void MpiOutput::sync() {
  agreed(job_.comm, [&] { file_->sync(); });
}

void MpiOutput::commit() {
  sync();
  file_.reset();
  MPI_Barrier(job_.comm);
  agreed(job_.comm, [&] {
    if (job_.leader()) placement_->place(mode_);
  });
}

}  // namespace qvx_mpi
