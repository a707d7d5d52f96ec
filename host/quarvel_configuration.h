// The host's configuration as the engine sees it: how the host was started.
#pragma once

namespace QuarvelCore {

enum class StartTypes : int {
  Service = 0,    // the host runs the engine inside a Windows service (MAPI service mode)
  Desktop = 1,    // an interactive program started by the user
  Scheduled = 2   // a scheduled run of the interactive program
};

class QuarvelConfiguration {
 public:
  // How the host was started; Desktop until the host says otherwise. Read and written whole
  // from any thread.
  static StartTypes StartType();
  static void SetStartType(StartTypes type);
};

}  // namespace QuarvelCore
