#include "cardlib/network_uri.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

namespace cardlib {
namespace {

// Text without "://", such as a plain path, gives an empty scheme and so is not a network URI.
std::string SchemeOf(const std::string& uri) {
  const std::size_t colon = uri.find("://");
  std::string scheme = uri.substr(0, colon == std::string::npos ? 0 : colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

}  // namespace

bool IsNetworkUri(const std::string& uri) {
  const std::string scheme = SchemeOf(uri);
  return !scheme.empty() && scheme != "file";
}

bool IsTcpUri(const std::string& uri) {
  return SchemeOf(uri) == "tcp";
}

bool ParseTcpUri(const std::string& uri, std::string* host, int* port) {
  if (!IsTcpUri(uri)) return false;
  std::string_view rest = std::string_view(uri).substr(std::string_view("tcp://").size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // The last colon separates the port, as an IPv6 host has colons of its own.
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view name = rest.substr(0, colon);
  const std::string_view digits = rest.substr(colon + 1);
  // [::1]:5000 names an IPv6 host.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  int value = 0;
  // The digits must be used up: "80a", an empty port and an overflowing number all fail, leaving
  // the outputs untouched.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value < 1 || value > 65535)
    return false;
  *host = std::string(name);
  *port = value;
  return true;
}

}  // namespace cardlib
