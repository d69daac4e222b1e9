// The enrollment state file: the machine's credentials kept between runs.
//
// The file holds one `enrollment` as {"id":..,"secret":..} and a line feed.
// `save` replaces it in one rename, so a crash or a full disk during the
// write leaves the old file (or none), never a partial one that every later
// start would refuse; the temporary file a killed save left behind goes
// with the next successful one. `loadEnrollment` applies the rules by which a
// stored file is accepted at the start of the connection loop; it never repairs
// or deletes a refused file.
//
// Errors: errStateNotPrivate and errStateInvalid carry the messages the user
// sees; any other failure to look at or read the file is returned as the
// system reported it. Nothing here keeps state; any task may call it.
#ifndef NUVRA_CENTRAL_STATE_FILE_H_
#define NUVRA_CENTRAL_STATE_FILE_H_

#include <optional>
#include <string>
#include <string_view>

#include "central/wire.h"
#include "core/error.h"
#include "core/files.h"

namespace nuvra {

// Not a regular file, larger than kStateFileMax, or open to group or others.
inline constexpr ErrorId errStateNotPrivate{
    "estado inválido; use uma pasta privada da sua conta do sistema"};
// Not JSON, or an id or secret in the wrong format.
inline constexpr ErrorId errStateInvalid{
    "estado inválido; revogue a máquina no app antes de remover o arquivo "
    "local"};

// The largest state file that is read.
inline constexpr std::int64_t kStateFileMax = 4096;

// Writes device to path as {"id":..,"secret":..} and a line feed, through a
// temporary file (mode 0600) in path's folder renamed onto path. The folder
// and missing ancestors are created with mode 0700. On failure the write and
// close errors are joined, nothing is left of the temporary file, and an
// existing file at path keeps its content. A success also removes the stale
// ".nuvra-" temporary files of killed writes in that folder (atomicFile).
// opts.ops lets tests make a system call fail.
Status save(const std::string& path, const enrollment& device,
            const AtomicFileOptions& opts = {});

// The credentials stored at path, checked in this order:
//   - the path's own status (links not followed): nullopt when it does not
//     exist, so pairing starts; any other failure unchanged;
//   - a regular file of at most kStateFileMax bytes, no permission bit for
//     group or others: else errStateNotPrivate;
//   - the whole file read: else the read error unchanged;
//   - the whole content one JSON value that decodes into an enrollment
//     (member names in any letter case), whose ID passes validID and Secret
//     validSecret: else errStateInvalid.
Result<std::optional<enrollment>> loadEnrollment(const std::string& path);

// The last of those checks on a file's content: one JSON value as a whole
// that decodes into an enrollment whose ID passes validID and Secret
// validSecret; else errStateInvalid.
Result<enrollment> parseEnrollment(std::string_view content);

}  // namespace nuvra

#endif  // NUVRA_CENTRAL_STATE_FILE_H_
