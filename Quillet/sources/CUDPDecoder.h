// The UDP face of the simulated decoder: AT configuration requests on port 32 for a BeChronized G2,
// the CE protocol on port 2008 for the Chronelec types (answers and passing records). It listens on
// interface 0 and, once a request has come in, answers its sender through a layer bound to the same
// local port.
#pragma once

#include "CThread.h"
#include "DecoderTypes.h"
#include "cppMutex.h"

class CDecoderHardware;
class CUDPLayer;
class CBuffer;
class CATAnswer;
class CCECommand;
class cmd_P;

class CUDPDecoder : public CThread {
 public:
  explicit CUDPDecoder(CDecoderHardware* apHardware);

 protected:
  ~CUDPDecoder() override;
  VELKORERR taskbody(void* aiArgs) override;

 public:
  virtual VELKORERR ReopenAnswerSocket(CBuffer* apReceived, const char* aiszLocalAddress);
  virtual void HandleATRequest(CBuffer* apReceived, const char* aiszLocalAddress);
  virtual void HandleCECommand(CBuffer* apReceived, const char* aiszLocalAddress);

  // Hardware's thread: sends one passing as a CE passing record and waits for its acknowledgement.
  void SendPassing(cmd_P* apPassing);
  VELKORERR OpenAnswerSocket(CBuffer* apReceived, const char* aiszLocalAddress);
  // Encodes and deletes the answer (a CATAnswer or a CCECommand), writes it on the current layer.
  VELKORERR SendAnswer(CATAnswer* apAnswer);
  VELKORERR SendAnswer(CCECommand* apAnswer);

  unsigned GetLocalPort() const;

 private:
  VELKORERR WriteOnCurrentLayer(CBuffer* apBuffer);
  // Task thread only: closes and releases the current layer once its thread has stopped.
  void DropCurrentLayer();

  CDecoderHardware* cpHardware;
  DecoderType ciDecoderType;
  // Replaced only by the task's thread, under the mutex; the hardware's thread writes under it.
  CUDPLayer* cpUDPRWLayer = nullptr;
  CcppMutex ciLayerMutex;
  CcppSemaphore ciValidateSemaphore;
};
