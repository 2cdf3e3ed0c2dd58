// Files through MPI-IO, so that a parallel file system's own driver and its
// hints serve the job. Every rank of the communicator opens the file in one
// collective MPI_File_open, then reads and writes its own ranges with
// MPI_File_read_at and MPI_File_write_at.
#ifndef QUORVANTIX_TOOLS_QVX_MPI_MPI_FILE_H_
#define QUORVANTIX_TOOLS_QVX_MPI_MPI_FILE_H_

#include <mpi.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tools/qvx/files.h"

namespace qvx_mpi {

// Hints are the --mpi-hint KEY=VALUE pairs, given to MPI_File_open as they
// are: striping_unit, striping_factor, cb_nodes, romio_ds_write, ...
using Hints = std::vector<std::pair<std::string, std::string>>;

// parse_hint reads "KEY=VALUE". Throws qvx::Error (kUsage).
std::pair<std::string, std::string> parse_hint(const std::string& text);

class MpiFile : public qvx::Input {
 public:
  // open is collective over |comm|. Every rank opens |path| with |amode|
  // (MPI_MODE_RDONLY or MPI_MODE_WRONLY) and the ranks agree on the result:
  // either every rank holds the file, or every rank throws AgreedFailure.
  // |display| names the file in messages. With |serialized|, one thread of
  // the process at a time calls MPI, through whichever file. |opened_here|, when given, tells
  // whether this rank's own open succeeded, even when the agreement failed.
  static std::unique_ptr<MpiFile> open(MPI_Comm comm, const std::string& path, int amode, const Hints& hints,
                                       const std::string& display, bool serialized, bool* opened_here = nullptr);
  // Closes the file: collective, like every way out of a job.
  ~MpiFile() override;
  MpiFile(const MpiFile&) = delete;
  MpiFile& operator=(const MpiFile&) = delete;

  unsigned long size() const override { return size_; }
  const std::string& name() const override { return display_; }
  // read_at reads |n| bytes at |offset|, fewer only at the end of the file,
  // and returns the count. Throws qvx::Error (kUnreadableInput).
  unsigned long read_at(void* buf, unsigned long n, unsigned long offset) const override;
  // write_at writes all |n| bytes at |offset|. Throws qvx::Error (kDiskFull
  // or kFailure).
  void write_at(const void* buf, unsigned long n, unsigned long offset);
  // sync is collective: MPI_File_sync, whose result the caller must agree on.
  // Throws qvx::Error (kDiskFull or kFailure).
  void sync();

 private:
  MpiFile(MPI_File handle, std::string display, bool serialized);

  MPI_File handle_;
  std::string display_;
  unsigned long size_ = 0;
  std::mutex* serial_;  // the process's one MPI lock, or null when every thread may call MPI
};

}  // namespace qvx_mpi

#endif  // QUORVANTIX_TOOLS_QVX_MPI_MPI_FILE_H_
