#include "tools/qvx-mpi/mpi_output.h"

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
  file_ = MpiFile::open(job.comm, temp, MPI_MODE_WRONLY, job.hints, path, job.serialized);
}

MpiOutput::~MpiOutput() = default;

void MpiOutput::commit() {
  agreed(job_.comm, [&] { file_->sync(); });
  file_.reset();
  MPI_Barrier(job_.comm);
  agreed(job_.comm, [&] {
    if (job_.leader()) placement_->place(mode_);
  });
}

}  // namespace qvx_mpi
