// The output of a job: a temporary file beside OUT that every rank writes
// through MPI-IO. commit() makes it OUT atomically: every rank syncs, the file
// is closed, and after a barrier rank 0 renames it into place and syncs the
// directory. Destroyed uncommitted, it is removed and OUT stays as it was.
#ifndef QUORVANTIX_TOOLS_QVX_MPI_MPI_OUTPUT_H_
#define QUORVANTIX_TOOLS_QVX_MPI_MPI_OUTPUT_H_

#include <memory>
#include <string>

#include "tools/qvx-mpi/job.h"
#include "tools/qvx-mpi/mpi_file.h"
#include "tools/qvx-mpi/placement.h"

namespace qvx_mpi {

class MpiOutput : public qvx::Output {
 public:
  // Collective and agreed. Rank 0 refuses an existing |path| (unless
  // |force|) and the input itself, and makes the temporary file; then every
  // rank opens it. OUT gets |mode| (less the umask) when committed.
  MpiOutput(const Job& job, const std::string& path, const std::string& input, bool force, unsigned mode);
  // Collective: closes the file; rank 0 removes it unless committed.
  ~MpiOutput() override;
  MpiOutput(const MpiOutput&) = delete;
  MpiOutput& operator=(const MpiOutput&) = delete;

  // write_at writes this rank's bytes. Throws qvx::Error.
  void write_at(const void* buf, unsigned long n, unsigned long offset) override { file_->write_at(buf, n, offset); }
  // sync and commit are collective and agreed.
  void sync() override;
  void commit() override;

 private:
  const Job& job_;
  unsigned mode_;
  std::unique_ptr<Placement> placement_;  // rank 0 only
  std::unique_ptr<MpiFile> file_;
};

}  // namespace qvx_mpi

#endif  // QUORVANTIX_TOOLS_QVX_MPI_MPI_OUTPUT_H_
