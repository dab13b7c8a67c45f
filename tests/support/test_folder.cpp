#include "support/test_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

namespace test_folder {
namespace {

// Removes or keeps the folder of the test that just ended. Appended to gtest's listeners at the
// first use of a folder, so a test executable that never asks for one carries nothing.
class Keeper : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo& info) override {
    std::string folder;
    {
      std::lock_guard lock(mutex_);
      folder.swap(folder_);
      names_.clear();
    }
    if (folder.empty()) return;
    if (info.result()->Passed() || info.result()->Skipped()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    } else {
      std::fprintf(stderr, "%s.%s: its files are kept in %s\n", info.test_suite_name(), info.name(),
                   folder.c_str());
    }
  }

  std::string Folder() {
    std::lock_guard lock(mutex_);
    if (folder_.empty()) folder_ = Make();
    return folder_;
  }

  std::string FreshName(const std::string& stem) {
    std::lock_guard lock(mutex_);
    if (folder_.empty()) folder_ = Make();
    const int n = ++names_[stem];
    std::string name = folder_;
    name.append("/").append(stem);
    if (n > 1) name.append(".").append(std::to_string(n));
    return name;
  }

 private:
  // <temporary directory>/<suite>.<test>.XXXXXX, the names shortened and their slashes (of
  // parameterized tests) replaced: socket paths in it must stay short.
  static std::string Make() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name =
        info ? std::string(info->test_suite_name()) + "." + info->name() : std::string("outside");
    for (char& c : name)
      if (c == '/') c = '_';
    if (name.size() > 48) name.resize(48);
    std::string pattern = ::testing::TempDir() + name + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "cannot make the test's folder " << pattern;
      return ::testing::TempDir();
    }
    return pattern;
  }

  std::mutex mutex_;
  std::string folder_;  // empty until the test asks
  std::map<std::string, int> names_;
};

Keeper& TheKeeper() {
  // Owned by gtest's listener list once appended.
  static Keeper* keeper = [] {
    auto* made = new Keeper;
    ::testing::UnitTest::GetInstance()->listeners().Append(made);
    return made;
  }();
  return *keeper;
}

}  // namespace

std::string Folder() {
  return TheKeeper().Folder();
}

std::string File(const std::string& name) {
  return Folder() + "/" + name;
}

std::string FreshName(const std::string& stem) {
  return TheKeeper().FreshName(stem);
}

}  // namespace test_folder
