// Helpers shared by the export files.
#pragma once

#include <memory>

#include "Backend.h"
#include "kinetra/dravex/dravex2.h"

namespace kinetra::dravex {

// Runs an export's body; an exception (out of memory, a failed lock) never crosses the C boundary
// and becomes DRX_ERR_FAILED.
template <typename Body>
int Guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return DRX_ERR_FAILED;
    }
}

// A back-end result as the exports return it.
inline int FromBackend(int result) {
    return result == 0 ? DRX_OK : DrxBackendError(result);
}

// Resolves one back-end function of the library handle; null when the handle is unknown or freed or
// the back-end lacks the function.
template <typename Fn>
Fn ResolveBackend(const std::shared_ptr<BackendLibrary>& library, backend::BackendFunction function) {
    return library == nullptr ? nullptr : library->Resolve<Fn>(function);
}

}  // namespace kinetra::dravex
