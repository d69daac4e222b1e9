// What a change to the files under a folder would alter, for tests that
// prove a run changed nothing on disk.
#ifndef NUVRA_TESTS_SUPPORT_TREE_SNAPSHOT_H_
#define NUVRA_TESTS_SUPPORT_TREE_SNAPSHOT_H_

#include <filesystem>
#include <map>
#include <string>

namespace nuvra::testing {

// Every entry under root (links not followed) with its mode, size, inode
// and modification time, and a regular file's content.
std::map<std::string, std::string> treeSnapshot(
    const std::filesystem::path& root);

}  // namespace nuvra::testing

#endif  // NUVRA_TESTS_SUPPORT_TREE_SNAPSHOT_H_
