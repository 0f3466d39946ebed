// The tiled, threaded rasterizer against the reference on random scenes: bit-identical whatever the
// thread count, with the processor's vector lane loops and with the portable ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <random>
#include <vector>

#include "common/cpu.h"
#include "d3d9/raster/pool.h"
#include "raster_fixture.h"

namespace standin::raster {
namespace {

using testing::Draw;
using testing::Target;

// Random triangles, some huge, some crossing the near or far plane or behind the eye, with random
// depth and `varyings` varyings (at least three). `size` scales them, in clip space.
Draw RandomScene(std::uint32_t seed, int width, int height, int triangles, int varyings = 3, float size = 1.3f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    Draw d;
    d.state.cull = CullMode::None;
    d.state.viewport = Viewport{0, 0, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 0, 1};
    d.varyingCount = varyings;
    for (int t = 0; t < triangles; ++t) {
        float spread = unit(rng) < 0.1f ? 20.0f * size / 1.3f : size;
        float cx = unit(rng) * 2 - 1, cy = unit(rng) * 2 - 1;
        for (int k = 0; k < 3; ++k) {
            float w = 0.5f + unit(rng) * 3.0f;
            if (unit(rng) < 0.03f) w = -w;
            float z = (unit(rng) * 1.2f - 0.1f) * w;
            float x = (cx + (unit(rng) - 0.5f) * spread) * w;
            float y = (cy + (unit(rng) - 0.5f) * spread) * w;
            ShadedVertex v = testing::Clip(x, y, z, w);
            for (int i = 0; i < varyings; ++i)
                for (int c = 0; c < 4; ++c) v.varyings[i][c] = unit(rng) * 1.2f - 0.1f;
            d.vertices.push_back(v);
        }
    }
    return d;
}

// Colour from the varyings and a horizontal difference across each 2x2 quad, so that helper lanes
// matter; kills a pattern of pixels.
PixelShaderFunction Busy(bool writesDepth) {
    return PixelShaderFunction(
        [writesDepth](const PixelBatch& in, PixelOutput& out) {
            for (int l = 0; l < kLanes; ++l) {
                float dx = in.varyings[0].c[0].v[l | 1] - in.varyings[0].c[0].v[l & ~1];
                out.color.c[0].v[l] = in.varyings[0].c[0].v[l] + dx * 8.0f;
                out.color.c[1].v[l] = in.varyings[1].c[1].v[l] * in.varyings[2].c[2].v[l];
                out.color.c[2].v[l] = in.frontFacing ? in.varyings[in.varyingCount - 1].c[3].v[l] : 0.5f;
                out.color.c[3].v[l] = 1.0f;
                out.depth.v[l] = in.depth.v[l] * 0.5f + in.varyings[1].c[0].v[l] * 0.25f;
                if (in.varyings[2].c[0].v[l] < 0.02f) out.killed |= 1u << l;
            }
            out.writesDepth = writesDepth;
        },
        writesDepth);
}

// The same without the quad difference: each lane reads its own inputs alone, so the rasterizer
// may shade neighbouring triangles' lanes of one block together. It says which varying components
// it reads, so that the others are not interpolated: those it reads must come out as the reference's.
class PerLane final : public PixelShader {
public:
    PerLane(bool writesDepth, int varyings) : writesDepth_(writesDepth), varyings_(varyings) {}
    std::uint64_t ReadComponents() const override {
        return 0x3u | 0x3u << 4 | 0x5u << 8 | std::uint64_t{0x8} << (4 * (varyings_ - 1));
    }
    void Shade(const PixelBatch& in, PixelOutput& out) const override {
        for (int l = 0; l < kLanes; ++l) {
            out.color.c[0].v[l] = in.varyings[0].c[0].v[l] * 0.75f + in.varyings[0].c[1].v[l];
            out.color.c[1].v[l] = in.varyings[1].c[1].v[l] * in.varyings[2].c[2].v[l];
            out.color.c[2].v[l] = in.frontFacing ? in.varyings[in.varyingCount - 1].c[3].v[l] : 0.5f;
            out.color.c[3].v[l] = 1.0f;
            out.depth.v[l] = in.depth.v[l] * 0.5f + in.varyings[1].c[0].v[l] * 0.25f;
            if (in.varyings[2].c[0].v[l] < 0.02f) out.killed |= 1u << l;
        }
        out.writesDepth = writesDepth_;
    }
    bool WritesDepth() const override { return writesDepth_; }
    bool LanesIndependent() const override { return true; }

private:
    bool writesDepth_;
    int varyings_;
};

TEST(Threading, ResultIsIdenticalForAnyThreadCountAndMatchesTheReference) {
    struct Case {
        const char* name;
        int width, height;
        bool shaderDepth;
        CompareFunc func;
        bool offsetViewport;  // viewport inside the target, depth range 0.2..0.9, culling, write mask
        int varyings;
        bool tiny;  // thousands of small triangles, many of whose tile pieces lie inside one 4x4 block
    } cases[] = {
        {"early depth", 200, 150, false, CompareFunc::LessEqual, false, 3, false},
        {"shader depth", 200, 150, true, CompareFunc::LessEqual, false, 3, false},
        {"greater, odd size", 131, 67, false, CompareFunc::Greater, false, 3, false},
        {"offset viewport", 200, 150, false, CompareFunc::Less, true, 3, false},
        {"every varying", 200, 150, false, CompareFunc::LessEqual, false, kMaxVaryings, false},
        {"tiny triangles", 200, 150, false, CompareFunc::LessEqual, false, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Draw scene = c.tiny ? RandomScene(1234, c.width, c.height, 3000, c.varyings, 0.1f)
                            : RandomScene(1234, c.width, c.height, 300, c.varyings);
        scene.state.depthFunc = c.func;
        if (c.offsetViewport) {
            scene.state.viewport = Viewport{10, 7, 150, 120, 0.2f, 0.9f};
            scene.state.cull = CullMode::CounterClockwise;
            scene.state.colorWriteMask = kWriteRed | kWriteGreen;
        }
        const PixelShaderFunction busy = Busy(c.shaderDepth);
        const PerLane perLane(c.shaderDepth, c.varyings);
        const PixelShader* const shaders[] = {&busy, &perLane};
        for (const PixelShader* shaderOf : shaders) {
            SCOPED_TRACE(shaderOf == &busy ? "lanes read their quad" : "lanes independent");
            const PixelShader& shader = *shaderOf;
            const std::uint16_t clearDepth = c.func == CompareFunc::Greater ? 0 : 0xFFFF;

            Target reference(c.width, c.height, 0x11223344, clearDepth);
            DrawResult expected = DrawReference(scene.For(reference, shader));
            ASSERT_TRUE(expected.ok());
            ASSERT_GT(expected.stats.pixelsWritten, 1000u);
            ASSERT_GT(expected.stats.trianglesClipped, 5u);

            for (auto [path, threads] : {std::pair{cpu::Widest(), 1u}, {cpu::Widest(), 2u}, {cpu::Widest(), 3u},
                                         {cpu::Widest(), 8u}, {cpu::Isa::Portable, 1u}, {cpu::Isa::Portable, 3u}}) {
                SCOPED_TRACE(threads);
                SCOPED_TRACE(path != cpu::Isa::Portable ? "vector lane loops" : "portable lane loops");
                cpu::UseAtMost(path);
                Pool pool(threads);
                Rasterizer rasterizer(pool);
                EXPECT_EQ(rasterizer.threadCount(), threads);
                Target target(c.width, c.height, 0x11223344, clearDepth);
                DrawResult result = rasterizer.Draw(scene.For(target, shader));
                ASSERT_TRUE(result.ok());
                EXPECT_EQ(result.stats.pixelsWritten, expected.stats.pixelsWritten);
                EXPECT_EQ(result.stats.trianglesSetUp, expected.stats.trianglesSetUp);
                std::size_t differing = 0, first = 0;
                for (std::size_t i = 0; i < target.color.size(); ++i)
                    if (target.color[i] != reference.color[i] || target.depth[i] != reference.depth[i])
                        if (differing++ == 0) first = i;
                EXPECT_EQ(differing, 0u) << "first at " << first % c.width << "," << first / c.width << ": colour "
                                         << std::hex << target.color[first] << " vs " << reference.color[first]
                                         << ", depth " << target.depth[first] << " vs " << reference.depth[first];
            }
            cpu::UseWidest();
        }
    }
}

TEST(Threading, ManyDrawsOnOneRasterizer) {
    // Several draws in a row reuse the rasterizer's working memory; the picture must match a
    // fresh single-threaded run, and a refused draw in between changes nothing.
    auto shader = Busy(false);
    Pool four(4), one(1);
    Rasterizer threaded(four), single(one);
    Target a(160, 120), b(160, 120);
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        Draw scene = RandomScene(seed, 160, 120, 60);
        ASSERT_TRUE(threaded.Draw(scene.For(a, shader)).ok());
        ASSERT_TRUE(single.Draw(scene.For(b, shader)).ok());
        DrawCall refused = scene.For(a, shader);
        refused.indices = nullptr;
        refused.primitiveCount = scene.vertices.size();
        EXPECT_EQ(threaded.Draw(refused).error, DrawError::TooFewIndices);
    }
    EXPECT_TRUE(a.color == b.color);
    EXPECT_TRUE(a.depth == b.depth);
}

TEST(Threading, BatchedDrawsEqualDrawsOneByOne) {
    // Draws to two targets of different sizes, with the caller's state and vertices reused between
    // submissions: one flush at the end must give what drawing each at once gives. Every other draw
    // shades lanes of neighbouring triangles together, so a draw's pending lanes meet the next draw's.
    auto shader = Busy(false);
    auto depthWriting = Busy(true);
    const PerLane perLane(false, 3);
    Target bigA(200, 150), smallA(70, 90), bigB(200, 150), smallB(70, 90);
    Pool four(4), three(3);
    Rasterizer batched(four), direct(three);

    RenderState state;
    std::vector<ShadedVertex> vertices;
    std::size_t submitted = 0;
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
        bool big = seed % 3 != 0;
        Target& a = big ? bigA : smallA;
        Target& b = big ? bigB : smallB;
        Draw scene = RandomScene(seed, a.width, a.height, 40);
        scene.state.depthFunc = seed % 2 ? CompareFunc::LessEqual : CompareFunc::Greater;
        scene.state.cull = seed % 4 == 0 ? CullMode::Clockwise : CullMode::None;
        const PixelShader& s = seed == 5 ? static_cast<const PixelShader&>(depthWriting)
                               : seed % 2 ? static_cast<const PixelShader&>(shader)
                                          : perLane;
        ASSERT_TRUE(direct.Draw(scene.For(b, s)).ok());

        state = scene.state;
        vertices = scene.vertices;
        DrawCall d = scene.For(a, s);
        d.state = &state;
        d.vertices = vertices.data();
        DrawResult r = batched.Submit(d);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.stats.pixelsWritten, 0u);
        ++submitted;
        // Scribble over what the batch must already have taken.
        state.depthFunc = CompareFunc::Never;
        state.colorWriteMask = 0;
        for (ShadedVertex& v : vertices) v.position[3] = -1;
    }
    EXPECT_EQ(batched.pendingDraws(), submitted);
    EXPECT_TRUE(bigA.color == Target(200, 150).color) << "nothing is drawn before the flush";
    Rasterizer::FlushStats flushed = batched.Flush();
    EXPECT_GT(flushed.pixelsWritten, 0u);
    EXPECT_EQ(batched.pendingDraws(), 0u);
    EXPECT_TRUE(bigA.color == bigB.color);
    EXPECT_TRUE(bigA.depth == bigB.depth);
    EXPECT_TRUE(smallA.color == smallB.color);
    EXPECT_TRUE(smallA.depth == smallB.depth);
    EXPECT_EQ(batched.Flush().pixelsWritten, 0u) << "an empty flush draws nothing";
}

