// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes out of scope.
#ifndef TESTS_SUPPORT_TEMP_DIR_H
#define TESTS_SUPPORT_TEMP_DIR_H

#include <cstdlib>
#include <filesystem>
#include <string>

namespace test_support {

class temp_dir {
 public:
  temp_dir() {
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/cardtest_XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) abort();
    path_ = templ;
  }
  ~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;

  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_TEMP_DIR_H
