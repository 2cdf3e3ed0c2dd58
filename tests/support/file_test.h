// Known-answer vectors kept in text files of key/value records:
//
//   # comment
//   Key = value
//   Other = 00ff...
//
// Records are separated by blank lines. Every key of a record must be read by
// the test: a misspelt or unused key fails the record, so a typo cannot
// quietly skip a check.
#ifndef QUORVANTIX_TESTS_SUPPORT_FILE_TEST_H_
#define QUORVANTIX_TESTS_SUPPORT_FILE_TEST_H_

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quorvantix::testing {

class FileTestRecord {
 public:
  FileTestRecord(std::string file, int line) : file_(std::move(file)), line_(line) {}

  // The value of |key|; a missing key fails the test.
  const std::string& text(const std::string& key);
  // The value of |key| read as hexadecimal bytes.
  std::vector<unsigned char> hex(const std::string& key);
  // The value of |key| read as an unsigned decimal number.
  unsigned long long number(const std::string& key);
  bool has(const std::string& key) const { return values_.count(key) != 0; }

  // "file:line", for SCOPED_TRACE.
  std::string where() const { return file_ + ":" + std::to_string(line_); }

 private:
  friend void for_each_record(const std::string&,
                              const std::function<void(FileTestRecord&)>&);
  std::string file_;
  int line_;
  std::map<std::string, std::string> values_;
  std::set<std::string> used_;
};

// for_each_record runs |test| on every record of the vector file |name| in the
// test data folder and fails each record that leaves a key unread.
void for_each_record(const std::string& name,
                     const std::function<void(FileTestRecord&)>& test);

// hex_decode turns "00ff..." into bytes; bad input fails the test.
std::vector<unsigned char> hex_decode(const std::string& hex);
std::string hex_encode(const std::vector<unsigned char>& bytes);

}  // namespace quorvantix::testing

#endif  // QUORVANTIX_TESTS_SUPPORT_FILE_TEST_H_