// A flush that copies its picture out gives the same picture whether the source must keep it or may
// be left behind (a discarding swap, whose tiles are drawn straight into the copy), whatever opens the
// tiles: a clear of everything, of part, of depth alone, or nothing over an earlier flush's pixels.
TEST(Threading, FlushCopyIsTheSameWhetherTheSourceIsKeptOrDiscarded) {
    struct Case {
        const char* name;
        std::vector<ClearRect> clears;
        bool clearColor;
    };
    const int w = 200, h = 150;  // tiles cut by both edges
    const std::vector<Case> cases = {
        {"whole clear", {{0, 0, w, h}}, true},
        {"clear of part", {{10, 5, 120, 90}, {150, 100, 200, 150}}, true},
        {"depth alone", {{0, 0, w, h}}, false},
        {"no clear", {}, true},
    };
    auto shader = Busy(false);
    const PerLane perLane(false, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Run {
            Target target{w, h, 0x00102030u}, other{70, 90};
            std::vector<std::uint32_t> copy;
        };
        Run kept, discarded;
        const std::size_t pitch = (w + 13) * 4;  // destination rows longer than the source's
        for (Run* run : {&kept, &discarded}) {
            Pool pool(3);
            Rasterizer rasterizer(pool);
            ASSERT_TRUE(rasterizer.Draw(RandomScene(11, w, h, 30).For(run->target, shader)).ok());  // earlier content
            std::vector<ClearRect> rects = c.clears;
            ClearCall clear;
            if (c.clearColor) clear.color = run->target.Color();
            clear.depth = run->target.Depth();
            clear.colorValue = 0x00405060u;
            clear.depthValue = 0xC000;
            clear.rects = rects.data();
            clear.rectCount = rects.size();
            if (!rects.empty()) rasterizer.Clear(clear);
            for (std::uint32_t seed = 2; seed <= 4; ++seed) {
                Draw scene = RandomScene(seed, w, h, 40);
                ASSERT_TRUE(rasterizer.Submit(scene.For(run->target, seed % 2 ? static_cast<const PixelShader&>(shader) : perLane)).ok());
            }
            ASSERT_TRUE(rasterizer.Submit(RandomScene(9, 70, 90, 20).For(run->other, shader)).ok());
            run->copy.assign(pitch / 4 * h, 0xDEADBEEFu);
            const FrameCopy copy{run->target.Color(), run->copy.data(), pitch, run == &discarded};
            rasterizer.Flush(&copy);
        }
        EXPECT_TRUE(kept.copy == discarded.copy);
        EXPECT_TRUE(kept.target.depth == discarded.target.depth);
        EXPECT_TRUE(kept.other.color == discarded.other.color);
        for (int y = 0; y < h; ++y)
            ASSERT_TRUE(std::equal(kept.target.color.begin() + y * w, kept.target.color.begin() + (y + 1) * w,
                                   kept.copy.begin() + y * (pitch / 4)))
                << "row " << y << " of the copy is not the kept source's";
    }
}

