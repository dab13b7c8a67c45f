#include "source_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace cardlib {
namespace {

constexpr std::string_view kTestPrefix = "test:";
constexpr std::string_view kDevicePrefix = "/dev/";

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Counts the integer conversions of a printf-style pattern. Only %d with an optional 0 flag and
// a width of at most two digits is allowed (and %% for a percent sign), because the pattern is
// handed to printf with one integer: anything else could read arguments that are not there.
// Returns -1 when a '%' starts anything else.
int CountIndexConversions(std::string_view text) {
  int conversions = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    std::size_t j = i + 1;
    if (j < text.size() && text[j] == '%') {
      i = j;
      continue;
    }
    if (j < text.size() && text[j] == '0') ++j;
    std::size_t digits = 0;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) && digits < 3) {
      ++j;
      ++digits;
    }
    if (digits > 2 || j >= text.size() || text[j] != 'd') return -1;
    ++conversions;
    i = j;
  }
  return conversions;
}

bool HasIndexConversion(std::string_view text) {
  // A '%' followed by an optional zero, digits and 'd' marks a sequence; other '%' signs in a
  // plain file name are left alone.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    std::size_t j = i + 1;
    if (j < text.size() && text[j] == '%') {
      i = j;
      continue;
    }
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    if (j < text.size() && text[j] == 'd') return true;
  }
  return false;
}

}  // namespace

bool LooksLikeUri(const std::string& text) {
  const std::size_t colon = text.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool HasStillImageExtension(const std::string& path) {
  static constexpr std::array<std::string_view, 10> kExtensions = {
      ".png", ".jpg", ".jpeg", ".bmp", ".gif", ".tif", ".tiff", ".pnm", ".ppm", ".webp"};
  const std::string lower = Lower(path);
  return std::any_of(kExtensions.begin(), kExtensions.end(), [&](std::string_view ext) {
    return lower.size() > ext.size() && lower.ends_with(ext);
  });
}

bool ParseSource(const std::string& text, SourceChoice* choice, Failure* error) {
  error->clear();
  if (text.empty()) {
    error->Set("empty source", kxeOther);
    return false;
  }
  if (text.find('\0') != std::string::npos) {
    error->Set("source contains a NUL character", kxeOther);
    return false;
  }
  if (text.starts_with(kTestPrefix)) {
    const std::string pattern = text.substr(kTestPrefix.size());
    if (pattern.empty()) {
      error->Set("test: needs a pattern name, e.g. test:smpte", kxeOther);
      return false;
    }
    *choice = {SourceKind::kTest, pattern};
    return true;
  }
  if (LooksLikeUri(text)) {
    // A file:// URI of an image is still an image: repeated, not played once.
    const bool still = Lower(text).starts_with("file://") && HasStillImageExtension(text);
    *choice = {still ? SourceKind::kStill : SourceKind::kUri, text};
    return true;
  }
  if (text.starts_with(kDevicePrefix)) {
    *choice = {SourceKind::kDevice, text};
    return true;
  }
  if (HasIndexConversion(text)) {
    if (CountIndexConversions(text) != 1) {
      error->Set(
          "an image sequence needs exactly one %d (with an optional 0 flag and width up to "
          "99); write %% for a percent sign",
          kxeOther);
      return false;
    }
    *choice = {SourceKind::kSequence, text};
    return true;
  }
  if (text.back() == '/') {
    error->Set("'" + text + "' is a directory, not a file", kxeUnreadable);
    return false;
  }
  *choice = {HasStillImageExtension(text) ? SourceKind::kStill : SourceKind::kFile, text};
  return true;
}

}  // namespace cardlib

namespace cardlib {

std::string FormatSequencePath(const std::string& pattern, int index) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      out += pattern[i];
      continue;
    }
    std::size_t j = i + 1;
    if (j < pattern.size() && pattern[j] == '%') {
      out += '%';
      i = j;
      continue;
    }
    const bool zero = j < pattern.size() && pattern[j] == '0';
    if (zero) ++j;
    std::size_t width = 0;
    while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j])))
      width = width * 10 + static_cast<std::size_t>(pattern[j++] - '0');
    std::string number = std::to_string(index);
    if (number.size() < width)
      number.insert(0, std::string(width - number.size(), zero ? '0' : ' '));
    out += number;
    i = j;  // at the 'd'
  }
  return out;
}

}  // namespace cardlib
