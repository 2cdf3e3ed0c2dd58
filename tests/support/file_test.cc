/*
 * Reads a vector file into records, then hands them one by one to the test's callback. The whole
 * file is parsed before the first callback runs, so a malformed line fails the test without
 * running part of the vectors. The accessors note which keys they were asked for, and the loop
 * after each callback fails those left over. Hex helpers convert between text and bytes for the
 * tests.
 */
#include "tests/support/file_test.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvantix::testing {
namespace {

std::string trim(const std::string& s) {
  // Stripping the carriage return lets files with CRLF line ends parse the same.
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

}  // namespace

const std::string& FileTestRecord::text(const std::string& key) {
  // Static because the function returns a reference, which must outlive the call.
  static const std::string kMissing;
  const auto it = values_.find(key);
  if (it == values_.end()) {
    ADD_FAILURE() << where() << ": record has no key " << key;
    return kMissing;
  }
  // hex() and number() come through here, so they mark the key too; has() does not.
  used_.insert(key);
  return it->second;
}

std::vector<unsigned char> FileTestRecord::hex(const std::string& key) {
  return hex_decode(text(key));
}

unsigned long long FileTestRecord::number(const std::string& key) {
  const std::string& value = text(key);
  std::size_t used = 0;
  unsigned long long n = 0;
  try {
    // stoull throws on text without digits or on overflow, leaving used at 0, so the check below
    // reports it. For "12x" used is 2 of 3 characters, which fails as well.
    n = std::stoull(value, &used, 10);
  } catch (const std::exception&) {
  }
  if (value.empty() || used != value.size()) {
    ADD_FAILURE() << where() << ": " << key << " is not a number: " << value;
  }
  return n;
}

void for_each_record(const std::string& name,
                     const std::function<void(FileTestRecord&)>& test) {
  const std::string path = std::string(QVX_TESTDATA_DIR) + "/" + name;
  std::ifstream in(path);
  ASSERT_TRUE(in) << "cannot open " << path;

  std::vector<FileTestRecord> records;
  bool in_record = false;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    line = trim(line);
    if (line.empty()) {
      in_record = false;
      continue;
    }
    // A comment line does not end a record; only a blank line does.
    if (line[0] == '#') continue;
    // The first '=' splits the line, so a value may itself contain '='.
    const auto eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << path << ":" << number << ": no '='";
    if (!in_record) {
      records.emplace_back(name, number);
      in_record = true;
    }
    const std::string key = trim(line.substr(0, eq));
    // emplace keeps the earlier value and returns false for a repeated key.
    ASSERT_TRUE(records.back().values_.emplace(key, trim(line.substr(eq + 1))).second)
        << path << ":" << number << ": key " << key << " given twice";
  }
  ASSERT_FALSE(records.empty()) << path << " holds no record";

  for (FileTestRecord& record : records) {
    SCOPED_TRACE(record.where());
    test(record);
    // A fatal assertion in the callback returns only from the callback, so this check still runs
    // and may add unread keys to the report.
    for (const auto& [key, value] : record.values_) {
      EXPECT_TRUE(record.used_.count(key)) << "key " << key << " was never read";
    }
  }
}

std::vector<unsigned char> hex_decode(const std::string& hex) {
  std::vector<unsigned char> bytes;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) {
    ADD_FAILURE() << "odd-length hex: " << hex;
    return bytes;
  }
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      ADD_FAILURE() << "bad hex: " << hex;
      return {};
    }
    // The high digit comes first: "f0" gives 15 << 4 | 0 = 240.
    bytes.push_back(static_cast<unsigned char>(hi << 4 | lo));
  }
  return bytes;
}

std::string hex_encode(const std::vector<unsigned char>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

}  // namespace quorvantix::testing
