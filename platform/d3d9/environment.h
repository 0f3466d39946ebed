// Opt-in settings of the stand-in read from the environment, for looking at the software device
// from a terminal. The program itself reads no environment; these only steer and watch the device.
//
//   STANDIN_FPS=SECONDS           every SECONDS (0.1 to 3600) print frames per second and frame-time
//                                 percentiles to standard error, and once more for the whole run at its
//                                 end (the process's exit, or the end of a harness run)
//   STANDIN_RASTER_THREADS=N      the rasterizer's threads (1 to 256, the calling one included)
#pragma once

namespace standin::d3d9 {

// The rasterizer's thread count for a new device: `chosen` when the harness chose one (not 0),
// else STANDIN_RASTER_THREADS, else 0 (one per core).
unsigned RasterizerThreadsOrEnvironment(unsigned chosen);

// Counts one presented frame towards the STANDIN_FPS report.
void CountPresentedFrame();

// Prints the STANDIN_FPS line of the whole run, if it counted frames, and starts the next run's
// count afresh; at exit it is printed anyway.
void ReportTheWholeRun();

}  // namespace standin::d3d9
