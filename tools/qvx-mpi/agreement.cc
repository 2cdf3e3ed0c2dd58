#include "tools/qvx-mpi/agreement.h"

#include <iostream>

namespace qvx_mpi {

Outcome attempt(const std::function<void()>& step) {
  try {
    step();
    return {};
  } catch (const qvx::Error& e) {
    return {e.exit(), e.what()};
  } catch (const AgreedFailure&) {
    throw;  // already agreed: not this step's own failure
  } catch (const std::exception& e) {
    return {qvx::Exit::kFailure, e.what()};
  }
}

void agree(MPI_Comm comm, const Outcome& mine) {
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  // MPI_MAXLOC keeps the largest code and, among equal codes, the lowest rank.
  struct {
    int code;
    int rank;
  } local{static_cast<int>(mine.exit), rank}, worst{0, 0};
  MPI_Allreduce(&local, &worst, 1, MPI_2INT, MPI_MAXLOC, comm);
  if (worst.code == 0) return;
  if (worst.rank == rank) {
    std::cerr << "qvx-mpi: rank " << rank << ": " << mine.message << std::endl;
  }
  throw AgreedFailure(static_cast<qvx::Exit>(worst.code));
}

}  // namespace qvx_mpi
