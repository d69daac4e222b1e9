/*
 * Turns an enrollment into one line of JSON on disk and back. Loading looks at the path's status
 * first, then reads under a size and privacy limit, and leaves the last word on the text to
 * parseEnrollment.
 */
#include "central/state_file.h"

#include "core/json.h"

namespace nuvra {

Status save(const std::string& path, const enrollment& device,
            const AtomicFileOptions& opts) {
  std::string content = encodeEnrollment(device);
  content += '\n';
  return atomicWriteFile(path, 0600, content, opts);
}

Result<std::optional<enrollment>> loadEnrollment(const std::string& path) {
  auto st = linkStatus(path);
  if (!st) {
    // Absence alone gives the empty result: a failure such as ENOTDIR must not look like a machine
    // that was never paired.
    if (st.error().is(errNotFound)) return std::optional<enrollment>{};
    return fail(st.error());
  }

  PrivateReadOptions read;
  read.maxSize = kStateFileMax;
  read.requirePrivate = true;
  auto content = readPrivateFile(path, read);
  if (!content) {
    const Error& err = content.error();
    if (err.is(errNotRegular) || err.is(errTooLarge) || err.is(errNotPrivate)) {
      return fail(Error(errStateNotPrivate));
    }
    return fail(err);
  }

  auto device = parseEnrollment(*content);
  if (!device) return fail(device.error());
  return std::optional<enrollment>(std::move(*device));
}

Result<enrollment> parseEnrollment(std::string_view content) {
  enrollment device;
  auto decoded = json::decodeText<enrollment>(content, device, decodeEnrollment,
                                              json::Mode::kWhole);
  // The text null decodes without an error and leaves both strings empty, so it is validID that
  // refuses it.
  if (!decoded || !validID(device.ID) || !validSecret(device.Secret)) {
    return fail(Error(errStateInvalid));
  }
  return device;
}

}  // namespace nuvra
