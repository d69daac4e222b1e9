// Runs a fuzz target's entry point over saved inputs, for the ordinary
// build where libFuzzer is not linked: each argument is a file, or a folder
// whose files (not its subfolders) are run in name order. A missing folder
// counts as empty, so a target without regressions needs no folder, but a
// run with no input at all fails (a wrong path would otherwise pass). A
// broken property aborts the process; otherwise it prints how many inputs
// ran and exits 0.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool runFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)),
                    std::istreambuf_iterator<char>());
  std::fprintf(stderr, "running %s (%zu bytes)\n", path.c_str(), bytes.size());
  // A copy of exactly the input's size, so that reading past its end is
  // caught under AddressSanitizer as it is under libFuzzer.
  std::vector<uint8_t> data(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(data.empty() ? nullptr : data.data(), data.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int ran = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    struct stat st;
    if (stat(arg.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      std::perror(arg.c_str());
      return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (!runFile(arg)) return 1;
      ++ran;
      continue;
    }
    DIR* dir = opendir(arg.c_str());
    if (dir == nullptr) {
      std::perror(arg.c_str());
      return 1;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name.starts_with(".")) continue;
      std::string path = arg + "/" + name;
      struct stat fst;
      if (stat(path.c_str(), &fst) == 0 && S_ISREG(fst.st_mode)) {
        names.push_back(path);
      }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& path : names) {
      if (!runFile(path)) return 1;
      ++ran;
    }
  }
  if (ran == 0) {
    std::fprintf(stderr, "no input found\n");
    return 1;
  }
  std::printf("%d inputs ran\n", ran);
  return 0;
}
