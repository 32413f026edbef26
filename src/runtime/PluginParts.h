// The two parts the shell makes and holds, as the shell sees them: the data module and the
// settings window. Declared here, below both, so that neither needs the shell to say what
// it offers it.
#pragma once

namespace kondral::runtime {

// The data module DmB2 (class TDmB2): made by the first BKC_OnStart, before the settings
// window, and kept until the end of BKC_OnExit (until unload when a thread was left
// running). Main thread only.
class DataModule {
  public:
    virtual ~DataModule() = default;
    // BKC_OnStart, every call, after the paths are set: the timer, the download at start.
    virtual void started() = 0;
    // BKC_OnExit, first step: the upload at exit. Reports its own failures.
    virtual void exitUpload() = 0;
};

// The settings window FrmKondral (class TFrmKondral): made by the first BKC_OnStart right
// after the data module, and kept until the end of BKC_OnExit (until unload when a thread
// was left running). Main thread only.
class SettingsWindow {
  public:
    virtual ~SettingsWindow() = default;
    // BKC_OnPlugInSetup and the menu command: show the window, or bring it to the front.
    virtual void showWindow() = 0;
    // BKC_OnExit, second step: hide the window.
    virtual void closeWindow() = 0;
};

}  // namespace kondral::runtime
