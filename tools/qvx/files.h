// What the commands read and write. They see only Input and Output, so a
// pipe or a parallel file can stand in for the files here.
//
// OutputFile writes to a temporary file beside the target, which is fsynced
// and renamed into place only when everything succeeded; on any failure, and
// on SIGINT, SIGTERM, SIGHUP and SIGPIPE, it is removed and the target is
// left as it was.
#ifndef QUORVANTIX_TOOLS_QVX_FILES_H_
#define QUORVANTIX_TOOLS_QVX_FILES_H_

#include <string>

#include "tools/qvx/signals.h"

namespace qvx {

class Input {
 public:
  virtual ~Input() = default;
  // name is how messages call the input.
  virtual const std::string& name() const = 0;
  virtual unsigned long size() const = 0;
  // read_at reads exactly |n| bytes at |offset| (fewer only at the end,
  // returning the count). Any thread may call it. Throws kUnreadableInput.
  virtual unsigned long read_at(void* buf, unsigned long n, unsigned long offset) const = 0;
};

class Output {
 public:
  virtual ~Output() = default;
  // write_at writes all |n| bytes at |offset|; any thread may call it.
  // Throws kDiskFull or kFailure.
  virtual void write_at(const void* buf, unsigned long n, unsigned long offset) = 0;
  // sync makes what was written durable.
  virtual void sync() = 0;
  // commit syncs and makes the output appear whole under its name. Without
  // it, nothing appears.
  virtual void commit() = 0;
};

class InputFile : public Input {
 public:
  explicit InputFile(const std::string& path);  // a regular file; throws kUnreadableInput
  ~InputFile() override;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::string& name() const override { return path_; }
  unsigned long size() const override { return size_; }
  unsigned long read_at(void* buf, unsigned long n, unsigned long offset) const override;
  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
  unsigned long size_ = 0;
};

class OutputFile : public Output {
 public:
  // |path| must be absent or a regular file (a symlink to one writes that
  // file); an existing file is replaced only with |force|, and never when it
  // is |input| itself. A new file gets |mode| less the umask, a replaced one
  // keeps its mode; until commit only the owner can read it. Throws
  // kOutputRefused.
  OutputFile(const std::string& path, const InputFile& input, bool force, unsigned mode)
      : OutputFile(path, input.fd(), force, mode) {}
  // The same, for an input known by its descriptor (standard input).
  OutputFile(const std::string& path, int input_fd, bool force, unsigned mode);
  // Removes the temporary file unless commit() ran.
  ~OutputFile() override;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write_at(const void* buf, unsigned long n, unsigned long offset) override;
  void sync() override;
  // commit sets the mode, syncs, renames the file into place and syncs the
  // directory.
  void commit() override;

 private:
  std::string path_;    // as given, for messages
  std::string target_;  // the file that is replaced: |path_| with symlinks resolved
  std::string temp_path_;
  RemoveOnSignal remove_on_signal_;
  int fd_ = -1;
  unsigned mode_;
  bool keep_mode_ = false;  // |mode_| is an existing file's, not to be masked
  bool committed_ = false;
};

}  // namespace qvx

#endif  // QUORVANTIX_TOOLS_QVX_FILES_H_
