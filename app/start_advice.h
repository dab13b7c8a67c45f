#pragma once
// What the operator can do about a station that could not start, from the card library's kind
// of error rather than from the words of its message.
#include <string>

// The advice for a failed start of this kind (a KxErrorKind); empty when the reason line is all
// there is to say.
std::string StartFailureAdvice(int error_kind);
