// Quillet: plays one timing decoder on the network until a key is pressed (a byte on standard input
// when it is a pipe, a key on a terminal) or SIGINT/SIGTERM arrives.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "CDecoderHardware.h"
#include "CThread.h"
#include "DecoderTypes.h"
#include "QuilletConsole.h"
#include "QuilletSettings.h"
#include "VelkorLog.h"

namespace {

const char kVersion[] = "2.07.2503.1471";

volatile sig_atomic_t gbStopRequested = 0;

void OnStopSignal(int) { gbStopRequested = 1; }

void SleepMS(long aMS) {
  struct timespec lPause = {aMS / 1000, (aMS % 1000) * 1000000L};
  // A signal cuts the pause short, so that a stop order is seen at once.
  nanosleep(&lPause, nullptr);
}

// The console's key test: standard input is read only to tell whether a key waits, never consumed.
class CKeyboard {
 public:
  CKeyboard() {
    struct stat lStat;
    if (isatty(STDIN_FILENO)) {
      if (tcgetattr(STDIN_FILENO, &ciSaved) == 0) {
        struct termios lRaw = ciSaved;
        lRaw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        lRaw.c_cc[VMIN] = 0;
        lRaw.c_cc[VTIME] = 0;
        cibRestore = tcsetattr(STDIN_FILENO, TCSANOW, &lRaw) == 0;
        cibWatch = true;
      }
    } else if (fstat(STDIN_FILENO, &lStat) == 0 && S_ISFIFO(lStat.st_mode)) {
      cibWatch = true;
    }
  }
  ~CKeyboard() {
    if (cibRestore) tcsetattr(STDIN_FILENO, TCSANOW, &ciSaved);
  }
  CKeyboard(const CKeyboard&) = delete;
  CKeyboard& operator=(const CKeyboard&) = delete;

  // A closed pipe is no key press: the program then runs until a signal stops it.
  bool KeyHit() const {
    int lWaiting = 0;
    return cibWatch && ioctl(STDIN_FILENO, FIONREAD, &lWaiting) == 0 && lWaiting > 0;
  }

 private:
  struct termios ciSaved;
  bool cibRestore = false;
  bool cibWatch = false;
};

void PrintBanner() {
  QuilletPrintf("== Simulation de decodeur/boucle ==\n");
  QuilletPrintf("== Version %s ==\n", kVersion);
  QuilletPrintf("Ce programme va lire le fichier %s\n", QUILLET_FRAME_FILE);
  QuilletPrintf("Si le fichier n'existe pas, des donnees aleatoires seront alors generees\n");
  QuilletPrintf("Arguments possible:\n");
  QuilletPrintf("--loop\t\t\t\tPour lire le fichier en boucle (sinon s'arrete a la fin)\n");
  QuilletPrintf("--nowait\t\t\tDemarre la lecture immediatement (sans attendre le debut reel)\n");
  for (int t = DecoderType_BeChronizedG2; t <= DecoderType_ChronelecRFID2023; t++) {
    const char* lName = GetDecoderTypeAsString(static_cast<DecoderType>(t));
    QuilletPrintf("--%s\t\t\t\tSe comporte comme un decodeur %s\n", lName, lName);
  }
  QuilletPrintf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  PrintBanner();
  Velkor_Init();

  struct sigaction lAction;
  memset(&lAction, 0, sizeof lAction);
  lAction.sa_handler = OnStopSignal;
  sigemptyset(&lAction.sa_mask);
  sigaction(SIGINT, &lAction, nullptr);
  sigaction(SIGTERM, &lAction, nullptr);
  signal(SIGPIPE, SIG_IGN);

  QuilletSettings lSettings = QuilletSettings_FromEnvironment();
  DecoderType lType = DecoderType_BeChronizedG2;
  for (int i = 0; i < argc; i++) {
    const char* lArg = argv[i];
    if (!strcmp(lArg, "--loop")) {
      lSettings.mibLoop = true;
      QuilletPrintf("=> LOOP MODE!\n");
      continue;
    }
    if (!strcmp(lArg, "--nowait")) {
      lSettings.mibNoWait = true;
      QuilletPrintf("=> NO WAIT!\n");
      continue;
    }
    for (int t = DecoderType_BeChronizedG2; t <= DecoderType_ChronelecRFID2023; t++) {
      const char* lName = GetDecoderTypeAsString(static_cast<DecoderType>(t));
      if (!strncmp(lArg, "--", 2) && !strcmp(lArg + 2, lName)) {
        lType = static_cast<DecoderType>(t);
        QuilletPrintf("=> %s !\n", lName);
        break;
      }
    }
  }

  CKeyboard lKeyboard;
  CDecoderHardware* lHardware = new CDecoderHardware(lType);
  lHardware->SetSettings(lSettings);
  lHardware->Open();
  SleepMS(500);
  QuilletPrintf("Appuyer sur une touche pour quitter.\n");

  while (!gbStopRequested && !lKeyboard.KeyHit()) SleepMS(1000);

  if (lHardware->IsOpen()) {
    lHardware->Close();
    while (lHardware->TaskIsRunning()) SleepMS(100);
  }
  lHardware->Release();
  // Released threads delete themselves: let them finish before the library goes away.
  for (int i = 0; i < 100 && Velkor_GetLiveThreadCount() > 0; i++) SleepMS(100);

  Velkor_Destroy();
  return 0;
}
