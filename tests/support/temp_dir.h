// A fresh temporary folder for one test, removed with everything in it when
// the object goes away.
#ifndef NUVRA_TESTS_SUPPORT_TEMP_DIR_H_
#define NUVRA_TESTS_SUPPORT_TEMP_DIR_H_

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::testing {

class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() joined with rel.
  std::string file(std::string_view rel) const;

 private:
  std::filesystem::path path_;
};

// Writes content to path with the given mode (created or truncated).
void writeFile(const std::string& path, std::string_view content,
               int mode = 0600);
// The whole content of path; empty when it cannot be read.
std::string readFile(const std::string& path);
// The permission bits of path itself (a link is not followed); 07777 when
// it cannot be read.
mode_t permissionsOf(const std::string& path);
// The names in the folder dir, sorted; empty when it cannot be read.
std::vector<std::string> folderEntries(const std::string& dir);

}  // namespace nuvra::testing

#endif  // NUVRA_TESTS_SUPPORT_TEMP_DIR_H_
