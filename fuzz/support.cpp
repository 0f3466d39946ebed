/*
 * Gives a fuzz process one headless device and a private working folder, and passes inputs through
 * them as files, shaders and draws. LLVMFuzzerInitialize has to fix up the paths while the process
 * is still in its starting folder, because the first SetUp moves it into the temporary one. Later
 * SetUp calls return the same Platform. WriteInput relies on that move, since it opens its name
 * relative to the current folder. Set-up failures abort, so a broken environment cannot pass for a
 * run without findings.
 */
#include "support.h"

#include <windows.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <d3dx9.h>

#include "drivers/headless/headless_driver.h"
#include "testing/testing.h"

namespace fuzzing {
namespace {

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcA(window, message, wParam, lParam);
}

[[noreturn]] void Abandon(const char* what) {
    std::fprintf(stderr, "fuzz set-up failed: %s\n", what);
    std::abort();
}

// A crash, a time-out or an out-of-memory stop ends a target without its destructors: a process of
// its own, left waiting on a pipe whose only writer is this one, removes the folder however this one
// ends. It is made before the device's threads exist, and leaves the terminal's process group, so
// that an interrupt reaches it only through the end of its parent.
void RemoveWhenThisProcessEnds(const std::string& folder) {
    // The parent keeps the write end and the watcher the read end; nothing is ever written, only
    // the closing matters.
    int ends[2];
    if (pipe(ends) != 0) Abandon("no pipe for the folder's removal");
    const pid_t watcher = fork();
    if (watcher < 0) Abandon("no process for the folder's removal");
    if (watcher == 0) {
        // While the watcher held a write end itself, its read could never reach the end of the
        // pipe.
        close(ends[1]);
        const int nothing = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3 && nothing >= 0; ++fd) dup2(nothing, fd);  // a reader of its output is not kept
        setpgid(0, 0);
        signal(SIGINT, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        char byte;
        // read returns 0 only at the end of the pipe; an error such as an interrupted call gives
        // -1 and the wait goes on.
        while (read(ends[0], &byte, 1) != 0) {
            // Only the end of the parent (no writer left) ends the wait.
        }
        // "--" keeps the folder's name from being read as an option. _exit runs only if rm cannot
        // be started, and skips the static destructors and buffered output copied from the parent
        // by fork.
        execlp("rm", "rm", "-rf", "--", folder.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The write end stays open on purpose: the system closes it when this process ends, which is
    // what wakes the watcher.
    close(ends[0]);
    // Not inherited by what the target starts (libFuzzer's -fork and -jobs run it again).
    if (fcntl(ends[1], F_SETFD, FD_CLOEXEC) != 0) Abandon("cannot keep the folder's pipe to this process");
}

Platform MakePlatform() {
    // Static because SetDriver is given its address, and installed before the window and Direct3D
    // calls below.
    static standin::HeadlessDriver driver;
    standin::SetDriver(&driver);

    // A folder of its own, with the run folder's data, removed when the process ends.
    struct Folder {
        std::string path;
        // Covers an ordinary exit. The error_code overload keeps a failed removal from throwing
        // out of a destructor; the watcher's rm -rf accepts a folder that is already gone.
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static Folder folder;
    // mkdtemp replaces the X's in place, so the string must be writable and afterwards holds the
    // real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "demo-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) Abandon("no temporary folder");
    folder.path = pattern;
    RemoveWhenThisProcessEnds(pattern);
    std::filesystem::copy(std::filesystem::path(DEMO_RUN_DIR) / "data", std::filesystem::path(pattern) / "data",
                          std::filesystem::copy_options::recursive);
    if (chdir(pattern.c_str()) != 0) Abandon("cannot enter the temporary folder");

    Platform platform;
    WNDCLASSEXA windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = WindowProcedure;
    windowClass.lpszClassName = "FuzzWindow";
    if (!RegisterClassExA(&windowClass)) Abandon("RegisterClassExA");
    platform.window =
        CreateWindowExA(0, "FuzzWindow", "fuzz", 0x00CA0000, 0, 0, 80, 80, nullptr, nullptr, nullptr, nullptr);
    if (!platform.window) Abandon("CreateWindowExA");
    platform.direct3d = Direct3DCreate9(D3D_SDK_VERSION);
    if (!platform.direct3d) Abandon("Direct3DCreate9");
    D3DPRESENT_PARAMETERS parameters = standin::testing::WindowedPresentParameters(platform.window, 64, 64);
    if (FAILED(platform.direct3d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, platform.window,
                                               D3DCREATE_HARDWARE_VERTEXPROCESSING, &parameters, &platform.device)))
        Abandon("CreateDevice");
    return platform;
}

}  // namespace

// The local static makes the platform on the first call, not at program start, so
// LLVMFuzzerInitialize still sees the starting folder.
const Platform& SetUp() {
    static const Platform platform = MakePlatform();
    return platform;
}

std::string WriteInput(const char* name, const std::uint8_t* data, std::size_t size) {
    // Opening with "wb" empties the file, so no tail of a longer earlier input remains. An empty
    // input still leaves an empty file.
    std::FILE* file = std::fopen(name, "wb");
    if (!file) Abandon("cannot write the input file");
    if (size && std::fwrite(data, 1, size, file) != size) Abandon("cannot write the input file");
    std::fclose(file);
    return name;
}

void RequireUsableShader(const Platform& platform, const std::vector<std::uint32_t>& code, const char* maker) {
    // Needs at least one token, since tokens[0] is read below; the callers return early on an
    // empty result.
    std::vector<DWORD> tokens(code.begin(), code.end());
    ID3DXConstantTable* table = nullptr;
    if (FAILED(D3DXGetShaderConstantTable(tokens.data(), &table)) || !table) {
        std::fprintf(stderr, "the shader %s made has no readable constant table\n", maker);
        std::abort();
    }
    table->Release();
    // The upper half of the version token tells the stage: ps_2_0 is 0xFFFF0200 and gives 0xFFFF,
    // vs_3_0 is 0xFFFE0300 and gives 0xFFFE.
    const bool pixel = (tokens[0] >> 16) == 0xFFFF;
    IDirect3DVertexShader9* vertexShader = nullptr;
    IDirect3DPixelShader9* pixelShader = nullptr;
    const HRESULT made = pixel ? platform.device->CreatePixelShader(tokens.data(), &pixelShader)
                               : platform.device->CreateVertexShader(tokens.data(), &vertexShader);
    if (FAILED(made)) {
        std::fprintf(stderr, "the device refuses what %s made\n", maker);
        std::abort();
    }
    if (vertexShader) vertexShader->Release();
    if (pixelShader) pixelShader->Release();
}

// Each file is read once and then served from the map. Adding to a std::map does not move its
// entries, so references handed out earlier stay valid.
const std::vector<DWORD>& DemoShader(const char* name) {
    static std::map<std::string, std::vector<DWORD>> shaders;
    auto found = shaders.find(name);
    if (found != shaders.end()) return found->second;
    std::ifstream in(std::string(DEMO_RUN_DIR) + "/data/shaders/" + name, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty() || bytes.size() % 4) Abandon("a shader of the run folder is missing");
    std::vector<DWORD> tokens(bytes.size() / 4);
    std::memcpy(tokens.data(), bytes.data(), bytes.size());
    return shaders[name] = std::move(tokens);
}

// The shaders belong to the device of the first call and are kept for the whole process, so every
// call must pass that same device.
void BindDemoShaders(IDirect3DDevice9* device) {
    static IDirect3DVertexShader9* vertexShader = nullptr;
    static IDirect3DPixelShader9* pixelShader = nullptr;
    if (!vertexShader) device->CreateVertexShader(DemoShader("mesh.vso").data(), &vertexShader);
    if (!pixelShader) device->CreatePixelShader(DemoShader("textured.pso").data(), &pixelShader);
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // Writes registers 0-3, 4-7 and 8-11, one matrix each. An identity equals its transpose, so
    // row or column order does not matter.
    for (UINT r = 0; r < 12; r += 4) device->SetVertexShaderConstantF(r, identity, 4);
    device->SetVertexShader(vertexShader);
    device->SetPixelShader(pixelShader);
}

void DrawTestTriangles(IDirect3DDevice9* device, const float* vertices, UINT vertexCount) {
    // Offsets add up to the 24-byte stride: 12 for position, 8 for texture coordinate, 4 for
    // colour. The vertices are copied as raw bytes, so the sixth float's bits become the packed
    // colour.
    static const D3DVERTEXELEMENT9 elements[] = {
        {0, 0, D3DDECLTYPE_FLOAT3, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_POSITION, 0},
        {0, 12, D3DDECLTYPE_FLOAT2, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_TEXCOORD, 0},
        {0, 20, D3DDECLTYPE_D3DCOLOR, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_COLOR, 0},
        D3DDECL_END(),
    };
    // Leftover vertices are not drawn: 7 give 2 triangles, and fewer than 3 draw nothing.
    const UINT triangles = vertexCount / 3;
    if (!triangles) return;
    IDirect3DVertexDeclaration9* declaration = nullptr;
    IDirect3DVertexBuffer9* vertexBuffer = nullptr;
    IDirect3DIndexBuffer9* indexBuffer = nullptr;
    void* data = nullptr;
    // Each step runs only if the one before succeeded. Whatever was not made stays null, which the
    // releases at the end check for.
    if (SUCCEEDED(device->CreateVertexDeclaration(elements, &declaration)) &&
        SUCCEEDED(device->CreateVertexBuffer(vertexCount * 24, D3DUSAGE_WRITEONLY, 0, D3DPOOL_DEFAULT, &vertexBuffer,
                                             nullptr)) &&
        SUCCEEDED(device->CreateIndexBuffer(triangles * 12, D3DUSAGE_WRITEONLY, D3DFMT_INDEX32, D3DPOOL_DEFAULT,
                                            &indexBuffer, nullptr)) &&
        SUCCEEDED(vertexBuffer->Lock(0, 0, &data, 0))) {
        std::memcpy(data, vertices, std::size_t(vertexCount) * 24);
        vertexBuffer->Unlock();
        if (SUCCEEDED(indexBuffer->Lock(0, 0, &data, 0))) {
            auto* indices = static_cast<std::uint32_t*>(data);
            for (UINT i = 0; i < triangles * 3; ++i) indices[i] = i;
            indexBuffer->Unlock();
            device->SetVertexDeclaration(declaration);
            device->SetStreamSource(0, vertexBuffer, 0, 24);
            device->SetIndices(indexBuffer);
            device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0, 1.0f, 0);
            device->BeginScene();
            device->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, vertexCount, 0, triangles);
            device->EndScene();
        }
    }
    // Unbinding comes before the releases because the device holds its own references to what is
    // bound.
    device->SetStreamSource(0, nullptr, 0, 0);
    device->SetIndices(nullptr);
    device->SetVertexDeclaration(nullptr);
    if (indexBuffer) indexBuffer->Release();
    if (vertexBuffer) vertexBuffer->Release();
    if (declaration) declaration->Release();
}

}  // namespace fuzzing

