// The two whole contents that the file writer (tests/files/file_writer.cc)
// alternates, shared with the tests that kill it or fill its disk.
#ifndef NUVRA_TESTS_FILES_WRITER_CONTENTS_H_
#define NUVRA_TESTS_FILES_WRITER_CONTENTS_H_

#include "central/wire.h"
#include "setup/preferences.h"

namespace nuvra::testing {

// Credentials as the central hands them out; `which` is 0 or 1.
inline enrollment writerEnrollment(int which) {
  if (which == 0) {
    return {"0123456789abcdef0123456789abcdef",
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456"};
  }
  return {"fedcba9876543210fedcba9876543210",
          "ZYXWVUTSRQPONMLKJIHGFEDCBAzyxwvutsrqponm-_9"};
}

// A guided set-up on the managed workspace, and a manual one with another
// project and a located OpenCode; `which` is 0 or 1.
inline preferences writerPreferences(int which) {
  preferences p;
  p.Terms = 1;
  if (which == 0) {
    p.Project = "/home/ana/Nuvra/Projetos";
    p.Managed = true;
    p.AutoStart = true;
  } else {
    p.Project = "/home/ana/código/aplicativo do cliente — versão 2";
    p.Build = true;
    p.AutoStart = false;
    p.OpenCode = "/home/ana/.local/share/opencode/bin/opencode";
  }
  return p;
}

}  // namespace nuvra::testing

#endif  // NUVRA_TESTS_FILES_WRITER_CONTENTS_H_
