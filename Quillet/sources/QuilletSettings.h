// What the program hands to the simulated decoder: its modes and the periods of the simulation.
#pragma once

#include <cstdint>

#define QUILLET_FRAME_FILE "QuilletFrames.txt"

struct QuilletSettings {
  // "--loop": replay the frame file again after its end.
  bool mibLoop = false;
  // "--nowait": the first recorded passing goes out mibNoWaitLeadMS after the file is opened.
  bool mibNoWait = false;
  uint32_t miNoWaitLeadMS = 5000;
  // Ticks of 100 ms between two loop statuses.
  uint32_t miStatusTicks = 51;
  // Wait for the acknowledgement of a sent passing.
  uint32_t miAckWaitMS = 3000;
};

// The defaults above, with the test overrides of the environment (QUILLET_TEST_NOWAIT_LEAD_MS,
// QUILLET_TEST_STATUS_TICKS, QUILLET_TEST_ACK_WAIT_MS) applied when they hold a sensible number.
QuilletSettings QuilletSettings_FromEnvironment();