TEST(Threading, FramesDrawnWhileOtherThreadsKeepTheProcessorsBusyMatchOneThread) {
    // Spinning threads of this test take the processors from the pool's, which then lose their cores
    // in the middle of jobs, hand them over while they wait and use fewer threads from one frame to
    // the next; small draws are set up early by the workers. None of it may change a pixel.
    struct Spinners {
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        Spinners() {
            for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
                threads.emplace_back([this] {
                    while (!stop.load(std::memory_order_relaxed)) {
                    }
                });
        }
        ~Spinners() {
            stop = true;
            for (std::thread& t : threads) t.join();
        }
    } spinners;
    auto shader = Busy(false);
    const PerLane perLane(false, 3);
    const int w = 160, h = 120;
    Pool six(6), one(1);
    Rasterizer threaded(six), single(one);
    Target a(w, h), b(w, h);
    std::vector<std::uint32_t> shownA(static_cast<std::size_t>(w) * h), shownB(shownA.size());
    const auto start = std::chrono::steady_clock::now();
    int frames = 0;
    // Long enough for the pool to look at the processors' load a few times.
    for (; frames < 400 && (frames < 20 || std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300));
         ++frames) {
        for (auto [rasterizer, target, shown] : {std::tuple{&threaded, &a, &shownA}, {&single, &b, &shownB}}) {
            const ClearRect all{0, 0, w, h};
            ClearCall clear;
            clear.color = target->Color();
            clear.depth = target->Depth();
            clear.colorValue = 0x00203040u;
            clear.rects = &all;
            clear.rectCount = 1;
            rasterizer->Clear(clear);
            for (std::uint32_t d = 0; d < 3; ++d) {
                Draw scene = RandomScene(static_cast<std::uint32_t>(frames * 3) + d, w, h, 40);
                ASSERT_TRUE(rasterizer->Submit(scene.For(*target, d % 2 ? static_cast<const PixelShader&>(shader) : perLane)).ok());
            }
            const FrameCopy copy{target->Color(), shown->data(), static_cast<std::size_t>(w) * 4, true};
            rasterizer->Flush(&copy);
        }
        ASSERT_TRUE(shownA == shownB) << "frame " << frames;
        ASSERT_TRUE(a.depth == b.depth) << "frame " << frames;
    }
    EXPECT_GE(frames, 20);
}

