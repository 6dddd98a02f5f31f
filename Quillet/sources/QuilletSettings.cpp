/*
 * Starts from the default settings and replaces a value only when its environment variable holds a
 * decimal number within range.
 */
#include "QuilletSettings.h"

#include <cerrno>
#include <cstdlib>

namespace {

void Override(const char* aName, uint32_t aMin, uint32_t aMax, uint32_t* aValue) {
  const char* lText = getenv(aName);
  if (!lText || !*lText) return;
  char* lEnd = nullptr;
  errno = 0;
  unsigned long lValue = strtoul(lText, &lEnd, 10);
  // "250ms" stops at the 'm' and "-1" wraps to a huge value above aMax, so both keep the default.
  if (errno != 0 || *lEnd != 0 || lValue < aMin || lValue > aMax) return;
  *aValue = static_cast<uint32_t>(lValue);
}

}  // namespace

QuilletSettings QuilletSettings_FromEnvironment() {
  QuilletSettings lSettings;
  Override("QUILLET_TEST_NOWAIT_LEAD_MS", 0, 600000, &lSettings.miNoWaitLeadMS);
  Override("QUILLET_TEST_STATUS_TICKS", 1, 100000, &lSettings.miStatusTicks);
  Override("QUILLET_TEST_ACK_WAIT_MS", 1, 600000, &lSettings.miAckWaitMS);
  return lSettings;
}
