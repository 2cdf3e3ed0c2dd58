/*
 * Opens a file collectively through MPI-IO, then moves bytes at explicit offsets with calls that
 * each rank makes on its own. Opening ends in an agreement, so either all ranks get a file or all
 * throw. Reads and writes loop over pieces that fit MPI's int counts, and MPI error codes become
 * qvx errors, with a full disk or quota kept apart from other failures. In serialized mode the
 * transfers and syncs of all files in the process share one mutex.
 */
#include "tools/qvx-mpi/mpi_file.h"

#include <algorithm>
#include <climits>

#include "tools/qvx-mpi/agreement.h"
#include "tools/qvx/errors.h"

namespace qvx_mpi {
namespace {

using qvx::Error;
using qvx::Exit;

// MPI counts are ints: larger transfers go in pieces of this size.
constexpr unsigned long kMaxPiece = 1ul << 30;

std::string mpi_error_text(int code) {
  char text[MPI_MAX_ERROR_STRING];
  int length = 0;
  MPI_Error_string(code, text, &length);
  return std::string(text, static_cast<std::size_t>(length));
}

// Error codes are specific to the MPI implementation, so the code is reduced to its standard class
// before it is compared.
bool is_no_space(int code) {
  int error_class = 0;
  MPI_Error_class(code, &error_class);
  return error_class == MPI_ERR_NO_SPACE || error_class == MPI_ERR_QUOTA;
}

// Info owns an MPI_Info built from the hints.
class Info {
 public:
  explicit Info(const Hints& hints) {
    // Without hints the handle stays MPI_INFO_NULL, which MPI_File_open accepts.
    if (hints.empty()) return;
    MPI_Info_create(&info_);
    for (const auto& [key, value] : hints) MPI_Info_set(info_, key.c_str(), value.c_str());
  }
  ~Info() {
    if (info_ != MPI_INFO_NULL) MPI_Info_free(&info_);
  }
  // A copy would free the same MPI_Info twice.
  Info(const Info&) = delete;
  Info& operator=(const Info&) = delete;
  MPI_Info get() const { return info_; }

