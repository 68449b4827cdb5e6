/*
 * Provides scoped helpers for tests: a temporary folder that is removed with everything in it when
 * its owner goes away, an environment variable that is set or unset for a scope and then put back
 * as it was, and whole-file reads and writes. Each helper undoes its change in its destructor, so
 * the scope of the object is the scope of the change.
 */
#include "nrv/test/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace nrv::test {

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so the string must be a writable copy; on
  // success it holds the path of the folder just created.
  std::string pattern = (std::filesystem::temp_directory_path() / "nrv-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary folder");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps remove_all from throwing out of a destructor; a failure to
  // remove is ignored.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  // The old value is copied into a string because the pointer from getenv may not stay valid after
  // the setenv or unsetenv below.
  if (const char* old = std::getenv(name_.c_str()); old != nullptr) {
    had_value_ = true;
    old_value_ = old;
  }
  // A null value means the variable is unset for the scope rather than set to an empty string.
  if (value != nullptr) {
    setenv(name_.c_str(), value, 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_value_) {
    setenv(name_.c_str(), old_value_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// Copies the whole stream buffer, so bytes come back unchanged, with no newline translation.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  // trunc replaces any existing content rather than appending to it.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace nrv::test