// The targets work in a folder of their own, so libFuzzer's paths are made absolute before it reads
// them: the corpus folders and files, the artifact, dictionary and feature paths. Without an artifact
// prefix a crash would be written into that folder and removed with it: it goes where the target
// was started.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Static because libFuzzer goes on using argv after this function returns.
    static std::vector<std::string> arguments;
    static std::vector<char*> pointers;
    arguments.clear();
    pointers.clear();
    const std::filesystem::path here = std::filesystem::current_path();
    auto absolute = [&](const std::string& path) {
        if (path.empty() || path[0] == '/') return path;
        std::string made = (here / path).string();
        // A trailing slash must survive: the artifact prefix is put straight in front of a file
        // name. From /work, "crashes/" becomes "/work/crashes/".
        if (path.back() == '/' && made.back() != '/') made += '/';
        return made;
    };
    bool prefixed = false;
    for (int i = 0; i < *argc; ++i) {
        std::string argument = (*argv)[i];
        // The program name at index 0 is left alone. Other arguments without a dash are corpus
        // paths.
        if (i > 0 && argument[0] != '-') {
            argument = absolute(argument);
        } else if (i > 0) {
            for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path=", "-dict=", "-features_dir=",
                                     "-data_flow_trace=", "-mutation_graph_file="}) {
                // The flag must match from the start: from /work, "-dict=a.txt" becomes
                // "-dict=/work/a.txt".
                const std::size_t length = std::strlen(flag);
                if (argument.compare(0, length, flag) != 0) continue;
                argument = flag + absolute(argument.substr(length));
                prefixed = prefixed || std::strcmp(flag, "-artifact_prefix=") == 0;
            }
        }
        arguments.push_back(argument);
    }
    if (!prefixed) arguments.push_back("-artifact_prefix=" + here.string() + "/");
    // Pointers are taken only once the list is complete: a growing vector moves its strings, and
    // short ones hold their characters inside the object.
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    // argv ends with a null pointer that argc does not count.
    pointers.push_back(nullptr);
    *argc = static_cast<int>(arguments.size());
    *argv = pointers.data();
    return 0;
}
