// Reference counting shared by every COM object of the stand-in. Each object logs its creation and
// destruction (when the call log is on) under a short id such as "IDirect3DDevice9#2".
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include "common/instrument.h"

namespace standin {

// Number of COM objects alive; the harness reports it after a run so that tests see leaks.
int LiveObjects();
std::string NextObjectId(const char* kind);
void ResetObjectIds();
void CountObject(int delta);

template <class Interface>
class ComObject : public Interface {
public:
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    HRESULT QueryInterface(REFIID, void** object) override {
        if (object) *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

    const std::string& ObjectId() const { return id_; }
    ULONG References() const { return references_; }

protected:
    explicit ComObject(const char* kind) : id_(NextObjectId(kind)) {
        CountObject(+1);
        LogCall("create " + id_);
    }
    virtual ~ComObject() {
        LogCall("destroy " + id_);
        CountObject(-1);
    }

private:
    std::string id_;
    std::atomic<ULONG> references_{1};
};

// Name of an object for the call log ("null" for none).
template <class T>
std::string IdOf(T* object) {
    if (!object) return "null";
    auto* com = dynamic_cast<const ComObject<T>*>(object);
    return com ? com->ObjectId() : "?";
}

}  // namespace standin
