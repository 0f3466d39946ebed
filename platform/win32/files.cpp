// File attributes and synchronous file reading over POSIX. Paths may use either slash.
#include <windows.h>

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/instrument.h"

namespace {

// A handle given to the program is the address of one of these, owned by the OpenFiles set from
// CreateFileA until CloseHandle.
struct FileObject {
    int descriptor;
};

std::set<FileObject*>& OpenFiles() {
    static std::set<FileObject*> files;
    return files;
}

// The path must not be null, which the callers check first. Only slashes change: "data\a.txt"
// becomes "data/a.txt", while drive letters and letter case stay as they are.
std::string PosixPath(LPCSTR path) {
    std::string out(path);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

// Anything not listed becomes ERROR_READ_FAULT. ENOENT also covers a missing folder within the
// path, so ERROR_PATH_NOT_FOUND appears only when a path component is not a folder.
DWORD ErrorFromErrno(int error) {
    switch (error) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR: return ERROR_ACCESS_DENIED;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        default: return ERROR_READ_FAULT;
    }
}

// Looks the address up before anyone follows it, so null, INVALID_HANDLE_VALUE and foreign
// pointers give null instead of a crash.
FileObject* FileOf(HANDLE handle) {
    auto* file = static_cast<FileObject*>(handle);
    return OpenFiles().count(file) ? file : nullptr;
}

}  // namespace

extern "C" {

DWORD WINAPI GetFileAttributesA(LPCSTR path) {
    struct stat info{};
    if (!path || standin::ShouldFail("GetFileAttributesA") || stat(PosixPath(path).c_str(), &info) != 0) {
        SetLastError(path ? ErrorFromErrno(errno) : ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    // One attribute is returned, not a combination. A folder is reported as such even when it is
    // read-only, because this test comes first.
    if (S_ISDIR(info.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    if (!S_ISREG(info.st_mode)) return FILE_ATTRIBUTE_DEVICE;  // a FIFO, socket or device node
    return access(PosixPath(path).c_str(), W_OK) == 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

// The share mode, security, flags and template arguments are unnamed because they have no effect
// here.
HANDLE WINAPI CreateFileA(LPCSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD,
                          HANDLE) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (standin::ShouldFail("CreateFileA")) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    int flags = 0;
    const bool reads = access & GENERIC_READ, writes = access & GENERIC_WRITE;
    // With neither generic bit set the file opens for reading.
    flags = reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    switch (disposition) {
        // Adds the creation rule to the access mode: GENERIC_WRITE with CREATE_ALWAYS gives
        // O_WRONLY, O_CREAT and O_TRUNC. OPEN_EXISTING adds nothing, so a missing file fails with
        // ENOENT.
        case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
        case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
        case OPEN_EXISTING: break;
        case OPEN_ALWAYS: flags |= O_CREAT; break;
        case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
        default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    }
    // Only regular files open, as on Win32: a FIFO or a device would block in open or in read, and a
    // folder is no file. Opening without blocking and looking at what was opened leaves no gap between
    // the check and the use.
    const int descriptor = open(PosixPath(path).c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    if (descriptor < 0) {
        // ENXIO is what a non-blocking open for writing reports on a FIFO without a reader. It
        // gets the same error as the other non-regular files rejected below.
        SetLastError(errno == ENXIO ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    struct stat info{};
    if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(descriptor);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // Non-blocking mode was wanted only for the open; ReadFile expects ordinary blocking reads.
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    auto* file = new FileObject{descriptor};
    OpenFiles().insert(file);
    SetLastError(ERROR_SUCCESS);
    return file;
}

BOOL WINAPI GetFileSizeEx(HANDLE handle, PLARGE_INTEGER size) {
    FileObject* file = FileOf(handle);
    struct stat info{};
    // A null size pointer is reported with the same error as a bad handle.
    if (!file || !size) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (standin::ShouldFail("GetFileSizeEx") || fstat(file->descriptor, &info) != 0) {
        SetLastError(ERROR_READ_FAULT);
        return FALSE;
    }
    size->QuadPart = info.st_size;
    return TRUE;
}

BOOL WINAPI ReadFile(HANDLE handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
    // Cleared before any check, so the early failures report 0 bytes instead of leaving the
    // caller's old value.
    if (bytesRead) *bytesRead = 0;
    FileObject* file = FileOf(handle);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Only synchronous reads are supported, so overlapped must be null. A null buffer is accepted
    // when no bytes are asked for.
    if (overlapped || (!buffer && bytesToRead)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (standin::ShouldFail("ReadFile")) {
        SetLastError(ERROR_READ_FAULT);
        return FALSE;
    }
    // A short read, as from a file that shrank under the reader.
    if (standin::ShouldFail("ReadFile(short)")) bytesToRead /= 2;
    DWORD total = 0;
    // One read may return fewer bytes than asked, so the loop goes on from total. With 100 bytes
    // wanted and 60 left in the file, it reads 60, then gets 0 and stops.
    while (total < bytesToRead) {
        const ssize_t got = read(file->descriptor, static_cast<char*>(buffer) + total, bytesToRead - total);
        if (got < 0) {
            // A signal interrupted the call before any data arrived, so it is simply repeated.
            if (errno == EINTR) continue;
            SetLastError(ErrorFromErrno(errno));
            // Bytes from earlier rounds are already in the buffer, so their number is reported
            // even though the call fails.
            if (bytesRead) *bytesRead = total;
            return FALSE;
        }
        if (got == 0) break;
        total += static_cast<DWORD>(got);
    }
    // Reaching the end of the file is a success with a smaller count. Callers must compare
    // bytesRead with what they asked for.
    if (bytesRead) *bytesRead = total;
    return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE handle) {
    FileObject* file = FileOf(handle);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    close(file->descriptor);
    // Leaves the set before the memory is freed, so closing the same handle again finds no entry
    // and returns FALSE.
    OpenFiles().erase(file);
    delete file;
    return TRUE;
}

}  // extern "C"
