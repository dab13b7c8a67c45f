#pragma once
// Network streams among the URIs: live sources that may stall, drop and come back, unlike a
// file:// URI, which is played like a file.
#include <string>

namespace cardlib {

// Whether `uri` names a stream from the network (rtsp://, tcp://, udp://, http://...), not a file.
bool IsNetworkUri(const std::string& uri);

// Whether the scheme is tcp://.
bool IsTcpUri(const std::string& uri);

// Splits tcp://HOST:PORT. False when the text is not of that form.
bool ParseTcpUri(const std::string& uri, std::string* host, int* port);

}  // namespace cardlib
