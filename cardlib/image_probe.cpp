#include "cardlib/image_probe.h"

#include <glib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "cardlib/source_text.h"

namespace cardlib {
namespace {

// Reads a GIF's blocks (GIF89a, section 17 on) until a second picture or the end.
class GifReader {
 public:
  explicit GifReader(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  int CountPictures(int enough) {
    if (bytes_.size() < 13 || (Text(0, 6) != "GIF87a" && Text(0, 6) != "GIF89a")) return 0;
    at_ = 10;
    const std::uint8_t screen = Byte();
    at_ = 13;
    SkipColourTable(screen);
    int pictures = 0;
    while (at_ < bytes_.size() && pictures < enough) {
      switch (Byte()) {
        case 0x21:  // extension: its label, then data sub-blocks
          ++at_;
          SkipSubBlocks();
          break;
        case 0x2C: {  // picture: descriptor, local colour table, code size, data sub-blocks
          at_ += 8;
          const std::uint8_t flags = Byte();
          SkipColourTable(flags);
          ++at_;
          SkipSubBlocks();
          if (at_ <= bytes_.size()) ++pictures;
          break;
        }
        default:  // the trailer, or something that is no GIF block
          return pictures;
      }
    }
    return pictures;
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

std::string LocalPath(const std::string& location) {
  if (!LooksLikeUri(location)) return location;
  gchar* path = g_filename_from_uri(location.c_str(), nullptr, nullptr);
  if (path == nullptr) return {};
  std::string result(path);
  g_free(path);
  return result;
}

}  // namespace

bool IsAnimatedImage(const std::string& location) {
  const std::string path = LocalPath(location);
  if (path.empty()) return false;
  std::ifstream file(path, std::ios::binary);
  char signature[4] = {};
  // Only a GIF is read whole; any other picture is left after its first bytes.
  if (!file.read(signature, sizeof signature) || std::string(signature, 4) != "GIF8") return false;
  file.seekg(0);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
  return GifReader(std::move(bytes)).CountPictures(2) > 1;
}

}  // namespace cardlib
