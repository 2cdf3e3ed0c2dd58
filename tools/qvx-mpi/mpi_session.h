// The MPI side of one qvx-mpi process: MPI is initialised for the life of an
// MpiSession, with the thread level that lets every worker thread of a rank
// do its own MPI-IO.
#ifndef QUORVANTIX_TOOLS_QVX_MPI_MPI_SESSION_H_
#define QUORVANTIX_TOOLS_QVX_MPI_MPI_SESSION_H_

#include <mpi.h>

namespace qvx_mpi {

class MpiSession {
 public:
  MpiSession(int* argc, char*** argv);
  // Finalizes MPI: every rank must get here, after the last collective call.
  ~MpiSession();
  MpiSession(const MpiSession&) = delete;
  MpiSession& operator=(const MpiSession&) = delete;

  MPI_Comm comm() const { return MPI_COMM_WORLD; }
  int rank() const { return rank_; }
  int size() const { return size_; }
  // threads_may_call_mpi is false when the library gave less than
  // MPI_THREAD_MULTIPLE: then only one thread at a time may call MPI.
  bool threads_may_call_mpi() const { return thread_level_ >= MPI_THREAD_MULTIPLE; }

 private:
  int rank_ = 0;
  int size_ = 1;
  int thread_level_ = MPI_THREAD_SINGLE;
};

}  // namespace qvx_mpi

#endif  // QUORVANTIX_TOOLS_QVX_MPI_MPI_SESSION_H_
