// Web threads hammering the decoder functions while the decoder type changes and decoder managers are
// added and removed; shared by the sanitizer test and the ThreadSanitizer program. Needs a private
// network namespace (the drivers bind UDP port 30 on loopback).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CBuffer.h"
#include "CDecoderManagement.h"
#include "RecorderTestSupport.h"

namespace rtest {

struct HammerCounts {
  long mCalls = 0;
  long mTypeChanges = 0;
  long mAdded = 0;
  long mRemoved = 0;
};

inline HammerCounts RunDecoderHammer(int aMilliseconds, int aWebThreads) {
  FakeHost lHost;
  // Decoder port 9 on loopback: nobody listens, so the links keep trying.
  for (int i = 0; i < 8; i++) {
    std::string lSection = "Decoder" + std::to_string(i);
    lHost.Set(lSection, "DecoderIp", "127.0.0.1");
    lHost.Set(lSection, "DecoderPort", "9");
  }
  CDecoderManagement::SetDriverFactory(&MakeTestDriver);
  HammerCounts lCounts;
  std::atomic<long> lCalls{0};
  std::atomic<bool> lStop{false};
  {
    CDecoderInstances lInstances;
    lInstances.Append(std::make_shared<CDecoderManagement>(&lHost, 0));
    lInstances.Append(std::make_shared<CDecoderManagement>(&lHost, 1));

    std::vector<std::thread> lWeb;
    for (int t = 0; t < aWebThreads; t++) {
      lWeb.emplace_back([&, t] {
        std::mt19937 lRandom(static_cast<unsigned>(t) * 7919u + 1u);
        while (!lStop) {
          std::shared_ptr<CDecoderManagement> lManager = lInstances.Get(lRandom() % 4);
          if (!lManager) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
          }
          char* lAnswer = nullptr;
          CBuffer lBuffer(0);
          char lMode[16];
          DecoderParams_t lParams;
          switch (lRandom() % 12) {
            case 0: lManager->GetState(); break;
            case 1: lManager->IsConnected(); break;
            case 2: lManager->GetMsSinceLastActivity(); break;
            case 3: lManager->GetStoredLoopStatuses(&lBuffer); break;
            case 4: lManager->GetStoredDecoderInformations(&lBuffer); break;
            case 5: lManager->SetLoopPower(1, 40, -1); break;
            case 6: lManager->GetLoopPower(1); break;
            case 7: lManager->SendExpertCommand(4, "", &lAnswer); break;
            case 8: lManager->Start(false); lManager->Stop(true); break;
            case 9: lManager->GetParams(&lParams); lManager->GetDecoderMode(lMode); break;
            case 10: lManager->SetDecoderMode((lRandom() & 1) ? "race" : "config"); break;
            default:
              // Waits on the decoder's thread; only now and then, it takes up to two seconds.
              if (t == 0) lManager->SendExpertCommand(1, "ATI", &lAnswer);
              break;
          }
          free(lAnswer);
          lCalls++;
        }
      });
    }

    // The operator's thread: type changes, decoders added and removed.
    std::mt19937 lRandom(12345);
    auto lEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMilliseconds);
    const DecoderType kTypes[] = {DecoderType_BeChronizedG2, DecoderType_BeChronizedG3, DecoderType_Chronelec2009};
    while (std::chrono::steady_clock::now() < lEnd) {
      unsigned lCount = lInstances.Count();
      switch (lRandom() % 3) {
        case 0: {
          std::shared_ptr<CDecoderManagement> lManager = lInstances.Get(lRandom() % lCount);
          if (lManager) lManager->SetDecoderType(kTypes[lRandom() % 3]);
          lCounts.mTypeChanges++;
          break;
        }
        case 1:
          if (lCount < 4) {
            lInstances.Append(std::make_shared<CDecoderManagement>(&lHost, lCount));
            lCounts.mAdded++;
          }
          break;
        default:
          if (lInstances.RemoveLast(1)) lCounts.mRemoved++;
          break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    lStop = true;
    for (std::thread& lThread : lWeb) lThread.join();
    lInstances.TakeAll();
  }
  CDecoderManagement::SetDriverFactory(nullptr);
  lCounts.mCalls = lCalls;
  return lCounts;
}

}  // namespace rtest
