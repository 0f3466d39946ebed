// Work done in a child process, with its results coming back through a pipe: the demo's start-up,
// and the material scripts. A crash or an endless run there is reported instead of ending the tool.
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "check.h"
#include "child.h"
#include "testing/testing.h"

namespace contentcheck {
namespace {

// >> Records: length-prefixed fields, "<decimal length>:<bytes>"

void Put(std::string& out, const std::string& field) { out += std::to_string(field.size()) + ":" + field; }

// From "3:abc" at 0 this takes "abc" and moves `at` to 5, the start of the next record. When the
// record is cut short or malformed it returns false and leaves `at` and `field` alone, which is
// how the readers below notice a child that stopped in mid-write.
bool Take(const std::string& in, std::size_t& at, std::string& field) {
    const std::size_t colon = in.find(':', at);
    // At least one digit is needed, and the limit of 12 keeps the sum below from overflowing a
    // 64-bit size_t.
    if (colon == std::string::npos || colon == at || colon - at > 12) return false;
    std::size_t length = 0;
    for (std::size_t i = at; i < colon; ++i) {
        if (in[i] < '0' || in[i] > '9') return false;
        length = length * 10 + static_cast<std::size_t>(in[i] - '0');
    }
    // Compared with what is left rather than by adding to the position, so a huge length cannot
    // wrap around. The colon lies inside `in`, so the subtraction cannot go below 0.
    if (length > in.size() - colon - 1) return false;
    field = in.substr(colon + 1, length);
    at = colon + 1 + length;
    return true;
}

bool TakeInt(const std::string& in, std::size_t& at, int& value) {
    std::string field;
    // 11 characters are enough for the longest int, "-2147483648".
    if (!Take(in, at, field) || field.empty() || field.size() > 11) return false;
    char* end = nullptr;
    const long parsed = std::strtol(field.c_str(), &end, 10);
    if (*end != '\0') return false;
    value = static_cast<int>(parsed);
    return true;
}

// Why a child gave no full result, in the words of this tool.
std::string Failure(const tools::ChildResult& child, double timeoutSeconds) {
    if (!child.timedOut) return child.Failure();
    const int seconds = static_cast<int>(timeoutSeconds);
    return "did not end within " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds") +
           " (see --timeout)";
}

// The order of the fields is the protocol: RunStartup takes them back in the same order, with the
// box count ahead of the boxes. Nothing is sent until the run has returned, so a crash during it
// leaves the output empty.
int StartupChild(const std::string& folder, int output) {
    standin::testing::RunOptions options;
    options.folder = folder;
    options.closeAfterFrame = 1;
    options.maxFrames = 1;
    const standin::testing::RunResult result = standin::testing::Run(options);
    std::string out;
    Put(out, result.loaded ? "1" : "0");
    Put(out, result.loadError);
    Put(out, std::to_string(result.exitCode));
    Put(out, std::to_string(result.framesPresented));
    Put(out, std::to_string(result.messageBoxes.size()));
    for (const auto& box : result.messageBoxes) {
        Put(out, box.caption);
        Put(out, box.text);
    }
    // Status 2 makes the parent treat a broken write as a failed start-up.
    return tools::WriteAll(output, out) ? 0 : 2;
}

}  // namespace

Startup RunStartup(const std::string& folder, double timeoutSeconds) {
    Startup startup;
    const tools::ChildResult outcome =
        tools::RunInChild([&](int output) { return StartupChild(folder, output); }, timeoutSeconds);
    std::size_t at = 0;
    std::string loaded;
    int boxes = 0;
    if (!outcome.Failure().empty() || !Take(outcome.output, at, loaded) || !Take(outcome.output, at, startup.failure) ||
        !TakeInt(outcome.output, at, startup.exitCode) || !TakeInt(outcome.output, at, startup.framesPresented) ||
        !TakeInt(outcome.output, at, boxes) || boxes < 0) {
        // A child that gave no full answer counts as loaded, so that `loaded` is false just when
        // the child itself said so.
        startup.loaded = true;
        const std::string why = Failure(outcome, timeoutSeconds);
        // `why` is empty when the child exited with status 0 but its record is not whole, as when
        // the program calls exit(0) during start-up.
        startup.failure = "the demo's start-up " + (why.empty() ? std::string("ended the process") : why);
        return startup;
    }
    startup.loaded = loaded == "1";
    for (int i = 0; i < boxes; ++i) {
        Box box;
        if (!Take(outcome.output, at, box.caption) || !Take(outcome.output, at, box.text)) break;
        // Folds neighbours alone, so that the order shown is kept: boxes A A B A become A twice, B
        // once, A once.
        if (!startup.boxes.empty() && startup.boxes.back().caption == box.caption &&
            startup.boxes.back().text == box.text) {
            ++startup.boxes.back().times;
        } else {
            startup.boxes.push_back(box);
        }
    }
    return startup;
}

// The child sends three kinds of record: M with a material's index, P with the three texts of a
// problem, N with a named path. For material 2 the bytes are "1:M1:2". Whatever arrived whole is
// kept in the report even when the child then fails.
MaterialReport RunMaterialChecks(double timeoutSeconds) {
    // Each event goes out as soon as it happens, so a crash still leaves what came before it.
    const tools::ChildResult outcome = tools::RunInChild(
        [](int output) {
            auto send = [output](std::initializer_list<std::string> fields) {
                std::string record;
                for (const std::string& field : fields) Put(record, field);
                // A sink callback has no result to pass a failure through, so the child ends here
                // and the parent sees status 2.
                if (!tools::WriteAll(output, record)) _exit(2);
            };
            MaterialSink sink;
            sink.started = [&](int material) { send({"M", std::to_string(material)}); };
            sink.found = [&](const Problem& problem) { send({"P", problem.file, problem.subject, problem.text}); };
            sink.named = [&](const std::string& path) { send({"N", path}); };
            CheckMaterials(sink);
            return 0;
        },
        timeoutSeconds);

    MaterialReport report;
    // Stays -1 until the first M record, which CheckMaterials sends after its settings check.
    int current = -1;
    std::size_t at = 0;
    for (std::string kind; Take(outcome.output, at, kind);) {
        std::string a, b, c;
        // A record whose fields are cut off fails its condition, matches none of the others and
        // reaches the break, so half a record is never reported.
        if (kind == "M" && TakeInt(outcome.output, at, current)) continue;
        if (kind == "P" && Take(outcome.output, at, a) && Take(outcome.output, at, b) && Take(outcome.output, at, c)) {
            report.problems.push_back({a, b, c});
            continue;
        }
        if (kind == "N" && Take(outcome.output, at, a)) {
            report.paths.push_back(a);
            continue;
        }
        break;
    }
    if (!outcome.Failure().empty()) {
        // The failure is laid to the material started last. When none had started, the first
        // material file stands in, so that the problem still names a file.
        const std::string file = current >= 0 && current < ContentFormat::kSceneMaterialCount ? kMaterialFiles[current] : kMaterialFiles[0];
        report.problems.push_back({file, "", "checking this material file " + Failure(outcome, timeoutSeconds)});
    }
    return report;
}

}  // namespace contentcheck
