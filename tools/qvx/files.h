// The files qvx reads and writes. Output goes to a temporary file beside the
// target, which is fsynced and renamed into place only when everything
// succeeded; on any failure it is removed and the target is left as it was.
#ifndef QUORVANTIX_TOOLS_QVX_FILES_H_
#define QUORVANTIX_TOOLS_QVX_FILES_H_

#include <string>

namespace qvx {

class InputFile {
 public:
  explicit InputFile(const std::string& path);  // throws kUnreadableInput
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  unsigned long size() const { return size_; }
  const std::string& path() const { return path_; }
  // read_at reads exactly |n| bytes at |offset| (fewer only at the end of the
  // file, returning the count). Throws kUnreadableInput.
  unsigned long read_at(void* buf, unsigned long n, unsigned long offset) const;
  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
  unsigned long size_ = 0;
};

class OutputFile {
 public:
  // Refuses an existing |path| unless |force|, and always the input itself.
  // The file gets |mode| (less the umask) when it is committed; until then
  // only its owner can read it.
  OutputFile(const std::string& path, const InputFile& input, bool force, unsigned mode);
  // Removes the temporary file unless commit() ran.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // write_at writes all |n| bytes at |offset|. Throws kDiskFull or kFailure.
  void write_at(const void* buf, unsigned long n, unsigned long offset);
  // commit fsyncs the file, renames it into place and fsyncs the directory.
  void commit();

 private:
  std::string path_, temp_path_;
  int fd_ = -1;
  unsigned mode_;
  bool committed_ = false;
};

}  // namespace qvx

#endif  // QUORVANTIX_TOOLS_QVX_FILES_H_
