// A program module for the harness that misbehaves as MISBEHAVE asks ("abort", "hang", "exit"), so that
// the tools' handling of a program that crashes, never ends or ends the process can be tested.
#include <windows.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    const char* how = std::getenv("MISBEHAVE");
    if (!how) return 0;  // ends at once, with no window and no frame
    if (std::strcmp(how, "abort") == 0) std::abort();
    if (std::strcmp(how, "hang") == 0)
        for (;;) pause();
    if (std::strcmp(how, "exit") == 0) std::exit(7);
    return 0;
}
