// Loaded back-end libraries: small int handles over the loaded modules, each with its library type.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "kinetra/backend/BackendInterface.h"
#include "kinetra/platform/platform.h"

namespace kinetra::dravex {

// One load of a back-end library. Shared by every call that uses it, so that freeing the handle
// never unloads the module under a running call or channel thread.
class BackendLibrary {
  public:
    BackendLibrary(int handle, int libraryType, platform::Library library);

    int Handle() const { return handle_; }
    int Type() const { return type_; }

    // The exported function, or null when the back-end lacks it. Fn is the signature the caller
    // expects for the library type (BackendInterface.h).
    template <typename Fn>
    Fn Resolve(backend::BackendFunction function) const {
        return reinterpret_cast<Fn>(library_.Symbol(backend::kBackendFunctionNames[function]));
    }

  private:
    int handle_;
    int type_;
    platform::Library library_;
};

// UTF-16 to UTF-8; false for a lone surrogate.
bool Utf16ToUtf8(const char16_t* text, std::string* out);

// Loads the library at path (a bare Windows-era name maps to lib<name>.so beside this library) and
// gives it a new handle; 0 when it cannot be loaded.
int LoadBackendLibrary(const char16_t* path, int libraryType);

// The loaded library of the handle, or null for an unknown or freed handle. Never inserts.
std::shared_ptr<BackendLibrary> FindBackendLibrary(int handle);

// Forgets the handle; the module is unloaded when its last user lets go. DRX_ERR_FREE_LIBRARY for an
// unknown or freed handle.
int FreeBackendLibrary(int handle);

}  // namespace kinetra::dravex
