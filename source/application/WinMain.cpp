/*
 * Runs the main window and returns its result as the process exit code.
 */
#include <windows.h>

#include "application/MainWindow.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand) {
    MainWindow* mainWindow = new MainWindow(instance, showCommand);
    const int exitCode = mainWindow->Run();
    delete mainWindow;
    return exitCode;
}