// Each task of a job, arranged or not, and each posted task runs exactly once, on a thread of the pool,
// however many of its threads the load leaves at work.
TEST(Pool, EveryTaskRunsOnce) {
    struct Runs {
        std::vector<std::atomic<int>> count;
        unsigned threads;
        std::atomic<bool> foreignThread{false};
    };
    auto task = [](void* context, std::size_t i) {
        Runs& runs = *static_cast<Runs*>(context);
        runs.count[i].fetch_add(1);
        if (Pool::ThreadNumber() >= runs.threads) runs.foreignThread = true;
    };
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
        SCOPED_TRACE(threads);
        Pool pool(threads);
        EXPECT_EQ(pool.threadCount(), threads);
        for (std::size_t count : {0u, 1u, 7u, 300u}) {
            SCOPED_TRACE(count);
            Runs runs{std::vector<std::atomic<int>>(std::max<std::size_t>(count, Pool::kPostSlots)), threads};
            pool.ParallelFor(count, task, &runs);
            pool.ParallelFor(count, [](std::size_t i) { return i * 7 % 3; }, task, &runs);
            for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs.count[i], 2) << "task " << i;
            // Posted tasks: up to kPostSlots between two FinishPosted calls, each run once.
            for (auto& c : runs.count) c = 0;
            const std::size_t posted = std::min<std::size_t>(count, Pool::kPostSlots);
            EXPECT_TRUE(pool.Post(posted / 2, task, &runs, 0));
            EXPECT_TRUE(pool.Post(posted - posted / 2, task, &runs, posted / 2));
            EXPECT_EQ(pool.Post(Pool::kPostSlots - posted + 1, task, &runs, 0), false) << "more than the slots";
            pool.FinishPosted();
            for (std::size_t i = 0; i < runs.count.size(); ++i) ASSERT_EQ(runs.count[i], i < posted ? 1 : 0) << "task " << i;
            EXPECT_FALSE(runs.foreignThread);
            pool.FrameDone();  // may change the threads at work, with the load
        }
    }
}

