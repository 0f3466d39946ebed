// Fill rate of the tiled rasterizer: many mid-sized triangles with depth testing and two varyings,
// shaded by a trivial pixel stage, at 640x480 and 1920x1080, one thread and all threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <vector>

#include "d3d9/raster/pool.h"
#include "d3d9/raster/rasterizer.h"
#include "measure.h"

namespace {

using namespace standin;
using namespace standin::raster;

struct Scene {
    int width, height;
    std::vector<std::uint32_t> color;
    std::vector<std::uint16_t> depth;
    std::vector<ShadedVertex> vertices;
    RenderState state;
};

// `triangles` random triangles of about `size` pixels across, perspective-free, random depth.
Scene MakeScene(int width, int height, int triangles, float size) {
    Scene s{width, height, std::vector<std::uint32_t>(static_cast<std::size_t>(width) * height),
            std::vector<std::uint16_t>(static_cast<std::size_t>(width) * height, 0xFFFF), {}, {}};
    s.state.cull = CullMode::None;
    s.state.viewport = Viewport{0, 0, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 0, 1};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int t = 0; t < triangles; ++t) {
        float cx = unit(rng) * 2 - 1, cy = unit(rng) * 2 - 1, z = unit(rng);
        for (int k = 0; k < 3; ++k) {
            ShadedVertex v{};
            v.position[0] = cx + (unit(rng) - 0.5f) * 2 * size / width;
            v.position[1] = cy + (unit(rng) - 0.5f) * 2 * size / height;
            v.position[2] = z;
            v.position[3] = 1.0f;
            for (int i = 0; i < 2; ++i)
                for (int c = 0; c < 4; ++c) v.varyings[i][c] = unit(rng);
            s.vertices.push_back(v);
        }
    }
    return s;
}

class Modulate final : public PixelShader {
public:
    void Shade(const PixelBatch& in, PixelOutput& out) const override {
        for (int c = 0; c < 4; ++c)
            for (int l = 0; l < kLanes; ++l) out.color.c[c].v[l] = in.varyings[0].c[c].v[l] * in.varyings[1].c[c].v[l];
    }
};

// Draws the scene once per iteration and reports shaded pixels and triangles per second.
void RunScene(benchmark::State& st, Scene& scene, unsigned threads) {
    Modulate shader;
    Pool pool(threads);
    Rasterizer rasterizer(pool);
    DrawCall d;
    d.state = &scene.state;
    d.color = ColorTarget{scene.color.data(), scene.width, scene.height, static_cast<std::size_t>(scene.width) * 4};
    d.depth = DepthTarget{scene.depth.data(), scene.width, scene.height, static_cast<std::size_t>(scene.width) * 2};
    d.vertices = scene.vertices.data();
    d.vertexCount = scene.vertices.size();
    d.primitive = PrimitiveType::TriangleList;
    d.primitiveCount = scene.vertices.size() / 3;
    d.varyingCount = 2;
    d.shader = &shader;
    std::size_t shaded = 0;
    for (auto _ : st) {
        // Clear depth each time so that every iteration does the same work.
        std::fill(scene.depth.begin(), scene.depth.end(), 0xFFFF);
        DrawResult r = rasterizer.Draw(d);
        shaded += r.stats.pixelsShaded;
        benchmark::DoNotOptimize(scene.color.data());
    }
    st.counters["threads"] = threads;
    st.counters["pixels/s"] = benchmark::Counter(static_cast<double>(shaded), benchmark::Counter::kIsRate);
    st.counters["triangles/s"] =
        benchmark::Counter(static_cast<double>(d.primitiveCount) * st.iterations(), benchmark::Counter::kIsRate);
}

unsigned Threads(benchmark::State& st, int arg) {
    return st.range(arg) ? measure::UsableCores() : 1u;
}

// 5000 triangles about 60 pixels across: bound by traversal and pixel output.
void BM_FillRate(benchmark::State& st) {
    Scene scene = MakeScene(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)), 5000, 60.0f);
    RunScene(st, scene, Threads(st, 2));
}

// 100000 triangles about 4 pixels across at 640x480, like a dense mesh: bound by set-up and binning.
void BM_TriangleRate(benchmark::State& st) {
    Scene scene = MakeScene(640, 480, 100000, 4.0f);
    RunScene(st, scene, Threads(st, 0));
}

// Four separate objects, each a cluster of 3000 triangles over a sixth of the screen, like the
// demo's frame: drawn one by one (each draw waits for its few tiles) or submitted and flushed once.
void BM_FourObjects(benchmark::State& st) {
    const int width = 640, height = 480;
    const bool batched = st.range(0) != 0;
    std::vector<std::uint32_t> color(static_cast<std::size_t>(width) * height);
    std::vector<std::uint16_t> depth(color.size(), 0xFFFF);
    std::vector<Scene> objects;
    const float centres[4][2] = {{-0.6f, 0.5f}, {0.6f, 0.5f}, {-0.6f, -0.5f}, {0.6f, -0.5f}};
    for (const auto& c : centres) {
        Scene o = MakeScene(width / 6, height / 6, 3000, 12.0f);
        for (ShadedVertex& v : o.vertices) {  // squeeze into a sixth of the screen around c
            v.position[0] = c[0] + v.position[0] / 6;
            v.position[1] = c[1] + v.position[1] / 6;
        }
        o.state.viewport = Viewport{0, 0, width, height, 0, 1};
        objects.push_back(std::move(o));
    }
    Modulate shader;
    Pool pool(measure::UsableCores());
    Rasterizer rasterizer(pool);
    std::vector<DrawCall> draws;
    for (Scene& o : objects) {
        DrawCall d;
        d.state = &o.state;
        d.color = ColorTarget{color.data(), width, height, static_cast<std::size_t>(width) * 4};
        d.depth = DepthTarget{depth.data(), width, height, static_cast<std::size_t>(width) * 2};
        d.vertices = o.vertices.data();
        d.vertexCount = o.vertices.size();
        d.primitiveCount = o.vertices.size() / 3;
        d.varyingCount = 2;
        d.shader = &shader;
        draws.push_back(d);
    }
    for (auto _ : st) {
        std::fill(depth.begin(), depth.end(), 0xFFFF);
        for (const DrawCall& d : draws) {
            if (batched)
                rasterizer.Submit(d);
            else
                rasterizer.Draw(d);
        }
        if (batched) rasterizer.Flush();
        benchmark::DoNotOptimize(color.data());
    }
}

// The fixed cost of one small draw (12 triangles over a tenth of the screen), where waking the
// pool is most of the work.
void BM_SmallDraw(benchmark::State& st) {
    Scene scene = MakeScene(640, 480, 12, 40.0f);
    RunScene(st, scene, Threads(st, 0));
}

// One fork-join of the pool with a trivial task per thread: the floor under every parallel phase.
void BM_ParallelFor(benchmark::State& st) {
    Pool pool(st.range(0) ? 0 : 1);
    std::atomic<int> sum{0};
    auto job = [](void* context, std::size_t i) { static_cast<std::atomic<int>*>(context)->fetch_add(int(i)); };
    for (auto _ : st) pool.ParallelFor(pool.threadCount(), job, &sum);
    benchmark::DoNotOptimize(sum.load());
}

BENCHMARK(BM_ParallelFor)->ArgNames({"allThreads"})->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK(BM_SmallDraw)->ArgNames({"allThreads"})->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK(BM_FourObjects)->ArgNames({"batched"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_FillRate)
    ->ArgNames({"width", "height", "allThreads"})
    ->Args({640, 480, 0})
    ->Args({640, 480, 1})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_TriangleRate)->ArgNames({"allThreads"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
