// Long decodes: a stop while a very large picture is being decoded (at the start, or for a later
// frame of a sequence when the run ends) is obeyed at once, not after the decode (the processor
// time the station uses after the signal is compared with what the whole decode takes on the same
// machine); a decode held up from outside for longer than the decoder limit is not refused for it.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "program_fixture.h"

namespace {

using namespace program_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void PutBigEndian(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void PutChunk(std::ofstream& out, const char* type, const std::string& data) {
  std::string chunk;
  PutBigEndian(chunk, static_cast<std::uint32_t>(data.size()));
  chunk += type;
  chunk += data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  PutBigEndian(chunk, static_cast<std::uint32_t>(crc));
  out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
}

// Compresses `input` into `out` with `flush`; the stream's state carries on.
std::string Deflate(z_stream& stream, const std::string& input, int flush) {
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  char buffer[65536];
  do {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    deflate(&stream, flush);
    out.append(buffer, sizeof buffer - stream.avail_out);
  } while (stream.avail_out == 0);
  return out;
}

// A grey PNG of `side` x `side` pixels (a multiple of 100), made without holding its pixels: a
// band of 100 rows is compressed once, after a full flush, and its bytes repeated.
bool WriteLargePng(const std::string& path, int side) {
  constexpr int kBandRows = 100;
  std::string band;
  for (int row = 0; row < kBandRows; ++row) {
    band += '\0';  // no filter
    band.append(static_cast<std::size_t>(side), static_cast<char>(200));
  }
  z_stream stream{};
  if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK) return false;
  const std::string first = Deflate(stream, band, Z_FULL_FLUSH);
  const std::string repeated = Deflate(stream, band, Z_FULL_FLUSH);
  const bool same = Deflate(stream, band, Z_FULL_FLUSH) == repeated;
  std::string tail = Deflate(stream, {}, Z_FINISH);
  deflateEnd(&stream);
  if (!same || tail.size() < 4) return false;
  // The stream's check value is over every band.
  const uLong band_check =
      adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(band.data()), band.size());
  uLong check = band_check;
  const int bands = side / kBandRows;
  for (int i = 1; i < bands; ++i)
    check = adler32_combine(check, band_check, static_cast<z_off_t>(band.size()));
  tail.resize(tail.size() - 4);
  PutBigEndian(tail, static_cast<std::uint32_t>(check));

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  PutBigEndian(header, static_cast<std::uint32_t>(side));
  PutBigEndian(header, static_cast<std::uint32_t>(side));
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, not interlaced
  PutChunk(out, "IHDR", header);
  PutChunk(out, "IDAT", first);
  for (int i = 1; i < bands; ++i) PutChunk(out, "IDAT", repeated);
  PutChunk(out, "IDAT", tail);
  PutChunk(out, "IEND", {});
  return static_cast<bool>(out);
}

// The processor time `pid` has used, in clock ticks; -1 once it is gone.
long long ProcessorTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end_of_name = text.rfind(')');
  if (end_of_name == std::string::npos) return -1;
  std::istringstream fields(text.substr(end_of_name + 2));
  std::string field;
  long long user = 0, system = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 3 && field == "Z") return -1;
    if (number == 14) user = std::stoll(field);
    if (number == 15) system = std::stoll(field);
  }
  return user + system;
}

// The last processor time seen before `pid` ended; -1 if it did not end within the guard.
long long TicksUntilTheEnd(pid_t pid, std::chrono::seconds guard) {
  long long last = 0;
  const auto deadline = Clock::now() + guard;
  while (Clock::now() < deadline) {
    const long long now = ProcessorTicks(pid);
    if (now < 0) return last;
    last = now;
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

// Whether `pid` has `path` open now.
bool HasOpen(pid_t pid, const std::string& path) {
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(entry.path(), unreadable) == path) return true;
  }
  return false;
}

