// How the ranks of a job agree on failure. A step runs on every rank; what it
// came to on each rank (an exit code and a one-line message) is all-reduced,
// the worst exit code wins, and the lowest rank that had it prints its
// message once, naming itself. Then every rank goes on, or every rank stops
// with the same code: no rank is left waiting in a collective call that the
// others will never make.
#ifndef QUORVANTIX_TOOLS_QVX_MPI_AGREEMENT_H_
#define QUORVANTIX_TOOLS_QVX_MPI_AGREEMENT_H_

#include <mpi.h>

#include <exception>
#include <functional>
#include <string>

#include "tools/qvx/errors.h"

namespace qvx_mpi {

// Outcome is what a step came to on one rank.
struct Outcome {
  qvx::Exit exit = qvx::Exit::kOk;
  std::string message;
  bool ok() const { return exit == qvx::Exit::kOk; }
};

// attempt runs |step| and catches whatever it throws: a qvx::Error keeps its
// exit code, any other exception is an Exit::kFailure.
Outcome attempt(const std::function<void()>& step);

// AgreedFailure is thrown by agree() on every rank at the same point, so that
// all ranks unwind through the same collective clean-ups.
class AgreedFailure : public std::exception {
 public:
  explicit AgreedFailure(qvx::Exit exit) : exit_(exit) {}
  qvx::Exit exit() const { return exit_; }
  const char* what() const noexcept override { return "a rank of the job failed"; }

 private:
  qvx::Exit exit_;
};

// agree is collective over |comm|: it returns when every rank's outcome was
// ok, and throws AgreedFailure with the worst exit code otherwise, after the
// lowest rank with that code printed "qvx-mpi: rank R: MESSAGE" on stderr.
void agree(MPI_Comm comm, const Outcome& mine);

// agreed runs |step| on every rank and agrees on the outcome.
inline void agreed(MPI_Comm comm, const std::function<void()>& step) { agree(comm, attempt(step)); }

}  // namespace qvx_mpi

#endif  // QUORVANTIX_TOOLS_QVX_MPI_AGREEMENT_H_
