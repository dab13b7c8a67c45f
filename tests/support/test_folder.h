#pragma once
// Each test's own folder for the files it makes (pictures, records, settings files, sockets, the
// names of its serial lines): made on first use under the test temporary directory, removed with
// everything in it when the test passes, kept and named on standard error when it fails. Nothing
// of one test is where another test (or a run of the suite beside it) looks.
#include <string>

namespace test_folder {

// The current test's folder (no slash at the end); the same folder for the whole test, from any
// thread.
std::string Folder();

// `name` in the current test's folder.
std::string File(const std::string& name);

// A name in the current test's folder that nothing in this test has had yet: `stem`, then
// `stem.2`, `stem.3`, ...
std::string FreshName(const std::string& stem);

}  // namespace test_folder
