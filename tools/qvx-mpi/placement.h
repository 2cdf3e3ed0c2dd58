// Placement is rank 0's share of making OUT atomically: the checks on OUT,
// the temporary file beside it, and the rename that puts it in place.
#ifndef QUORVANTIX_TOOLS_QVX_MPI_PLACEMENT_H_
#define QUORVANTIX_TOOLS_QVX_MPI_PLACEMENT_H_

#include <string>

namespace qvx_mpi {

class Placement {
 public:
  // Refuses an existing |path| unless |force|, and always |input| itself;
  // then picks a free name beside |path| for the temporary file, which MPI-IO
  // creates (so that hints such as striping apply to it). Throws qvx::Error
  // (kOutputRefused, kDiskFull, kFailure).
  Placement(const std::string& path, const std::string& input, bool force);
  // Removes the temporary file, once created, unless place() ran.
  ~Placement();
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;

  const std::string& temp_path() const { return temp_path_; }
  // created says that the temporary file now exists and is ours to remove.
  void created() { created_ = true; }
  // place gives the file |mode| (less the umask), renames it to the path and
  // syncs the directory. Throws qvx::Error.
  void place(unsigned mode);

 private:
  std::string path_, temp_path_;
  bool created_ = false;
  bool placed_ = false;
};

}  // namespace qvx_mpi

#endif  // QUORVANTIX_TOOLS_QVX_MPI_PLACEMENT_H_
