#pragma once
// A component on a fresh pseudo-terminal pair, with a handler that collects what it delivers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "comthread.h"
#include "pty_pair.h"

class ComFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    TComThread::SetDeviceOverride(pty.path());
    com = std::make_unique<TComThread>(nullptr);
  }
  void TearDown() override {
    com.reset();
    TComThread::SetDeviceOverride("");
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

  PtyPair pty;
  std::unique_ptr<TComThread> com;
  std::vector<std::string> packets;
  std::vector<TObject*> senders;
};
