#pragma once
// A capture component on the scripted card library, with its protected state in reach.
#include <gtest/gtest.h>

#include <memory>

#include "capture/TKavex.h"
#include "scripted_kx.h"

class OpenKavex : public TKavex {
 public:
  using TKavex::FBitCount;
  using TKavex::FBitCountSet;
  using TKavex::FBitmapInfo;
  using TKavex::FBitmapInfoHeader;
  using TKavex::FCaptureSize;
  using TKavex::FReadThread;
  using TKavex::FSizeSet;
  using TKavex::FStream;
  using TKavex::RebuildFrameBuffer;
  using TKavex::TKavex;
};

class KavexTest : public ::testing::Test {
 protected:
  // A component in design mode runs no pump: the tests drive ReadImage themselves.
  std::unique_ptr<OpenKavex> MakeKavex(scripted_kx::Script script = {}) {
    scripted_kx::Reset(std::move(script));
    owner_ = std::make_unique<TComponent>(nullptr);
    owner_->SetDesigning(true);
    auto kavex = std::make_unique<OpenKavex>(owner_.get());
    scripted_kx::TakeCalls();
    return kavex;
  }

  std::unique_ptr<TComponent> owner_;
};
