#include "cardlib/source_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <vector>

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

// One piece of a printf-style pattern.
struct PercentToken {
  enum class Kind {
    kText,     // characters without a '%'
    kPercent,  // %%
    kIndex,    // %d with an optional 0 flag and width
    kOther,    // a '%' that starts anything else
  };
  Kind kind;
  std::string_view text;  // the characters it covers
  bool zero = false;
  std::size_t width = 0;
  std::size_t width_digits = 0;
};

// Splits a pattern into text, %% and %[0][width]d. A kOther covers only the '%', its flag and
// digits, so that the next token starts at the character that made it something else: in "%5%d"
// the "%d" is still seen.
std::vector<PercentToken> Tokenize(std::string_view text) {
  std::vector<PercentToken> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      const std::size_t next = std::min(text.find('%', i), text.size());
      tokens.push_back({PercentToken::Kind::kText, text.substr(i, next - i)});
      i = next;
      continue;
    }
    std::size_t j = i + 1;
    if (j < text.size() && text[j] == '%') {
      tokens.push_back({PercentToken::Kind::kPercent, text.substr(i, 2)});
      i = j + 1;
      continue;
    }
    PercentToken token{PercentToken::Kind::kOther, {}};
    token.zero = j < text.size() && text[j] == '0';
    if (token.zero) ++j;
    for (; j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])); ++j) {
      token.width = token.width * 10 + static_cast<std::size_t>(text[j] - '0');
      ++token.width_digits;
    }
    if (j < text.size() && text[j] == 'd') {
      token.kind = PercentToken::Kind::kIndex;
      ++j;
    }
    token.text = text.substr(i, j - i);
    tokens.push_back(token);
    i = j;
  }
  return tokens;
}

// A %d anywhere marks a sequence; other '%' signs in a plain file name are left alone.
bool HasIndexConversion(const std::vector<PercentToken>& tokens) {
  return std::any_of(tokens.begin(), tokens.end(),
                     [](const PercentToken& t) { return t.kind == PercentToken::Kind::kIndex; });
}

// Counts the integer conversions. Only %d with an optional 0 flag and a width of at most two
// digits is allowed (and %% for a percent sign), because the pattern is handed to printf with one
// integer: anything else could read arguments that are not there. Returns -1 when a '%' starts
// anything else.
int CountIndexConversions(const std::vector<PercentToken>& tokens) {
  int conversions = 0;
  for (const PercentToken& t : tokens) {
    if (t.kind == PercentToken::Kind::kOther) return -1;
    if (t.kind != PercentToken::Kind::kIndex) continue;
    if (t.width_digits > 2) return -1;
    ++conversions;
  }
  return conversions;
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
  const std::vector<PercentToken> tokens = Tokenize(text);
  if (HasIndexConversion(tokens)) {
    if (CountIndexConversions(tokens) != 1) {
      error->Set(
          "an image sequence needs exactly one %d (with an optional 0 flag and width up to "
          "99); write %% for a percent sign",
          kxeOther);
      return false;
    }
    *choice = {SourceKind::kSequence, text};
    return true;
  }
  *choice = {HasStillImageExtension(text) ? SourceKind::kStill : SourceKind::kFile, text};
  return true;
}

std::string FormatSequencePath(const std::string& pattern, int index) {
  std::string out;
  for (const PercentToken& t : Tokenize(pattern)) {
    switch (t.kind) {
      case PercentToken::Kind::kPercent:
        out += '%';
        break;
      case PercentToken::Kind::kIndex: {
        std::string number = std::to_string(index);
        if (number.size() < t.width)
          number.insert(0, std::string(t.width - number.size(), t.zero ? '0' : ' '));
        out += number;
        break;
      }
      case PercentToken::Kind::kText:
      case PercentToken::Kind::kOther:
        out += t.text;
        break;
    }
  }
  return out;
}

}  // namespace cardlib
