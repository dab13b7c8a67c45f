#pragma once
// The page the web view serves, in three parts: its script and style are routes of their own,
// so the page runs under Content-Security-Policy: default-src 'self'.
#include <string_view>

std::string_view WebPageHtml();
std::string_view WebPageScript();
std::string_view WebPageStyle();
