#pragma once
// A component on a fresh pseudo-terminal pair, with a handler that collects what it delivers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "serial/comthread.h"
#include "support/pty_far_end.h"
#include "support/serve_until.h"

class ComFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    com = std::make_unique<TComThread>(nullptr);
    com->SetDevice(pty.Path());
  }
  void TearDown() override {
    com.reset();
    TThread::CheckSynchronize(0);  // reports still queued go with this test
  }

  // Binds the collecting handler and opens the port.
  void OpenCollecting() {
    com->OnPacketReceived = [this](TObject* sender, std::string& buffer) {
      packets.push_back(buffer);
      senders.push_back(sender);
    };
    com->ComInit();
    ASSERT_TRUE(com->Connected()) << com->Status();
  }

  std::string Joined() const {
    std::string all;
    for (const auto& p : packets) all += p;
    return all;
  }

  PtyFarEnd pty;
  std::unique_ptr<TComThread> com;
  std::vector<std::string> packets;
  std::vector<TObject*> senders;
};

// Serves hand-overs for a while: lets whatever should not happen show up.
inline void ServeFor(std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) TThread::CheckSynchronize(5);
}
