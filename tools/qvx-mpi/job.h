// One qvx-mpi job as this rank takes part in it, and the commands.
#ifndef QUORVANTIX_TOOLS_QVX_MPI_JOB_H_
#define QUORVANTIX_TOOLS_QVX_MPI_JOB_H_

#include <mpi.h>

#include <string>

#include "tools/qvx-mpi/mpi_file.h"
#include "tools/qvx/commands.h"

namespace qvx_mpi {

struct Job {
  MPI_Comm comm = MPI_COMM_WORLD;
  int rank = 0;
  int ranks = 1;
  bool serialized = false;    // only one thread of a rank may call MPI at a time
  bool kms_per_rank = false;  // every rank unwraps the key itself
  Hints hints;                // for every MPI_File_open
  // Rank 0 speaks for the job: the KMS, the file checks, the rename, the summary.
  bool leader() const { return rank == 0; }
};

// The commands, collective over job.comm; common.workers is the number of
// threads of each rank. On failure every rank throws AgreedFailure with the
// same exit code, after the failing rank said why, and OUT is left as it was.
void encrypt(const Job& job, const qvx::Common& common, const qvx::EncryptOptions& options, const std::string& in,
             const std::string& out);
void decrypt(const Job& job, const qvx::Common& common, const std::string& in, const std::string& out);
void verify(const Job& job, const qvx::Common& common, const std::string& file);

}  // namespace qvx_mpi

#endif  // QUORVANTIX_TOOLS_QVX_MPI_JOB_H_