// An uncompressed BMP of `width` x `height` bright pixels, for a decoder of GStreamer's.
bool WriteLargeBmp(const std::string& path, int width, int height) {
  const std::uint32_t row = (static_cast<std::uint32_t>(width) * 3 + 3) / 4 * 4;
  const std::uint32_t pixels = row * static_cast<std::uint32_t>(height);
  auto little = [](std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  std::string header = "BM";
  little(header, 54 + pixels, 4);
  little(header, 0, 4);
  little(header, 54, 4);
  little(header, 40, 4);
  little(header, static_cast<std::uint32_t>(width), 4);
  little(header, static_cast<std::uint32_t>(height), 4);
  little(header, 1, 2);
  little(header, 24, 2);
  little(header, 0, 4);
  little(header, pixels, 4);
  little(header, 2835, 4);
  little(header, 2835, 4);
  little(header, 0, 4);
  little(header, 0, 4);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  const std::string line(row, static_cast<char>(220));
  for (int y = 0; y < height; ++y) out.write(line.data(), static_cast<std::streamsize>(row));
  return static_cast<bool>(out);
}

// True once `pid` has held `path` open over two looks in a row (a decoder reading it, not a
// glance at its first bytes); false after the guard.
bool WaitUntilHeldOpen(pid_t pid, const std::string& path, std::chrono::seconds guard) {
  const auto deadline = Clock::now() + guard;
  bool seen = false;
  while (Clock::now() < deadline) {
    const bool open = HasOpen(pid, path);
    if (open && seen) return true;
    seen = open;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A station stopped from outside (a debugger, a suspended machine, a machine too busy to run it)
// in the middle of a decode for longer than the decoder limit: once it runs again, the decode
// goes on and the picture is shown.
TEST(LongDecode, DecodeHeldUpFromOutsideIsNotRefused) {
  TestTimes times("decode-idle=1s");
  const std::string picture = Scratch("held_up.bmp");
  ASSERT_TRUE(WriteLargeBmp(picture, 5000, 5000));
  bool held = false;
  const ProgramRun run =
      RunProgram(kProgram, {"--source", picture, "--frames", "3"}, 240, [&](pid_t pid) {
        held = WaitUntilHeldOpen(pid, picture, 120s);
        if (!held) return;
        kill(pid, SIGSTOP);
        std::this_thread::sleep_for(2s);  // longer than a decoder is given without progress
        kill(pid, SIGCONT);
      });
  EXPECT_TRUE(held) << "the station never read the picture";
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Occurrences(run.err, "no picture came out of its decoder"), 0) << run.err;
  unlink(picture.c_str());
}

TEST(LongDecode, StopDuringTheDecodeOfAVeryLargePictureIsObeyedAtOnce) {
  const std::string picture = Scratch("very_large.png");
  ASSERT_TRUE(WriteLargePng(picture, 20000));
  // What the whole decode costs here, with the station's start and end around it.
  long long whole = -1;
  const ProgramRun full = RunProgram(kProgram, {"--source", picture, "--frames", "1"}, 280,
                                     [&](pid_t pid) { whole = TicksUntilTheEnd(pid, 270s); });
  ASSERT_EQ(full.exit_code, 0) << full.err;
  ASSERT_GT(whole, 0) << "the station did not end";
  long long at_signal = -1, after_signal = -1;
  const ProgramRun stopped =
      RunProgram(kProgram, {"--source", picture, "--frames", "1"}, 280, [&](pid_t pid) {
        // Held open, not a glance: the start looks at a file's first bytes before the station
        // takes its signals, and a stop then would end it by the signal's default.
        const bool open = WaitUntilHeldOpen(pid, picture, 120s);
        at_signal = ProcessorTicks(pid);
        kill(pid, SIGTERM);
        const long long end = TicksUntilTheEnd(pid, 270s);
        after_signal = end < 0 ? -1 : end - at_signal;
        ASSERT_TRUE(open) << "the station never opened the picture";
      });
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  ASSERT_GE(after_signal, 0) << "the station did not end";
  // The decode is most of the whole run: a stop obeyed at once costs a small part of it.
  EXPECT_LT(after_signal * 3, whole)
      << "after the signal " << after_signal << " ticks, the whole run " << whole;
  unlink(picture.c_str());
}

// The run ends (its frame limit here; the window closing takes the same way out) while the next
// picture of a sequence is being decoded for a later frame: the decode stops between rows
// instead of holding the end.
TEST(LongDecode, TheEndOfTheRunStopsTheDecodeOfALaterPicture) {
  const std::string huge = Scratch("sequence-001.png");
  ASSERT_TRUE(WriteLargePng(Scratch("sequence-000.png"), 300));
  ASSERT_TRUE(WriteLargePng(huge, 20000));
  ASSERT_TRUE(WriteLargePng(Scratch("sequence-002.png"), 300));
  // What decoding the large picture costs here, with the station's start and end around it.
  long long whole = -1;
  const ProgramRun full = RunProgram(kProgram, {"--source", huge, "--frames", "1"}, 280,
                                     [&](pid_t pid) { whole = TicksUntilTheEnd(pid, 270s); });
  ASSERT_EQ(full.exit_code, 0) << full.err;
  ASSERT_GT(whole, 0) << "the station did not end";
  // Unpaced, the next picture is read while the first frame is handled.
  long long run_ticks = -1;
  const ProgramRun run =
      RunProgram(kProgram, {"--source", Scratch("sequence-%03d.png"), "--frames", "1", "--unpaced"},
                 280, [&](pid_t pid) { run_ticks = TicksUntilTheEnd(pid, 270s); });
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_GE(run_ticks, 0) << "the station did not end";
  EXPECT_LT(run_ticks * 3, whole) << "the run " << run_ticks << " ticks, the decode alone "
                                  << whole;
  for (const char* name : {"sequence-000.png", "sequence-001.png", "sequence-002.png"})
    unlink(Scratch(name).c_str());
}

// Processor time of the children reaped so far, user and system.
std::chrono::duration<double> ChildrenProcessorTime() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return std::chrono::duration<double>(
      static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
}

// An animated GIF with 8 bits flipped in its first 2 KB (a seed that breaks its first picture's
// blocks, so it is read as a still) keeps its decoder spinning without a picture: it is refused
// after a little processor time, not after the long ceiling a decoder at work would be given.
TEST(LongDecode, ADamagedPictureIsRefusedQuickly) {
  const std::string gif = Scratch("damaged.gif");
  const ProgramRun made =
      RunProgram("/usr/bin/env", {"python3", AUTOZOOM_TEST_DATA "/damaged_gif.py", "99", gif});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const auto before = ChildrenProcessorTime();
  const ProgramRun run =
      RunProgram(kProgram, {"--source", gif, "--frames", "1", "--serial", Scratch("no_port")}, 200);
  const auto used = ChildrenProcessorTime() - before;
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("the picture '" + gif +
                         "' cannot be decoded: no picture came out of its decoder"),
            std::string::npos)
      << run.err;
  // Generous: a start and 2 s of decoding, under the sanitizers too; 20 s before.
  EXPECT_LT(used.count(), 12.0) << "the decoder was given a long ceiling";
}

}  // namespace