 private:
  MPI_Info info_ = MPI_INFO_NULL;
};

// One mutex serves every file, because MPI's limit on concurrent calls holds for the process and
// not for a single handle.
std::mutex& process_lock() {
  static std::mutex lock;
  return lock;
}

// Lock holds the process's MPI lock when MPI calls must be serialized.
class Lock {
 public:
  // A null mutex makes the lock do nothing, so callers need no branch for the unserialized case.
  explicit Lock(std::mutex* m) : m_(m) {
    if (m_ != nullptr) m_->lock();
  }
  ~Lock() {
    if (m_ != nullptr) m_->unlock();
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  std::mutex* m_;
};

}  // namespace

// Splits at the first equals sign, so a=b=c gives key a and value b=c. An empty key or an empty
// value is refused.
std::pair<std::string, std::string> parse_hint(const std::string& text) {
  const auto equals = text.find('=');
  if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) {
    throw Error(Exit::kUsage, "--mpi-hint takes KEY=VALUE, not " + text);
  }
  return {text.substr(0, equals), text.substr(equals + 1)};
}

// Collective over comm: each rank keeps its own result in an Outcome, and agree then settles it
// for all. A rank that opened the file still throws if another could not.
std::unique_ptr<MpiFile> MpiFile::open(MPI_Comm comm, const std::string& path, int amode, const Hints& hints,
                                       const std::string& display, bool serialized, bool* opened_here) {
  MPI_File handle = MPI_FILE_NULL;
  MPI_Offset size = 0;
  const Outcome opened = attempt([&] {
    const Info info(hints);
    const int code = MPI_File_open(comm, path.c_str(), amode, info.get(), &handle);
    if (code != MPI_SUCCESS) {
      handle = MPI_FILE_NULL;
      const bool reading = (amode & MPI_MODE_RDONLY) != 0;
      throw Error(reading ? Exit::kUnreadableInput : Exit::kFailure,
                  std::string("cannot ") + (reading ? "read " : "write ") + display + ": " + mpi_error_text(code));
    }
    // The checks on return codes rely on errors being returned; a handler that aborts would end
    // the job before they ran.
    MPI_File_set_errhandler(handle, MPI_ERRORS_RETURN);
    if (MPI_File_get_size(handle, &size) != MPI_SUCCESS) throw Error(Exit::kUnreadableInput, "cannot size " + display);
  });
  std::unique_ptr<MpiFile> file(handle == MPI_FILE_NULL ? nullptr : new MpiFile(handle, display, serialized));
  if (file) file->size_ = static_cast<unsigned long>(size);
  // Set before the agreement, so the caller learns whether this rank held a handle even when agree
  // throws.
  if (opened_here != nullptr) *opened_here = file != nullptr;
  try {
    agree(comm, opened);
  } catch (const AgreedFailure&) {
    // Closing is collective and some rank holds no handle: leave it to the
    // end of the process.
    if (file) file->handle_ = MPI_FILE_NULL;
    throw;
  }
  return file;
}

MpiFile::MpiFile(MPI_File handle, std::string display, bool serialized)
    : handle_(handle), display_(std::move(display)), serial_(serialized ? &process_lock() : nullptr) {}

// MPI_File_close is collective, so the ranks must destroy their objects for a file at matching
// points.
MpiFile::~MpiFile() {
  if (handle_ != MPI_FILE_NULL) MPI_File_close(&handle_);
}

// Returns fewer than n bytes when the file ends first, so callers must check the count. A read of
// 2.5 GiB goes as pieces of 1, 1 and 0.5 GiB.
unsigned long MpiFile::read_at(void* buf, unsigned long n, unsigned long offset) const {
  auto* p = static_cast<unsigned char*>(buf);
  unsigned long done = 0;
  while (done < n) {
    const int piece = static_cast<int>(std::min(kMaxPiece, n - done));
    MPI_Status status;
    int code, got = 0;
    {
      // Held for one piece at a time, so a long transfer does not keep other threads out until it
      // is done.
      const Lock lock(serial_);
      code = MPI_File_read_at(handle_, static_cast<MPI_Offset>(offset + done), p + done, piece, MPI_BYTE, &status);
    }
    if (code != MPI_SUCCESS) throw Error(Exit::kUnreadableInput, "cannot read " + display_ + ": " + mpi_error_text(code));
    MPI_Get_count(&status, MPI_BYTE, &got);
    if (got <= 0) break;
    done += static_cast<unsigned long>(got);
  }
  return done;
}

// Stores all n bytes or throws; after a throw, earlier pieces may already be in the file.
void MpiFile::write_at(const void* buf, unsigned long n, unsigned long offset) {
  const auto* p = static_cast<const unsigned char*>(buf);
  unsigned long done = 0;
  while (done < n) {
    const int piece = static_cast<int>(std::min(kMaxPiece, n - done));
    MPI_Status status;
    int code, put = 0;
    {
      const Lock lock(serial_);
      code = MPI_File_write_at(handle_, static_cast<MPI_Offset>(offset + done), const_cast<unsigned char*>(p + done),
                               piece, MPI_BYTE, &status);
    }
    // On an error put stays 0, so a no-space code passes the next check and ends as kDiskFull.
    if (code == MPI_SUCCESS) MPI_Get_count(&status, MPI_BYTE, &put);
    if (code != MPI_SUCCESS && !is_no_space(code)) {
      throw Error(Exit::kFailure, "cannot write " + display_ + ": " + mpi_error_text(code));
    }
    // A write that stores nothing without an error has run out of room.
    if (put <= 0) throw Error(Exit::kDiskFull, "no space left on the device for " + display_);
    // A short write is no failure in itself: the loop goes on from the first byte not stored.
    done += static_cast<unsigned long>(put);
  }
}

// MPI_File_sync is collective, so every rank that opened the file has to call this. Lack of space
// may show only here, when buffered data reaches the device, hence the same split of exit codes as
// in write_at.
void MpiFile::sync() {
  int code;
  {
    const Lock lock(serial_);
    code = MPI_File_sync(handle_);
  }
  if (code == MPI_SUCCESS) return;
  if (is_no_space(code)) throw Error(Exit::kDiskFull, "no space left on the device for " + display_);
  throw Error(Exit::kFailure, "cannot sync " + display_ + ": " + mpi_error_text(code));
}

}  // namespace qvx_mpi