// Two rasterizers on one pool, one of them destroyed while the workers still set up its small draws:
// the other's pictures are a single thread's.
TEST(Pool, ServesRasterizersInTurn) {
    auto shader = Busy(false);
    const int w = 160, h = 120;
    Pool pool(6), one(1);
    Rasterizer single(one);
    Target a(w, h), b(w, h);
    for (std::uint32_t frame = 0; frame < 20; ++frame) {
        {
            Target scratch(w, h);
            Rasterizer dropped(pool);
            for (std::uint32_t d = 0; d < 4; ++d) ASSERT_TRUE(dropped.Submit(RandomScene(100 + d, w, h, 40).For(scratch, shader)).ok());
        }
        Rasterizer kept(pool);
        for (auto [rasterizer, target] : {std::pair{&kept, &a}, {&single, &b}}) {
            for (std::uint32_t d = 0; d < 3; ++d)
                ASSERT_TRUE(rasterizer->Submit(RandomScene(frame * 3 + d, w, h, 40).For(*target, shader)).ok());
            rasterizer->Flush();
        }
        ASSERT_TRUE(a.color == b.color) << "frame " << frame;
        ASSERT_TRUE(a.depth == b.depth) << "frame " << frame;
    }
}

}  // namespace
}  // namespace standin::raster
