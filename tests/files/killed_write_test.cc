// The connector's files when the process that writes them is killed.
//
// A real writer process (nuvra-file-writer) writes the state file, the
// preferences or the stable copy with its agent script through the library,
// alternating two whole contents, and dies by SIGKILL a hundred times per
// file: half of the times this test kills it at a random instant, the other
// half it kills itself at a random one of the system calls its writes make
// (so that every step of a write is hit, not only the slow ones). After each
// kill every file must hold one of the two contents whole, with its mode;
// then one write in this process must succeed and leave the folder with no
// temporary file.
//
// The kill points come from a seed printed at the start; set
// NUVRA_TEST_SEED to run the same points again.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "background/autostart.h"
#include "central/state_file.h"
#include "core/cancel.h"
#include "core/files.h"
#include "core/process.h"
#include "files/writer_contents.h"
#include "setup/preferences.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace nuvra {
namespace {

using testing::folderEntries;
using testing::permissionsOf;
using testing::ScopedTempDir;
using testing::writeFile;

// Under the race detector every fork and start of a program costs a few
// hundred milliseconds; the other builds make the full count.
constexpr int kKillsPerFile = testing::kThreadSanitizer ? 20 : 100;
// The stable copy's size: a connector executable of a few MiB.
constexpr std::size_t kExecutableSize = 3 << 20;

std::uint64_t testSeed() {
  if (const char* s = std::getenv("NUVRA_TEST_SEED")) {
    return std::strtoull(s, nullptr, 10);
  }
  return std::random_device{}();
}

// The whole file, read with plain reads (the copies are large); empty when
// it cannot be read.
std::string readFile(const std::string& path) {
  return readWholeFile(path, 64 << 20).value_or("");
}

// Entries named as atomicFile names its temporary files.
int temporaryFiles(const std::string& dir, std::string_view prefix) {
  int n = 0;
  for (const std::string& name : folderEntries(dir)) {
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    if (!rest.empty() &&
        rest.find_first_not_of("0123456789") == std::string_view::npos) {
      ++n;
    }
  }
  return n;
}

// Which of the two contents `have` is; -1 when neither.
int whichOf(const std::string& have, const std::string (&want)[2]) {
  if (have == want[0]) return 0;
  if (have == want[1]) return 1;
  return -1;
}

std::string randomBytes(std::mt19937_64& rng, std::size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// One file the writer writes: how to run it, where its temporary files go,
// and what may be there after a kill.
struct Target {
  const char* name;
  std::vector<std::string> args;
  std::string folder;
  std::string prefix;
  // The kills by this test fall within this long after the writer says it
  // starts.
  std::chrono::microseconds maxDelay;
  // About how many FileOps calls one write of the other content makes.
  int callsPerWrite;
  // Checks that every file is one of its two contents whole, with its mode;
  // answers which content the main file holds (-1: none).
  std::function<int()> check;
  // A write in this process of the given content.
  std::function<Status(int)> write;
  // The folder's entries once a write succeeded.
  std::vector<std::string> settled;
};

// Runs the writer, waits for it to start writing, and either lets it write
// for a random time and kills it, or lets it kill itself at a random system
// call. Answers false (after a failure) when it did not run as it should.
bool killWriterOnce(const Target& t, std::mt19937_64& rng, bool itself) {
  ProcessSpec spec;
  spec.program = NUVRA_BUILD_DIR "/nuvra-file-writer";
  if (itself) {
    std::uniform_int_distribution<int> call(1, 2 * t.callsPerWrite);
    spec.args = {"--die-at", std::to_string(call(rng))};
  }
  spec.args.insert(spec.args.end(), t.args.begin(), t.args.end());
  spec.in = Stdio::kPipe;
  spec.out = Stdio::kPipe;
  auto started = Process::start(spec);
  if (!started) {
    ADD_FAILURE() << started.error().text();
    return false;
  }
  Process& p = *started;
  struct pollfd ready = {p.stdoutPipe().get(), POLLIN, 0};
  if (::poll(&ready, 1, 30000) != 1) {
    ADD_FAILURE() << "the writer did not start";
    return false;
  }
  if (!itself) {
    // The kill point: a random instant of the writer's work, not a wait for
    // anything.
    std::uniform_int_distribution<std::int64_t> delay(0, t.maxDelay.count());
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    p.kill();
  }
  auto status = p.wait(CancelToken().withTimeout(std::chrono::seconds(30)));
  if (!status) {
    ADD_FAILURE() << status.error().text();
    return false;
  }
  if (status->signal != SIGKILL) {
    ADD_FAILURE() << "the writer ended on its own: " << status->describe();
    return false;
  }
  return true;
}

class KilledWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = testSeed();
    std::cout << "seed " << seed_ << " (NUVRA_TEST_SEED)" << std::endl;
    RecordProperty("seed", std::to_string(seed_));
    rng_.seed(seed_);
  }

