// Message lines with the journal's priority prefixes exactly when the stream is the journal's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/log.h"

namespace {

// A pipe standing in for the stream journald hands a service.
class Stream {
 public:
  Stream() { EXPECT_EQ(pipe(fds_), 0); }
  ~Stream() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int WriteEnd() const { return fds_[1]; }
  // What JOURNAL_STREAM says when this is the journal's stream.
  std::string DeviceAndInode() const {
    struct stat status {};
    fstat(fds_[1], &status);
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  }
  // Closes the write end first, because read returns 0 at the end of a pipe only when no writer is
  // left; otherwise the loop would block after the last byte. Nothing can be written to the stream
  // afterwards.
  std::string Read() {
    close(fds_[1]);
    // Keeps the destructor from closing the same number again, which by then could belong to
    // another descriptor.
    fds_[1] = -1;
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(fds_[0], buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Holds JOURNAL_STREAM at one value for a scope. An empty optional removes the variable, so a
// value inherited from the environment cannot leak into a case. The destructor unsets it and does
// not restore what was there before.
class JournalStreamVariable {
 public:
  explicit JournalStreamVariable(const std::optional<std::string>& value) {
    if (value)
      setenv("JOURNAL_STREAM", value->c_str(), 1);
    else
      unsetenv("JOURNAL_STREAM");
  }
  ~JournalStreamVariable() { unsetenv("JOURNAL_STREAM"); }
};

TEST(Log, PrefixesOnlyOnTheJournalsOwnStream) {
  // Stays open through every case, so its inode cannot be reused by the stream under test.
  Stream other;
  const struct {
    const char* name;
    // A function and not a string, since the device and inode are known only once the case has
    // made its own pipe.
    std::optional<std::string> (*variable)(const Stream& mine, const Stream& other);
    bool journal;
  } cases[] = {
      {"this stream",
       [](const Stream& s, const Stream&) -> std::optional<std::string> {
         return s.DeviceAndInode();
       },
       true},
      {"not set",
       [](const Stream&, const Stream&) -> std::optional<std::string> { return std::nullopt; },
       false},
      // Inherited from a service by a program whose standard error went elsewhere.
      {"another stream",
       [](const Stream&, const Stream& o) -> std::optional<std::string> {
         return o.DeviceAndInode();
       },
       false},
      {"the device alone",
       [](const Stream& s, const Stream&) -> std::optional<std::string> {
         // Cuts before the colon: "14:523" becomes "14".
         return s.DeviceAndInode().substr(0, s.DeviceAndInode().find(':'));
       },
       false},
      {"trailing text",
       [](const Stream& s, const Stream&) -> std::optional<std::string> {
         return s.DeviceAndInode() + "x";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream stream;
    const JournalStreamVariable variable(c.variable(stream, other));
    EXPECT_EQ(IsJournalStream(stream.WriteEnd()), c.journal);
    WriteLogLines(stream.WriteEnd(), LogPriority::Warning, "autozoom: one");
    // One call with two lines: each gets its own prefix, and the final newline adds no empty third
    // line. The calls around it pass no newline and still end in one.
    WriteLogLines(stream.WriteEnd(), LogPriority::Error, "autozoom: two\nusage: three\n");
    WriteLogLines(stream.WriteEnd(), LogPriority::Info, "frames handled 5");
    EXPECT_EQ(stream.Read(), c.journal ? "<4>autozoom: one\n<3>autozoom: two\n<3>usage: three\n"
                                         "<6>frames handled 5\n"
                                       : "autozoom: one\nautozoom: two\nusage: three\n"
                                         "frames handled 5\n");
  }
}

}  // namespace
