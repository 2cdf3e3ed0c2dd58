// The header work that rank 0 does for the job, and the explanation of a
// chunk that failed, in qvx's exit codes.
#ifndef QUORVANTIX_TOOLS_QVX_MPI_HEADER_STEPS_H_
#define QUORVANTIX_TOOLS_QVX_MPI_HEADER_STEPS_H_

#include <string>
#include <vector>

#include "quorvantix/ctr.h"
#include "quorvantix/ctr_mac.h"
#include "tools/qvx-mpi/mpi_file.h"
#include "tools/qvx/commands.h"
#include "tools/qvx/kms.h"

namespace qvx_mpi {

// The header constructors, with a KMS failure explained. Throw qvx::Error.
CtrMacHeader new_chunked_header(const qvx::Kms& kms, const qvx::EncryptOptions& options, unsigned long header_size,
                                unsigned long plain_size);
CtrHeader new_ctr_header(const qvx::Kms& kms, const qvx::EncryptOptions& options, unsigned long header_size);
CtrMacHeader read_chunked_header(const qvx::Kms& kms, const std::vector<char>& region, unsigned long file_size,
                                 const std::string& path);
CtrHeader read_ctr_header(const qvx::Kms& kms, const std::vector<char>& region, const std::string& path);

// chunk_failure throws the qvx::Error that explains why chunk |id|, stored
// at [begin, end) of |file|, failed its tag.
[[noreturn]] void chunk_failure(const CtrMacHeader& header, const MpiFile& file, unsigned long id,
                                unsigned long begin, unsigned long end);

}  // namespace qvx_mpi

#endif  // QUORVANTIX_TOOLS_QVX_MPI_HEADER_STEPS_H_
