#include "cardlib/image_probe.h"

#include <glib.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "cardlib/picture.h"
#include "cardlib/source_text.h"

namespace cardlib {
namespace {

// Reads a GIF's blocks (GIF89a, section 17 on): its pictures and the delay before each next one.
class GifReader {
 public:
  explicit GifReader(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  // The delays of the first `enough` pictures (or all), in hundredths of a second.
  std::vector<int> Delays(std::size_t enough) {
    std::vector<int> delays;
    if (bytes_.size() < 13 || (Text(0, 6) != "GIF87a" && Text(0, 6) != "GIF89a")) return delays;
    at_ = 10;
    const std::uint8_t screen = Byte();
    at_ = 13;
    SkipColourTable(screen);
    int delay = 0;  // of the graphic control extension before the next picture
    while (at_ < bytes_.size() && delays.size() < enough) {
      switch (Byte()) {
        case 0x21:  // extension: its label, then data sub-blocks
          if (Byte() == 0xF9 && at_ + 4 <= bytes_.size() && bytes_[at_] >= 4)
            delay = bytes_[at_ + 2] | bytes_[at_ + 3] << 8;
          SkipSubBlocks();
          break;
        case 0x2C: {  // picture: descriptor, local colour table, code size, data sub-blocks
          at_ += 8;
          const std::uint8_t flags = Byte();
          SkipColourTable(flags);
          ++at_;
          SkipSubBlocks();
          if (at_ <= bytes_.size()) delays.push_back(delay);
          delay = 0;
          break;
        }
        default:  // the trailer, or something that is no GIF block
          return delays;
      }
    }
    return delays;
  }

 private:
  std::string Text(std::size_t from, std::size_t count) const {
    return std::string(bytes_.begin() + static_cast<std::ptrdiff_t>(from),
                       bytes_.begin() + static_cast<std::ptrdiff_t>(from + count));
  }
  std::uint8_t Byte() { return at_ < bytes_.size() ? bytes_[at_++] : (at_++, 0); }
  void SkipColourTable(std::uint8_t flags) {
    if (flags & 0x80) at_ += 3u << ((flags & 0x07) + 1);
  }
  void SkipSubBlocks() {
    while (at_ < bytes_.size()) {
      const std::uint8_t size = Byte();
      if (size == 0) return;
      at_ += size;
    }
  }

  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

std::string LocalPath(const std::string& location) {
  if (!LooksLikeUri(location)) return location;
  gchar* path = g_filename_from_uri(location.c_str(), nullptr, nullptr);
  if (path == nullptr) return {};
  std::string result(path);
  g_free(path);
  return result;
}

std::vector<int> GifDelays(const std::string& location) {
  const std::string path = LocalPath(location);
  if (path.empty() || SniffPictureFile(path) != PictureType::kGif) return {};
  return GifReader(ReadAll(path)).Delays(static_cast<std::size_t>(-1));
}

void DecideKindByContent(SourceChoice* choice) {
  if (choice->kind != SourceKind::kStill && choice->kind != SourceKind::kFile &&
      choice->kind != SourceKind::kUri)
    return;
  if (choice->kind == SourceKind::kUri && !choice->location.starts_with("file://")) return;
  const std::string path = LocalPath(choice->location);
  struct stat info {};
  // What cannot be looked at keeps the kind its name gives; opening it says what is wrong.
  if (path.empty() || stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  switch (SniffPictureFile(path)) {
    case PictureType::kNone:
      if (choice->kind == SourceKind::kStill) choice->kind = SourceKind::kFile;
      return;
    case PictureType::kGif:
      // Only a GIF is read whole; an animated one plays once, each picture for its own delay.
      choice->kind = GifReader(ReadAll(path)).Delays(2).size() > 1 ? SourceKind::kAnimation
                                                                   : SourceKind::kStill;
      return;
    default:
      choice->kind = SourceKind::kStill;
      return;
  }
}

}  // namespace cardlib
