// The recorder: gathers the chosen frame as the demo draws it.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "recording.h"

namespace inspect {

struct Options {
    int frame = 1;
    std::string out;            // output folder, absolute; empty for none
    std::vector<Pixel> pixels;  // pixels of interest
    int draw = 0;               // --draw K (from 1); 0 for none
    bool trace = false;
    long long vertex = -1;      // --vertex V; -1 for none
    bool traceAll = false;      // keep every fragment and trace every pixel shaded (for the page)
};

class Recorder {
public:
    explicit Recorder(const Options& options) : options_(options) { recording_.frame = options.frame; }
    // One draw of the frame, inside its call; false with `problem` set when it cannot be kept.
    bool Draw(int number, const standin::d3d9::DrawRecord& record, std::string& problem);
    // The frame's calls, in any order.
    void Finish(std::vector<standin::RecordedCall> calls);
    // Writes a file into the output folder (nothing without one).
    bool Write(const std::string& name, const std::string& bytes, std::string& problem);

    Recording& recording() { return recording_; }
    const std::vector<std::uint32_t>& LastAfter() const { return lastAfter_; }

private:
    const Options& options_;
    Recording recording_;
    std::set<std::string> texturesWritten_;
    std::vector<std::uint32_t> lastAfter_;
};

// The views of a recording: frame.json, frame.js and index.html in the output folder, and the text of
// a pixel's history and of the traces.
std::string FrameJson(const Recording& recording);
std::string PageScript(const Recording& recording, const std::string& json, const std::string& folder);
std::string PageHtml();
// draw-K-traces.js: a draw's traces as a script the page loads when a pixel of the draw is chosen.
std::string TraceScript(int draw, int width, const PixelTraces& traces);
// draw-K-fragments.js: every fragment of a draw, for the page's pixel histories.
std::string FragmentScript(int draw, const PixelFragments& fragments);
std::string PixelHistory(const Recording& recording, int x, int y);
std::string TraceText(const Trace& trace);

}  // namespace inspect
