#pragma once
// The token that lets the web view drive the lens (--web-control), kept in a file of its own.
#include <string>

// The token in `path`: refused (with the reason in `error`) unless it is a regular file that
// neither group nor others may read or write, holding one line of printable text.
bool ReadControlToken(const std::string& path, std::string& token, std::string& error);
