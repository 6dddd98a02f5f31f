// The Ceres face of a simulated BeChronized G2 or G3 decoder: a TCP server on port 4001 that reads
// the Recorder's commands, acts on the simulated decoder and answers as the decoder type would, and
// sends the passings and loop statuses that the hardware hands to it.
#pragma once

#include <map>
#include <string>

#include "CThread.h"
#include "cppMutex.h"

class CDecoderHardware;
class CTCPServerLayer;
class CCeresCommand;
class CCeresCommandParser;
class CBuffer;
class cmd_P;

class CTCPDecoder : public CThread {
 public:
  static constexpr unsigned kPort = 4001;

  explicit CTCPDecoder(CDecoderHardware* apHardware);

 protected:
  ~CTCPDecoder() override;
  VELKORERR taskbody(void* aiArgs) override;

 public:
  // Hardware's thread. For a G2, waits for the acknowledgement.
  // True when a G2's passing was acknowledged in time.
  bool SendPassing(cmd_P* apPassing);
  void SendStatus(bool aibReport);
  // Acts on one received command and deletes it.
  void HandleCommand(CTCPServerLayer* apLayer, CCeresCommand* apCommand);

 private:
  // Sends the buffer to every connected client; deletes it.
  void SendToAll(CBuffer* apBuffer);
  void SendCommand(CCeresCommand* apCommand);
  void DropParsers();

  CDecoderHardware* cpHardware;
  CTCPServerLayer* cpLayer = nullptr;
  // Guards cpLayer against the hardware's thread writing while the task sets it up or tears it down.
  CcppMutex ciLayerMutex;
  CcppSemaphore ciValidateSemaphore;
  // One parser per connected client ("address:port"), so that the bytes of two programs never mix.
  std::map<std::string, CCeresCommandParser*> ciParsers;
};