  // Kills the writer of t kKillsPerFile times, checking after each kill.
  void killRepeatedly(const Target& t) {
    SCOPED_TRACE(std::string(t.name) + ", seed " + std::to_string(seed_));
    ASSERT_TRUE(t.write(0)) << "the first write";
    int midWrite[2] = {0, 0};
    for (int kill = 0; kill < kKillsPerFile; ++kill) {
      SCOPED_TRACE("kill " + std::to_string(kill));
      const bool itself = kill % 2 == 1;
      if (!killWriterOnce(t, rng_, itself)) return;
      int held = t.check();
      ASSERT_NE(held, -1);
      if (temporaryFiles(t.folder, t.prefix) > 0) ++midWrite[itself];
      // The other content, so that the write really happens.
      Status tidy = t.write(1 - held);
      ASSERT_TRUE(tidy) << tidy.error().text();
      ASSERT_EQ(t.check(), 1 - held);
      ASSERT_EQ(folderEntries(t.folder), t.settled);
    }
    std::cout << t.name << ": " << kKillsPerFile / 2
              << " kills at a random instant (" << midWrite[0]
              << " left a temporary file), " << kKillsPerFile / 2
              << " at a random system call (" << midWrite[1]
              << " left a temporary file)" << std::endl;
    // Kills that never fell inside a write would show nothing.
    EXPECT_GT(midWrite[1], 0);
  }

  std::uint64_t seed_ = 0;
  std::mt19937_64 rng_;
  ScopedTempDir dir_;
};

TEST_F(KilledWriteTest, StateFileIsOldOrNewWhole) {
  const std::string folder = dir_.file("Nuvra");
  const std::string path = folder + "/connector.json";
  std::string text[2];
  for (int i = 0; i < 2; ++i) {
    enrollment e = testing::writerEnrollment(i);
    text[i] = R"({"id":")" + e.ID + R"(","secret":")" + e.Secret + "\"}\n";
  }
  Target t{
      .name = "state file",
      .args = {"state", path},
      .folder = folder,
      .prefix = ".nuvra-",
      .maxDelay = std::chrono::microseconds(2000),
      // fchmod, write, close, rename.
      .callsPerWrite = 4,
      .check =
          [&] {
            int held = whichOf(readFile(path), text);
            EXPECT_NE(held, -1) << "partial: " << readFile(path);
            EXPECT_EQ(permissionsOf(path), 0600u);
            auto loaded = loadEnrollment(path);
            EXPECT_TRUE(loaded && *loaded);
            return held;
          },
      .write = [&](int i) { return save(path, testing::writerEnrollment(i)); },
      .settled = {"connector.json"},
  };
  killRepeatedly(t);
}

TEST_F(KilledWriteTest, PreferencesAreOldOrNewWhole) {
  const std::string folder = dir_.file("Nuvra");
  const std::string path = folder + "/preferences.json";
  std::string text[2];
  for (int i = 0; i < 2; ++i) {
    text[i] = preferencesText(testing::writerPreferences(i));
  }
  Target t{
      .name = "preferences",
      .args = {"preferences", path},
      .folder = folder,
      .prefix = ".preferencias-",
      .maxDelay = std::chrono::microseconds(2000),
      // fchmod, write, close, rename.
      .callsPerWrite = 4,
      .check =
          [&] {
            int held = whichOf(readFile(path), text);
            EXPECT_NE(held, -1) << "partial: " << readFile(path);
            EXPECT_EQ(permissionsOf(path), 0600u);
            if (held != -1) {
              EXPECT_EQ(loadPreferences(path),
                        testing::writerPreferences(held));
            }
            return held;
          },
      .write =
          [&](int i) {
            return writePreferences(path, testing::writerPreferences(i));
          },
      .settled = {"preferences.json"},
  };
  killRepeatedly(t);
}

TEST_F(KilledWriteTest, StableCopyAndItsScriptAreOldOrNewWhole) {
  const std::string config = dir_.file("config");
  const std::string copy = stableExecutablePath(config);
  const std::string folder = dirName(copy);
  const std::string script = folder + "/" + std::string(kAgentScriptName);
  std::string executable[2], scriptText[2], from[2];
  for (int i = 0; i < 2; ++i) {
    const std::string build = dir_.file("build-" + std::to_string(i));
    std::filesystem::create_directories(build);
    executable[i] = randomBytes(rng_, kExecutableSize);
    scriptText[i] = "# host " + std::to_string(i) + "\n" +
                    std::string(40000 + 5000 * i, 'a' + i) + "\n";
    from[i] = build + "/nuvra-connector";
    writeFile(from[i], executable[i], 0755);
    writeFile(build + "/" + std::string(kAgentScriptName), scriptText[i], 0644);
  }
  Target t{
      .name = "stable copy",
      .args = {"stable", config, from[0], from[1]},
      .folder = folder,
      .prefix = ".nuvra-",
      .maxDelay = std::chrono::microseconds(60000),
      // Each file: fchmod, its 64 KiB blocks, close, rename.
      .callsPerWrite = 3 + kExecutableSize / (64 << 10) + 4,
      .check =
          [&] {
            int held = whichOf(readFile(copy), executable);
            EXPECT_NE(held, -1) << "the copy is partial";
            EXPECT_EQ(permissionsOf(copy), 0700u);
            // The script is copied after the executable: a kill between the two
            // leaves the other one, whole.
            EXPECT_NE(whichOf(readFile(script), scriptText), -1)
                << "the script is partial";
            EXPECT_EQ(permissionsOf(script), 0600u);
            return held;
          },
      .write = [&](int i) -> Status {
        stableCopy c = stableExecutable(from[i], config);
        if (c.err) return fail(*c.err);
        return {};
      },
      // With the record of the program the copy came from, written last.
      .settled = {std::string(kAgentScriptName), baseName(copy),
                  baseName(copy) + ".source"},
  };
  std::sort(t.settled.begin(), t.settled.end());
  killRepeatedly(t);
  // The last write left both files of one build.
  int held = t.check();
  ASSERT_NE(held, -1);
  EXPECT_EQ(readFile(script), scriptText[held]);
}

}  // namespace
}  // namespace nuvra
